// How the server ends: idle without replies, controlled by the parent's pipe, on a quit signal
// in the diagnostic modes (with a folder-size job's `du` running), when its listening socket
// fails, and what it leaves behind; and how it outlives a passing want of descriptors.

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "ServerHarness.h"
#include "TessivaneSensors/platform/process/ProcessStat.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "TessivaneSensors/wire/StorageDirectoryRequest.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Testing::ServerWorld;

/// After a normal end: the socket is gone, the lock file stays, empty and private.
void expectCleanEnd(const ServerWorld& world) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(world.socketPath())));
    struct stat info {};
    ASSERT_EQ(::lstat(world.lockPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

/// Standard error of `child` so far, read until it holds `text` (at most 20 s).
std::string errorsUntil(Testing::Child& child, const std::string& text) {
    std::string errors;
    Testing::waitUntil([&] {
        errors += child.readError(0.1);
        return errors.find(text) != std::string::npos;
    });
    return errors;
}

/// A connection to the server's socket that it has not accepted yet.
UniqueFd pendingConnection(const fs::path& socket) {
    UniqueFd connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
        << std::strerror(errno);
    return connection;
}

/// A "--diagnostics" server of `world` past its last step of set-up, or none when it did not
/// start. The ready line comes before that step: one exchange first (a client that asks nothing)
/// has it serving when its descriptors are counted.
std::unique_ptr<Testing::Child> servingServer(const ServerWorld& world) {
    auto server = world.startServer("--diagnostics");
    if (!server->readLine()) return nullptr;
    EXPECT_EQ(world.rawExchange(""), "");
    EXPECT_EQ(json::parse(server->readLine().value_or("null")).value("requestAccepted", true), false);
    return server;
}

TEST(ServerEnding, SlowIdleEndingFifteenSecondsAfterTheReadyLine) {
    ServerWorld world;
    auto companion = world.startProduct({"--diagnostics"});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(companion->readLine());
    EXPECT_EQ(json::parse(companion->readLine(40).value_or("null")), (json{{"exit", "idle"}, {"requests", 0}}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(companion->wait(), 0);
    expectCleanEnd(world);
}

TEST(ServerEnding, IdleEndingCountsOnlyRepliesSentInFull) {
    ServerWorld world;
    world.idleSeconds = 3;
    auto server = world.startServer("--diagnostics");
    ASSERT_TRUE(server->readLine());
    EXPECT_TRUE(Testing::succeeded(world.runClient({"batteries", "batteries"})));
    EXPECT_EQ(world.rawExchange("sensors3\n"), "");  // refused: not counted
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server->readLine());
    EXPECT_EQ(json::parse(server->readLine(30).value_or("null")), (json{{"exit", "idle"}, {"requests", 2}}));
    EXPECT_EQ(server->wait(), 0);
    expectCleanEnd(world);
}

TEST(ServerEnding, ControlledServerEndsWhenTheParentClosesOrWritesItsPipe) {
    for (const char* mode : {"--on-demand-server", "--managed-server"}) {
        for (bool write : {false, true}) {
            ServerWorld world;
            auto server = world.startServer(mode);
            const std::optional<std::string> ready = server->readLine();
            ASSERT_TRUE(ready) << mode;
            EXPECT_EQ(json::parse(*ready),
                      (json{{"endpoint", world.socketPath().string()}, {"ready", true}, {"uid", ::geteuid()}}));
            EXPECT_TRUE(Testing::succeeded(world.runClientChecked({"batteries"}))) << mode;
            if (write)
                server->writeInput("x");
            else
                server->closeInput();
            EXPECT_EQ(server->wait(), 0) << mode;
            EXPECT_EQ(server->readRest(1), "") << mode;  // the ready line is the only line
            expectCleanEnd(world);
        }
    }
}

TEST(ServerEnding, DiagnosticModesEndAsTheQuitSignalEndsThemAndTheNextStartReplacesTheSocket) {
    struct Case {
        const char* mode;
        int signal;
    };
    for (const Case& c : {Case{"--diagnostics", SIGTERM}, Case{"--manual-diagnostics", SIGINT},
                          Case{"--manual-diagnostics", SIGHUP}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + strsignal(c.signal));
        ServerWorld world;
        {
            auto server = world.startServer(c.mode);
            ASSERT_TRUE(server->readLine());
            const ServerWorld::ClientRun run = world.runClientChecked({"batteries"});
            EXPECT_TRUE(Testing::succeeded(run));
            // The batteries line, after a line for each run given up.
            ASSERT_EQ(Testing::serverLinesOf(*server, run).size(), static_cast<std::size_t>(run.runsGivenUp) + 1);
            server->signal(c.signal);
            // Killed by the signal, as a script that started it can see, and without a last line.
            EXPECT_EQ(server->wait(), 128 + c.signal);
            EXPECT_EQ(server->readRest(1), "");
        }
        EXPECT_TRUE(fs::is_socket(fs::symlink_status(world.socketPath())));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(world.lockPath())));
        // The socket left behind is replaced by the next server.
        auto next = world.startServer(c.mode);
        EXPECT_EQ(json::parse(next->readLine().value_or("null")).value("ready", false), true);
        EXPECT_TRUE(Testing::succeeded(world.runClientChecked({"batteries"})));
    }
}

TEST(ServerEnding, AQuitSignalEndsTheServerAtOnceAndTheFolderSizeJobsDuWithIt) {
    ServerWorld world;
    Testing::TempDir tools;
    const fs::path marks = tools / "marks";
    fs::create_directory(marks);
    // A `du` that never ends; it names itself in `marks` once it runs.
    world.duProgram = tools / "du";
    Testing::writeFile(*world.duProgram,
                       "#!/bin/sh\necho > '" + marks.string() + "/'$$\nwhile :; do sleep 0.05; done\n");
    fs::permissions(*world.duProgram, fs::perms::owner_all);

    auto server = world.startServer("--diagnostics");
    ASSERT_TRUE(server->readLine());
    StorageDirectoryRequest start;
    start.jobID = UUID::random();
    const std::optional<std::string> body = StorageDirectoryRequest::encode(start);
    ASSERT_TRUE(body);
    EXPECT_NE(world.rawExchange(std::string(SensorTransport::storageRequest) + Testing::framed(*body)), "");
    ASSERT_TRUE(Testing::waitUntil([&] { return !Testing::entriesOf(marks).empty(); }));
    const pid_t du = std::stoi(Testing::entriesOf(marks).front());

    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 128 + SIGTERM);
    EXPECT_EQ(server->readRest(1), "");
    // Killed with the server's worker, and reaped by whoever inherited it: the pid no longer
    // runs the fake `du` (a zombie's command line is empty).
    EXPECT_TRUE(Testing::waitUntil([&] {
        std::ifstream commandLine("/proc/" + std::to_string(du) + "/cmdline");
        const std::string text((std::istreambuf_iterator<char>(commandLine)), std::istreambuf_iterator<char>());
        return text.find(world.duProgram->string()) == std::string::npos;
    }));
}

// A soft limit lowered to the server's lowest free descriptor while it serves leaves it no
// descriptor for the next connection: it pauses accepting (saying why, once) without spinning,
// and serves again once the limit is raised.
TEST(ServerEnding, AWantOfDescriptorsAtAcceptPausesTheServerAndItServesAgain) {
    ServerWorld world;
    world.idleSeconds = 120;  // the test's own pace decides nothing
    auto server = servingServer(world);
    ASSERT_TRUE(server);
    const int lowest = Testing::lowestFreeDescriptor(server->pid());
    const rlimit old = Testing::setSoftDescriptorLimit(server->pid(), static_cast<rlim_t>(lowest));
    UniqueFd pending = pendingConnection(world.socketPath());
    const std::string said = "Tessivane Sensors: a connection could not be accepted for want of descriptors: this "
                             "program may have " + std::to_string(lowest) +
                             " open at once (ulimit -n), too few to take a connection; accepting pauses and is "
                             "tried again every second\n";
    std::string errors = errorsUntil(*server, said);
    ASSERT_NE(errors.find(said), std::string::npos) << errors;

    // Two seconds of pauses, each ending in another refused accept: hardly any CPU time.
    const std::optional<ProcessStat> before = ProcessStat::read(server->pid());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::optional<ProcessStat> after = ProcessStat::read(server->pid());
    ASSERT_TRUE(before && after);
    EXPECT_LT(static_cast<double>(after->userTicks + after->systemTicks - before->userTicks - before->systemTicks) /
                  static_cast<double>(ProcessStat::ticksPerSecond()),
              0.5);

    ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    pending.reset();
    // The pending connection once the pause is over (a client of no seal, refused), then a client
    // served as ever.
    EXPECT_EQ(json::parse(server->readLine().value_or("null")), (json{{"sensorReadCount", 0}, {"trusted", false}}));
    const ServerWorld::ClientRun run = world.runClientChecked({"batteries"});
    EXPECT_TRUE(Testing::succeeded(run));
    // Served once, whatever runs a busy machine had the client give up first.
    const std::vector<json> lines = Testing::serverLinesOf(*server, run);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(run.runsGivenUp) + 1);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const json& line) { return line.value("requestAccepted", false); }),
              1)
        << json(lines);
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 128 + SIGTERM);
    EXPECT_EQ(server->readRest(1), "");  // no exit line, idle or other
    errors += server->readError(1);
    EXPECT_EQ(errors, said);  // the one line, however many pauses
}

/// Whether the server's main thread `pid` waits in a poll that watches nothing (as it waits out
/// a want of descriptors that poll itself refuses), looking for up to 20 seconds.
bool waitsWatchingNothing(pid_t pid) {
    return Testing::waitUntil([&] {
        std::ifstream call("/proc/" + std::to_string(pid) + "/syscall");
        long number = -1;
        std::string entries, count;
        return call >> number >> entries >> count && number == SYS_poll && entries == "0x0" && count == "0x0";
    });
}

// A soft limit of 0: accept cannot take the pending connection, and then poll itself fails
// (EINVAL: fewer descriptors allowed than it is given entries), a want of descriptors like the
// first, not a failed listener. The server waits, says so once, and serves once the limit is
// raised.
TEST(ServerEnding, APollWithoutDescriptorsPausesTheServerAndItServesAgain) {
    ServerWorld world;
    world.idleSeconds = 120;  // the test's own pace decides nothing
    auto server = servingServer(world);
    ASSERT_TRUE(server);
    const rlimit old = Testing::setSoftDescriptorLimit(server->pid(), 0);
    UniqueFd pending = pendingConnection(world.socketPath());
    const std::string said = "Tessivane Sensors: a connection could not be accepted for want of descriptors: this "
                             "program may have 0 open at once (ulimit -n), too few to take a connection; "
                             "accepting pauses and is tried again every second\n";
    std::string errors = errorsUntil(*server, said);
    ASSERT_NE(errors.find(said), std::string::npos) << errors;
    EXPECT_TRUE(waitsWatchingNothing(server->pid()));
    ASSERT_EQ(::prlimit(server->pid(), RLIMIT_NOFILE, &old, nullptr), 0);
    pending.reset();
    EXPECT_EQ(json::parse(server->readLine().value_or("null")), (json{{"sensorReadCount", 0}, {"trusted", false}}));
    EXPECT_TRUE(Testing::succeeded(world.runClient({"batteries"})));
    const json served = json::parse(server->readLine().value_or("null"));
    EXPECT_EQ(served.value("requestAccepted", false), true) << served;
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 128 + SIGTERM);
    EXPECT_EQ(server->readRest(1), "");  // no exit line: it never ended
    errors += server->readError(1);
    EXPECT_EQ(errors, said);
}

// A listening socket that no longer takes connections (shut down for reading here, from a copy of
// the server's descriptor) ends the server with a failure of its own, not as idle.
TEST(ServerEnding, AListeningSocketThatFailsEndsTheServerWithItsError) {
    ServerWorld world;
    auto server = world.startServer("--diagnostics");
    ASSERT_TRUE(server->readLine());
    const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, server->pid(), 0)));
    ASSERT_TRUE(process) << std::strerror(errno);
    bool shut = false;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(server->pid()) + "/fd")) {
        const UniqueFd copy(static_cast<int>(
            ::syscall(SYS_pidfd_getfd, process.get(), std::stoi(entry.path().filename().string()), 0)));
        int listening = 0;
        socklen_t length = sizeof listening;
        if (copy && ::getsockopt(copy.get(), SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening) {
            ASSERT_EQ(::shutdown(copy.get(), SHUT_RD), 0) << std::strerror(errno);
            shut = true;
        }
    }
    ASSERT_TRUE(shut);
    EXPECT_EQ(server->wait(), 1);
    EXPECT_EQ(json::parse(server->readLine().value_or("null")),
              (json{{"error", std::strerror(EINVAL)}, {"exit", "acceptFailed"}, {"requests", 0}}));
    EXPECT_EQ(server->readError(1),
              "Tessivane Sensors: the server cannot accept connections (" + std::string(std::strerror(EINVAL)) +
                  "); it ends\n");
    expectCleanEnd(world);
}

}  // namespace
}  // namespace TessivaneSensors
