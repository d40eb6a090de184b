// The exec race through the real server: a program of the same user connects and sends its
// request, leaves a forked reader holding the connection, and execs a sealed program, so that
// the process the server judges runs sealed code. The server is held (traced) at the moment
// its check begins, which makes the race land exactly where an attacker would want it.

#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ServerHarness.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Testing::ServerWorld;

const json notTrusted = {{"sensorReadCount", 0}, {"trusted", false}};

/// The server process stopped under this test's trace; it goes on when released.
class HeldServer {
public:
    explicit HeldServer(pid_t pid) : pid_(pid) {
        if (::ptrace(PTRACE_SEIZE, pid, nullptr, PTRACE_O_TRACESYSGOOD) != 0 ||
            ::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0)
            throw std::runtime_error(std::string("cannot trace the server: ") + std::strerror(errno));
        int status = 0;
        if (::waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status)) throw std::runtime_error("no stop");
    }
    ~HeldServer() { release(); }
    HeldServer(const HeldServer&) = delete;
    HeldServer& operator=(const HeldServer&) = delete;

    /// Lets the server run until it enters its `count`-th request for a peer's credentials
    /// (getsockopt SO_PEERCRED) from now, and holds it there.
    bool runToPeerCredentials(int count) {
        int seen = 0;
        for (int stops = 0; stops < 200000; ++stops) {
            if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, pendingSignal_) != 0) return false;
            pendingSignal_ = 0;
            int status = 0;
            if (::waitpid(pid_, &status, __WALL) != pid_ || !WIFSTOPPED(status)) return false;
            if (WSTOPSIG(status) == (SIGTRAP | 0x80)) {
                __ptrace_syscall_info info {};
                if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, sizeof info, &info) <= 0) return false;
                if (info.op == PTRACE_SYSCALL_INFO_ENTRY && info.entry.nr == SYS_getsockopt &&
                    info.entry.args[1] == SOL_SOCKET && info.entry.args[2] == SO_PEERCRED && ++seen == count)
                    return true;
            } else if ((status >> 16) != PTRACE_EVENT_STOP) {
                pendingSignal_ = static_cast<long>(WSTOPSIG(status));  // the server's own, passed on
            }
        }
        return false;
    }

    void release() {
        if (pid_ <= 0) return;
        if (::ptrace(PTRACE_DETACH, pid_, nullptr, pendingSignal_) != 0) {
            // Not in a stop (a failed step): stop it first, detaching needs that.
            ::ptrace(PTRACE_INTERRUPT, pid_, nullptr, nullptr);
            int status = 0;
            ::waitpid(pid_, &status, __WALL);
            ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
        }
        pid_ = -1;
    }

private:
    pid_t pid_;
    long pendingSignal_ = 0;
};

/// A copy of the socket peer program in a bundle sealed as the main application, by the
/// identity the server trusts.
fs::path sealedApplicationProgram(const Testing::TempDir& dir) {
    const fs::path bundle = dir / "Sealed Application.app";
    Testing::makeBundle(bundle, Testing::infoPlist({{"CFBundleExecutable", std::string("peer")}}), "peer",
                        fs::path(TESSIVANE_BINARY_DIR) / "tessivane-socket-peer");
    Testing::sealedCompanion().identity.seal(bundle, std::string(SensorTransport::applicationID), false);
    return bundle / "Contents/MacOS/peer";
}

/// Execs the racer into the sealed program and returns once the sealed program runs.
void execSealed(Testing::Child& racer, const fs::path& program) {
    racer.writeInput("x");
    ASSERT_EQ(racer.readLine(), "ready");
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(racer.pid()) + "/exe"), program);
}

TEST(ServerExecRace, AnExecAfterAcceptIsRefusedAndTheForkedReaderGetsNothing) {
    ServerWorld world;
    Testing::TempDir dir;
    const fs::path sealed = sealedApplicationProgram(dir);
    const std::unique_ptr<Testing::Child> server = world.startServer("--manual-diagnostics");
    const std::optional<std::string> ready = server->readLine();
    ASSERT_TRUE(ready);
    ASSERT_EQ(json::parse(*ready)["ready"], true);
    const std::string word(SensorTransport::inventoryRequest);

    {
        // The race won: the server has accepted the unsealed racer and recorded it (its first
        // request for the peer's credentials), and its check has not begun (the second) when
        // the racer execs the sealed program.
        HeldServer held(server->pid());
        const std::unique_ptr<Testing::Child> racer = world.startExecRacer(word, sealed);
        ASSERT_EQ(racer->readLine(), "connected");
        ASSERT_TRUE(held.runToPeerCredentials(2));
        execSealed(*racer, sealed);
        held.release();
        EXPECT_EQ(json::parse(server->readLine().value_or("null")), notTrusted);
        const std::optional<std::string> reply = racer->readLine();  // the reader's, in hex
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->empty()) << "the forked reader received " << reply->size() / 2 << " bytes";
    }
    {
        // An exec before the server even accepts: the sealed program runs at the connecting
        // pid, but the connection was made before the exec, and the process that holds it now
        // is the forked reader. The server finds its end of the connection in no descriptor
        // of the sealed program and refuses.
        HeldServer held(server->pid());
        const std::unique_ptr<Testing::Child> racer = world.startExecRacer(word, sealed);
        ASSERT_EQ(racer->readLine(), "connected");
        execSealed(*racer, sealed);
        held.release();
        EXPECT_EQ(json::parse(server->readLine().value_or("null")), notTrusted);
        const std::optional<std::string> reply = racer->readLine();
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->empty()) << "the forked reader received " << reply->size() / 2 << " bytes";
    }
}

}  // namespace
}  // namespace TessivaneSensors
