#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/codesign/VerifiedBundleCache.h"
#include "support/CodeSigningFixture.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using namespace TessivaneSensors::Testing;
namespace fs = std::filesystem;

namespace {

const std::string companionID = "com.zarvik.orvanta.sensors";
const std::string companionRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"Q7M2VX9KLT\" and identifier "
    "\"com.zarvik.orvanta.sensors\"";

/// A child process that connects to our listening socket and then runs `executable` (a copy of
/// /bin/sleep), optionally as another user; the test examines the accepted end.
class PeerProcess {
public:
    PeerProcess(const fs::path& socketPath, const fs::path& executable, uid_t user = ::geteuid()) {
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 1) != 0)
            throw std::runtime_error("cannot listen");
        ::chmod(socketPath.c_str(), 0777);
        int execPipe[2];
        if (::pipe2(execPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(execPipe[0]);
            if (user != ::geteuid()) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(126);
            }
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // inherited by the program
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(125);
            ::execl(executable.c_str(), "peer", "30", static_cast<char*>(nullptr));
            const char failed = 1;
            (void)!::write(execPipe[1], &failed, 1);
            ::_exit(127);
        }
        ::close(execPipe[1]);
        // The pipe closes when the program has replaced the child (or the child died).
        char byte;
        while (::read(execPipe[0], &byte, 1) < 0 && errno == EINTR) {}
        ::close(execPipe[0]);
        pollfd p {listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 10000) == 1) connection_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }
    ~PeerProcess() { stop(); }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    int connection() const { return connection_.get(); }

private:
    UniqueFd listener_, connection_;
    pid_t pid_ = -1;
};

fs::path makeSealedSleeper(const fs::path& where, const SigningIdentity& identity, bool seal = true) {
    const fs::path bundle = where / "Tessivane Sensors.app";
    makeBundle(bundle, infoPlist({{"CFBundleExecutable", std::string("Tessivane Sensors")}}),
               "Tessivane Sensors", "/bin/sleep");
    if (seal) identity.seal(bundle, companionID, false);
    return bundle;
}

CodeSigningResult checkPeer(const PeerProcess& peer, const TrustStore& trust, VerifiedBundleCache& cache,
                            const std::string& requirement = companionRequirement) {
    return CodeCheck::checkPeer(peer.connection(), *SigningRequirement::compile(requirement), trust, cache);
}

}  // namespace

TEST(PeerCheck, AcceptsASealedPeerAndRefusesAnUnsealedOne) {
    TempDir dir;
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    {
        PeerProcess peer(dir / "s1", sealed / "Contents/MacOS/Tessivane Sensors");
        ASSERT_GE(peer.connection(), 0);
        const auto result = checkPeer(peer, identity.trust, cache);
        EXPECT_TRUE(result) << result.message;
        EXPECT_EQ(checkPeer(peer, identity.trust, cache, "identifier \"com.zarvik.orvanta\"").error,
                  CodeSigningError::requirementUnsatisfied);
        EXPECT_EQ(checkPeer(peer, SigningIdentity().trust, cache).error, CodeSigningError::untrustedAnchor);
    }
    const fs::path unsealed = makeSealedSleeper(dir / "b", identity, false);
    {
        PeerProcess peer(dir / "s2", unsealed / "Contents/MacOS/Tessivane Sensors");
        ASSERT_GE(peer.connection(), 0);
        EXPECT_EQ(checkPeer(peer, identity.trust, cache).error, CodeSigningError::unsealed);
    }
    {
        PeerProcess peer(dir / "s3", "/bin/sleep");
        ASSERT_GE(peer.connection(), 0);
        EXPECT_EQ(checkPeer(peer, identity.trust, cache).error, CodeSigningError::notABundle);
    }
}

TEST(PeerCheck, RefusesAPeerOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    for (const fs::path& p : {dir / "a", sealed, sealed / "Contents", sealed / "Contents/MacOS"})
        ::chmod(p.c_str(), 0755);
    PeerProcess peer(dir / "s", sealed / "Contents/MacOS/Tessivane Sensors", 65534);
    ASSERT_GE(peer.connection(), 0);
    EXPECT_EQ(checkPeer(peer, identity.trust, cache).error, CodeSigningError::peerUserMismatch);
}

TEST(PeerCheck, RefusesAPeerThatIsGoneOrNoSocketAtAll) {
    TempDir dir;
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    PeerProcess peer(dir / "s", sealed / "Contents/MacOS/Tessivane Sensors");
    ASSERT_GE(peer.connection(), 0);
    peer.stop();  // killed and reaped: its process id may now belong to anyone
    const auto result = checkPeer(peer, identity.trust, cache);
    EXPECT_FALSE(result);
    EXPECT_TRUE(result.error == CodeSigningError::peerChanged || result.error == CodeSigningError::peerUnavailable)
        << codeSigningErrorName(result.error);

    UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM, 0));
    EXPECT_EQ(CodeCheck::checkPeer(unconnected.get(), *SigningRequirement::compile(companionRequirement),
                                   identity.trust, cache).error,
              CodeSigningError::peerUnavailable);
    EXPECT_EQ(CodeCheck::checkPeer(-1, *SigningRequirement::compile(companionRequirement), identity.trust, cache).error,
              CodeSigningError::peerUnavailable);
}

TEST(PeerCheck, CacheAnswersAnUnchangedBundleAndNeverAChangedOne) {
    TempDir dir;
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    writeFile(sealed / "Contents/Resources/data", "0123456789");
    identity.seal(sealed, companionID, false);
    waitUntilChangesSettle(sealed);
    PeerProcess peer(dir / "s", sealed / "Contents/MacOS/Tessivane Sensors");
    ASSERT_GE(peer.connection(), 0);

    ASSERT_TRUE(checkPeer(peer, identity.trust, cache));
    EXPECT_EQ(cache.stores(), 1u);
    ASSERT_TRUE(checkPeer(peer, identity.trust, cache));
    EXPECT_EQ(cache.hits(), 1u);

    // Same size, modification time put back: only the status-change time tells.
    const fs::path data = sealed / "Contents/Resources/data";
    struct stat before {};
    ASSERT_EQ(::lstat(data.c_str(), &before), 0);
    writeFile(data, "0123456780");
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, data.c_str(), times, 0), 0);
    EXPECT_EQ(checkPeer(peer, identity.trust, cache).error, CodeSigningError::sealBroken);
    EXPECT_EQ(cache.hits(), 1u);
    // The failure is not stored: it stays refused.
    EXPECT_EQ(checkPeer(peer, identity.trust, cache).error, CodeSigningError::sealBroken);
}

TEST(PeerCheck, CacheRefusesAnAddedMember) {
    TempDir dir;
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    waitUntilChangesSettle(sealed);
    ASSERT_TRUE(cache.verify(sealed, CodeCheckFlags::noNetworkAccess, identity.trust));
    ASSERT_EQ(cache.stores(), 1u);
    writeFile(sealed / "Contents/MacOS/extra", "x");
    CodeSigningResult result;
    EXPECT_FALSE(cache.verify(sealed, CodeCheckFlags::noNetworkAccess, identity.trust, &result));
    EXPECT_EQ(result.error, CodeSigningError::sealBroken);
    EXPECT_EQ(cache.hits(), 0u);
}
