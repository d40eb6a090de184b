#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <chrono>
#include <climits>
#include <limits>
#include <memory>
#include <optional>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uvernum.h>

#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/codesign/ConnectionEnd.h"
#include "TessivaneSensors/platform/kernel/CodeRule.h"
#include "TessivaneSensors/platform/SystemLibrary.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/codesign/PeerIdentity.h"
#include "TessivaneSensors/platform/codesign/RunningCode.h"
#include "TessivaneSensors/platform/codesign/VerifiedBundleCache.h"
#include "support/CodeSigningFixture.h"
#include "support/LentSocket.h"
#include "support/SocketTestSupport.h"
#include "support/TestSupport.h"
#include "tools/support/DescriptorPassing.h"

using namespace TessivaneSensors;
using namespace TessivaneSensors::Testing;
namespace fs = std::filesystem;

namespace {

const std::string companionID = "com.zarvik.orvanta.sensors";
const std::string companionRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"Q7M2VX9KLT\" and identifier "
    "\"com.zarvik.orvanta.sensors\"";

/// A child process that runs `executable` (a copy of the socket peer program), optionally as
/// another user; the program connects to our listening socket by itself and the test examines
/// the accepted end.
class PeerProcess {
public:
    /// `asAnyProgram`: the program leaves out the sealed programs' first step
    /// (`SealedProgramStart`), so that the check alone meets what its environment brings in.
    /// `beforeExec` runs in the child just before the exec; when it answers false the child ends.
    PeerProcess(const fs::path& socketPath, const fs::path& executable, uid_t user = ::geteuid(),
                std::vector<std::string> environment = {}, bool newUserNamespace = false,
                bool asAnyProgram = false, const std::function<bool()>& beforeExec = {}) {
        listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 1) != 0)
            throw std::runtime_error("cannot listen");
        ::chmod(socketPath.c_str(), 0777);
        std::vector<std::string> arguments{executable.string(), "connect", socketPath.string(), "30"};
        if (asAnyProgram) arguments.insert(arguments.begin() + 1, "--as-any-program");
        std::vector<char*> argv, envp;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (std::string& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        pid_ = ::fork();
        if (pid_ == 0) {
            if (user != ::geteuid()) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(126);
            }
            if (newUserNamespace && ::unshare(CLONE_NEWUSER) != 0) ::_exit(125);
            ::dup2(devnull.get(), STDOUT_FILENO);
            if (beforeExec && !beforeExec()) ::_exit(124);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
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
    pid_t pid() const { return pid_; }

private:
    UniqueFd listener_, connection_;
    pid_t pid_ = -1;
};

const fs::path socketPeer = fs::path(TESSIVANE_BINARY_DIR) / "tessivane-socket-peer";

fs::path makeSealedSleeper(const fs::path& where, const SigningIdentity& identity, bool seal = true) {
    const fs::path bundle = where / "Tessivane Sensors.app";
    makeBundle(bundle, infoPlist({{"CFBundleExecutable", std::string("Tessivane Sensors")}}),
               "Tessivane Sensors", socketPeer);
    if (seal) identity.seal(bundle, companionID, false);
    return bundle;
}

CodeSigningResult checkPeer(const PeerProcess& peer, const TrustStore& trust, VerifiedBundleCache& cache,
                            const std::string& requirement = companionRequirement) {
    return CodeCheck::checkPeer(peer.connection(), SigningRequirement::compile(requirement).value(), trust, cache);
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
        PeerProcess peer(dir / "s3", socketPeer);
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
    EXPECT_EQ(CodeCheck::checkPeer(unconnected.get(), SigningRequirement::compile(companionRequirement).value(),
                                   identity.trust, cache).error,
              CodeSigningError::peerUnavailable);
    EXPECT_EQ(CodeCheck::checkPeer(-1, SigningRequirement::compile(companionRequirement).value(), identity.trust,
                                   cache).error,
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

TEST(PeerCheck, CacheNeverAnswersThroughAFolderSwappedForALink) {
    // Folders on either side of the one swapped, so that the walk goes down, back up and down
    // again; the copy behind the link holds the very same files (hard links), and only the
    // swapped folder itself differs.
    TempDir dir;
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    writeFile(sealed / "Contents/Resources/deeper/data", "0123456789");
    writeFile(sealed / "Contents/Scripts/run", "echo");
    identity.seal(sealed, companionID, false);
    waitUntilChangesSettle(sealed);
    ASSERT_TRUE(cache.verify(sealed, CodeCheckFlags::noNetworkAccess, identity.trust));
    ASSERT_TRUE(cache.verify(sealed, CodeCheckFlags::noNetworkAccess, identity.trust));
    ASSERT_EQ(cache.hits(), 1u) << "an unchanged bundle of nested folders is answered from the cache";

    const fs::path resources = sealed / "Contents/Resources";
    fs::create_directories(dir / "copy/deeper");
    fs::create_hard_link(resources / "deeper/data", dir / "copy/deeper/data");
    fs::rename(resources, dir / "original");
    fs::create_directory_symlink(dir / "copy", resources);
    CodeSigningResult result;
    EXPECT_FALSE(cache.verify(sealed, CodeCheckFlags::noNetworkAccess, identity.trust, &result));
    EXPECT_NE(result.error, CodeSigningError::none);
    EXPECT_EQ(cache.hits(), 1u);
}

// The minimum build: a valid seal of an older release than the trust store's minimum for its
// identifier passes no peer check (nor a static check that holds to it).

/// A sleeper sealed as the companion release `version` (`build`); a key given as absent is left
/// out of its Info.plist.
fs::path makeSealedRelease(const fs::path& where, const SigningIdentity& identity,
                           const std::optional<std::string>& version, const std::optional<std::string>& build) {
    std::vector<std::pair<std::string, PlistValue>> entries{{"CFBundleExecutable", std::string("Tessivane Sensors")}};
    if (version) entries.emplace_back("CFBundleShortVersionString", *version);
    if (build) entries.emplace_back("CFBundleVersion", *build);
    const fs::path bundle = where / "Tessivane Sensors.app";
    makeBundle(bundle, infoPlist(entries), "Tessivane Sensors", socketPeer);
    identity.seal(bundle, companionID, false);
    return bundle;
}

/// `identity`'s keys with the minimum build `minimum` for `identifier`.
TrustStore withMinimum(const SigningIdentity& identity, const std::string& identifier,
                       const TrustStore::MinimumBuild& minimum) {
    return identity.trust.merged(TrustStore::fromKeys({}, {}, {{identifier, minimum}}).value());
}

TEST(PeerCheck, RefusesAReleaseBelowTheMinimumBuildOfItsIdentifier) {
    TempDir dir;
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedRelease(dir / "a", identity, "1.0.0", "1");
    waitUntilChangesSettle(sealed);
    PeerProcess peer(dir / "s", sealed / "Contents/MacOS/Tessivane Sensors");
    ASSERT_GE(peer.connection(), 0);
    // Verified, and remembered, under a store without a minimum first: a store with one is
    // another store, and the release is judged against it.
    ASSERT_TRUE(checkPeer(peer, identity.trust, cache));
    struct Case {
        const char* name;
        std::string identifier;
        TrustStore::MinimumBuild minimum;
        bool trusted;
    } cases[] = {
        {"a higher version", companionID, {"1.1.0", "1"}, false},
        {"the same version, a higher build", companionID, {"1.0.0", "2"}, false},
        {"a version higher by its digit runs' value", companionID, {"1.0.10", "1"}, false},
        {"this very release", companionID, {"1.0.0", "1"}, true},
        {"the same release written with fewer parts", companionID, {"1.0", "1"}, true},
        {"a lower version with a higher build", companionID, {"0.9", "99"}, true},
        {"another identifier's minimum", "com.zarvik.orvanta", {"9", "9"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CodeSigningResult result = checkPeer(peer, withMinimum(identity, c.identifier, c.minimum), cache);
        EXPECT_EQ(result.ok(), c.trusted) << result.message;
        if (c.trusted) continue;
        EXPECT_EQ(result.error, CodeSigningError::belowMinimumBuild);
        EXPECT_EQ(result.message, companionID + " version 1.0.0 build 1 is below the minimum build the trust store "
                                                "sets for it, version " + c.minimum.version + " build " + c.minimum.build);
    }
    EXPECT_TRUE(checkPeer(peer, identity.trust, cache)) << "the store without a minimum still takes it";
}

TEST(PeerCheck, AStaticCheckHoldsToTheMinimumBuildUnlessToldToIgnoreIt) {
    TempDir dir;
    const SigningIdentity identity;
    const TrustStore floored = withMinimum(identity, companionID, {"1.1.0", "1"});
    const SigningRequirement requirement = SigningRequirement::compile(companionRequirement).value();
    struct Case {
        const char* name;
        std::optional<std::string> version, build;
        CodeSigningError enforced;
    } cases[] = {
        {"older", "1.0.0", "1", CodeSigningError::belowMinimumBuild},
        {"at the minimum", "1.1.0", "1", CodeSigningError::none},
        {"newer", "1.1.1", "0", CodeSigningError::none},
        {"no version", std::nullopt, "5", CodeSigningError::belowMinimumBuild},
        {"no build", "2.0", std::nullopt, CodeSigningError::belowMinimumBuild},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bundle = makeSealedRelease(dir / std::to_string(n++), identity, c.version, c.build);
        EXPECT_EQ(CodeCheck::checkStaticCode(bundle, requirement, CodeCheckFlags::installation, floored).error,
                  c.enforced);
        EXPECT_TRUE(CodeCheck::checkStaticCode(bundle, requirement, CodeCheckFlags::installation, floored,
                                               CodeCheck::MinimumBuildRule::ignored));
        EXPECT_TRUE(CodeCheck::checkStaticCode(bundle, requirement, CodeCheckFlags::installation, identity.trust))
            << "no minimum, no refusal";
        const std::optional<CodeSignature> signature =
            CodeCheck::verify(bundle, CodeCheckFlags::installation, identity.trust);
        ASSERT_TRUE(signature);
        EXPECT_EQ(signature->version, c.version);
        EXPECT_EQ(signature->build, c.build);
    }

    // What is judged is the release as sealed: an older release whose Info.plist is rewritten to
    // name a newer one no longer has a valid seal.
    const fs::path older = dir / "0" / "Tessivane Sensors.app";
    writeFile(older / "Contents/Info.plist", infoPlist({{"CFBundleExecutable", std::string("Tessivane Sensors")},
                                                       {"CFBundleShortVersionString", std::string("1.1.0")},
                                                       {"CFBundleVersion", std::string("1")}}));
    EXPECT_EQ(CodeCheck::checkStaticCode(older, requirement, CodeCheckFlags::installation, floored).error,
              CodeSigningError::sealBroken);
}

// Code of the same user trying to pass as a sealed program.

/// A copy of a system library in a folder of the user's, to preload into a sealed program.
fs::path userCopyOfASystemLibrary(const fs::path& folder) {
    for (const char* candidate : {"/usr/lib/x86_64-linux-gnu/libm.so.6", "/usr/lib/aarch64-linux-gnu/libm.so.6",
                                  "/usr/lib64/libm.so.6", "/lib/x86_64-linux-gnu/libm.so.6"}) {
        if (fs::exists(candidate)) {
            fs::copy_file(candidate, folder / "libm.so.6");
            return folder / "libm.so.6";
        }
    }
    return {};
}

TEST(PeerCheck, RefusesASealedProgramRunningPreloadedCodeOfTheUser) {
    TempDir dir;
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    const fs::path library = userCopyOfASystemLibrary(dir.path());
    if (library.empty()) GTEST_SKIP() << "no libm found to copy";
    PeerProcess peer(dir / "s", sealed / "Contents/MacOS/Tessivane Sensors", ::geteuid(),
                     {"LD_PRELOAD=" + library.string()}, false, true);
    ASSERT_GE(peer.connection(), 0);
    const auto result = checkPeer(peer, identity.trust, cache);
    EXPECT_EQ(result.error, CodeSigningError::peerForeignCode) << result.message;
    EXPECT_NE(result.message.find(library.string()), std::string::npos) << result.message;
}

/// The system's own file of the library `name`, by its path with every link resolved; empty when
/// this machine has none in its multiarch or 64-bit library folder.
fs::path systemLibrary(const std::string& name) {
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64"}) {
        std::error_code error;
        const fs::path resolved = fs::canonical(fs::path(folder) / name, error);
        if (!error) return resolved;
    }
    return {};
}

namespace {

/// The memory map of process `pid`, its lines read as the rule reads them; a line that cannot be
/// read fails the test.
struct MapsOf {
    explicit MapsOf(pid_t pid) : text(readFile("/proc/" + std::to_string(pid) + "/maps")) {
        for (std::size_t at = 0, end; at < text.size(); at = end + 1) {
            end = std::min(text.find('\n', at), text.size());
            CodeRule::Line line;
            EXPECT_TRUE(CodeRule::parseLine(text.data() + at, end - at, line)) << text.substr(at, end - at);
            lines.push_back(line);
        }
    }
    std::string text;
    std::vector<CodeRule::Line> lines;  // pointing into `text`
};

std::string_view pathOf(const CodeRule::Line& line) { return {line.path, line.pathLength}; }

}  // namespace

TEST(PeerCheck, JudgesCodeMappedSinceTheCheckWhenThePeerIsCheckedAgain) {
    // After the request (or reply) the peer is looked at again, by the rules of the check: a
    // library it opened since must be a system library. And the program's own late libraries
    // are system libraries, however LD_LIBRARY_PATH names copies of the user's.
    TempDir dir;
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    // Copies of what the program opens late, and what those need, for LD_LIBRARY_PATH; and apart
    // from them a copy of a library it runs from the start.
    const fs::path copies = dir / "copies", other = dir / "other";
    const std::string icu = std::to_string(U_ICU_VERSION_MAJOR_NUM);
    for (const std::string& name : {"libicuuc.so." + icu, "libicudata.so." + icu,
                                    std::string("libm.so.6")}) {
        const fs::path original = systemLibrary(name);
        if (original.empty()) GTEST_SKIP() << "no " << name << " found to copy";
        const fs::path folder = name == "libm.so.6" ? other : copies;
        fs::create_directories(folder);
        fs::copy_file(original, folder / name);
    }
    struct Case {
        const char* name;
        std::vector<std::string> environment;
        std::string line;
        bool refused;
    } cases[] = {
        {"late libraries with LD_LIBRARY_PATH naming copies", {"LD_LIBRARY_PATH=" + copies.string()}, "late", false},
        {"a library of the user's opened after the check", {}, "open " + (other / "libm.so.6").string(), true},
    };
    const auto requirement = SigningRequirement::compile(companionRequirement).value();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeerProcess peer(dir / ("s" + std::to_string(n++)), sealed / "Contents/MacOS/Tessivane Sensors", ::geteuid(),
                         c.environment, false, true);
        ASSERT_GE(peer.connection(), 0);
        PeerIdentity recorded;
        const auto checked = CodeCheck::checkPeerRecording(peer.connection(), requirement, identity.trust, cache, recorded);
        ASSERT_TRUE(checked) << checked.message;
        ASSERT_TRUE(CodeCheck::checkPeerAgain(recorded));
        ASSERT_EQ(Testing::askPeer(peer.connection(), c.line), "done");
        const auto again = CodeCheck::checkPeerAgain(recorded);
        if (!c.refused) {
            EXPECT_TRUE(again) << again.message;
            EXPECT_EQ(readFile("/proc/" + std::to_string(peer.pid()) + "/maps").find(copies.string()), std::string::npos);
            continue;
        }
        EXPECT_EQ(again.error, CodeSigningError::peerForeignCode) << again.message;
        EXPECT_NE(again.message.find(other.string()), std::string::npos) << again.message;
    }
}

TEST(PeerCheck, RefusesAFileOfTheUserShownAsASystemLibraryFromAMountNamespaceOfItsOwn) {
    // A helper with a user and mount namespace of its own mounts a copy of a system library
    // over the system's path; a sealed program preloads it through the helper's root. Its maps
    // then name the system path, with the copy's device and inode, and once the copy is
    // removed, the same path "(deleted)".
    TempDir dir;
    const fs::path system = systemLibrary("libm.so.6");
    if (system.empty()) GTEST_SKIP() << "no libm found";
    const fs::path copy = dir / "libm.so.6";
    fs::copy_file(system, copy);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    UniqueFd readyRead(ready[0]), readyWrite(ready[1]);
    const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1";
    const pid_t helper = ::fork();
    if (helper == 0) {
        readyRead.reset();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(1);
        const int map = ::open("/proc/self/uid_map", O_WRONLY | O_CLOEXEC);
        if (map < 0 || ::write(map, uidMap.data(), uidMap.size()) != static_cast<ssize_t>(uidMap.size())) ::_exit(2);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(copy.c_str(), system.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(3);
        if (::write(readyWrite.get(), "r", 1) != 1) ::_exit(4);
        ::pause();
        ::_exit(0);
    }
    readyWrite.reset();
    char byte = 0;
    pollfd entry {readyRead.get(), POLLIN, 0};
    const bool mounted = ::poll(&entry, 1, 20000) == 1 && ::read(readyRead.get(), &byte, 1) == 1;
    if (!mounted) {
        ::kill(helper, SIGKILL);
        int status = 0;
        ::waitpid(helper, &status, 0);
        GTEST_SKIP() << "this machine does not let a process mount in a user namespace of its own (unshare -Urm): "
                     << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }

    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    const std::string preload = "LD_PRELOAD=/proc/" + std::to_string(helper) + "/root" + system.string();
    struct stat copied {};
    ASSERT_EQ(::stat(copy.c_str(), &copied), 0);
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "the copy removed" : "the copy in place");
        PeerProcess peer(dir / (removed ? "s2" : "s1"), sealed / "Contents/MacOS/Tessivane Sensors", ::geteuid(),
                         {preload}, false, true);
        ASSERT_GE(peer.connection(), 0);
        if (removed) fs::remove(copy);
        // The attack as it shows: the system path, with the copy's inode.
        const MapsOf maps(peer.pid());
        ASSERT_TRUE(std::any_of(maps.lines.begin(), maps.lines.end(), [&](const CodeRule::Line& line) {
            return line.executable && pathOf(line) == system.string() && line.inode == copied.st_ino &&
                   line.deleted == removed;
        })) << "the preload is not shown at " << system;
        const auto result = checkPeer(peer, identity.trust, cache);
        EXPECT_EQ(result.error, CodeSigningError::peerForeignCode) << result.message;
        EXPECT_NE(result.message.find(system.string()), std::string::npos) << result.message;
    }
    ::kill(helper, SIGKILL);
    ::waitpid(helper, nullptr, 0);
}

TEST(PeerCheck, RefusesAPeerThatExecsASealedProgramAfterConnecting) {
    // The race of a same-user attacker: connect, leave a forked reader holding the connection,
    // then exec the sealed program so that the checker finds sealed code at the peer's pid.
    TempDir dir;
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    const fs::path program = sealed / "Contents/MacOS/Tessivane Sensors";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (dir / "s").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    std::string path = program.string(), hold = "hold", seconds = "30";
    char* argv[] = {path.data(), hold.data(), seconds.data(), nullptr};
    const UniqueFd devnull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    const pid_t attacker = ::fork();
    if (attacker == 0) {
        ::close(go[1]);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(125);
        if (::fork() == 0) {  // the reader keeps the connection
            ::sleep(30);
            ::_exit(0);
        }
        char byte;
        if (::read(go[0], &byte, 1) != 1) ::_exit(124);
        ::dup2(devnull.get(), STDOUT_FILENO);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(go[0]);
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(connection);
    const auto recorded = PeerIdentity::of(connection.get());  // right after accept
    ASSERT_TRUE(recorded);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    // The exe link changes before the new program's layout is set: wait for both, so that the
    // check meets the finished exec.
    const fs::path exe = "/proc/" + std::to_string(attacker) + "/exe";
    for (int i = 0; i < 2000; ++i) {
        std::error_code error;
        if (fs::read_symlink(exe, error) == program && PeerIdentity::ofProcess(attacker)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(fs::read_symlink(exe), program);
    ASSERT_TRUE(PeerIdentity::ofProcess(attacker));

    const auto result = CodeCheck::checkPeer(connection.get(), SigningRequirement::compile(companionRequirement).value(),
                                             identity.trust, cache, *recorded);
    EXPECT_EQ(result.error, CodeSigningError::peerChanged) << result.message;
    EXPECT_FALSE(recorded->unchanged());
    ::kill(attacker, SIGKILL);
    ::waitpid(attacker, nullptr, 0);
}

TEST(PeerCheck, RefusesAPeerInAUserNamespaceOfItsOwn) {
    // Whether this machine lets a process make a user namespace at all.
    const pid_t probe = ::fork();
    if (probe == 0) ::_exit(::unshare(CLONE_NEWUSER) == 0 ? 0 : 1);
    int status = 0;
    ::waitpid(probe, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        GTEST_SKIP() << "this machine does not allow unprivileged user namespaces (unshare -U)";

    TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    // Started as any program: a sealed one does not start where root's folders are not root's.
    PeerProcess peer(dir / "s", sealed / "Contents/MacOS/Tessivane Sensors", ::geteuid(), {}, true, true);
    ASSERT_GE(peer.connection(), 0);
    const auto result = checkPeer(peer, identity.trust, cache);
    EXPECT_EQ(result.error, CodeSigningError::peerNamespaceMismatch) << result.message;
}

TEST(PeerCheck, RefusesATracedPeer) {
    TempDir dir;
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    PeerProcess peer(dir / "s", sealed / "Contents/MacOS/Tessivane Sensors");
    ASSERT_GE(peer.connection(), 0);
    ASSERT_TRUE(checkPeer(peer, identity.trust, cache));
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, peer.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_EQ(checkPeer(peer, identity.trust, cache).error, CodeSigningError::peerTraced);
    ::ptrace(PTRACE_DETACH, peer.pid(), nullptr, nullptr);
}

/// A user-notification system-call filter on socket(), for a child to install just before it
/// execs (filters survive the exec), and its supervisor: a process of the test's that lets every
/// call it is asked about go on, saying so first with one byte on `answered`. A supervisor that
/// meant harm would answer with a socket it keeps, or plant descriptors in the program instead.
class NotifyingFilter {
public:
    NotifyingFilter() {
        int channel[2], answered[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 ||
            ::pipe2(answered, O_CLOEXEC | O_NONBLOCK) != 0)
            throw std::runtime_error("cannot make the supervisor's channels");
        const UniqueFd supervisorEnd(channel[0]), answeredWrite(answered[1]);
        channel_ = UniqueFd(channel[1]);
        answered_ = UniqueFd(answered[0]);
        supervisor_ = ::fork();
        if (supervisor_ == 0) {
            const UniqueFd notifications = receiveDescriptor(supervisorEnd.get());
            if (!notifications) ::_exit(1);
            for (;;) {
                pollfd entry {notifications.get(), POLLIN, 0};
                if (::poll(&entry, 1, -1) < 0) {
                    if (errno == EINTR) continue;
                    ::_exit(2);
                }
                if (!(entry.revents & POLLIN)) ::_exit(0);  // the filtered program is gone
                seccomp_notif request {};
                if (::ioctl(notifications.get(), SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
                if (::write(answeredWrite.get(), "a", 1) != 1) ::_exit(3);
                seccomp_notif_resp response {};
                response.id = request.id;
                response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
                ::ioctl(notifications.get(), SECCOMP_IOCTL_NOTIF_SEND, &response);
            }
        }
        if (supervisor_ < 0) throw std::runtime_error("cannot start the supervisor");
    }
    ~NotifyingFilter() {
        ::kill(supervisor_, SIGKILL);
        ::waitpid(supervisor_, nullptr, 0);
    }
    NotifyingFilter(const NotifyingFilter&) = delete;
    NotifyingFilter& operator=(const NotifyingFilter&) = delete;

    /// In the child about to exec: no new privileges, the filter, and its notifications handed to
    /// the supervisor.
    bool install() const {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program {static_cast<unsigned short>(std::size(filter)), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
        const UniqueFd notifications(
            static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program)));
        return notifications && sendDescriptor(channel_.get(), notifications.get(), 'n');
    }

    /// How many calls the supervisor has been asked about so far.
    int answered() const {
        char bytes[64];
        const ssize_t n = ::read(answered_.get(), bytes, sizeof bytes);
        answeredSoFar_ += n > 0 ? static_cast<int>(n) : 0;
        return answeredSoFar_;
    }

private:
    UniqueFd channel_, answered_;
    mutable int answeredSoFar_ = 0;
    pid_t supervisor_ = -1;
};

/// `checkPeer` of `connection` by a process under one allow-all system-call filter of its own, as
/// a checking side in a sandbox, a container or a filtered systemd unit runs: a child, since no
/// filter can be taken off again.
CodeSigningResult checkedUnderAFilterOfItsOwn(int connection, const TrustStore& trust) {
    int verdict[2];
    if (::pipe2(verdict, O_CLOEXEC) != 0) return CodeSigningResult::failure(CodeSigningError::ioError, "no pipe");
    UniqueFd verdictRead(verdict[0]), verdictWrite(verdict[1]);
    const pid_t checker = forkWhenQuiet();
    if (checker == 0) {
        sock_filter allowAll[] = {BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW)};
        sock_fprog program {1, allowAll};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
            ::_exit(1);
        VerifiedBundleCache cache;
        const CodeSigningResult result =
            CodeCheck::checkPeer(connection, SigningRequirement::compile(companionRequirement).value(), trust, cache);
        const std::string text = std::to_string(static_cast<int>(result.error)) + " " + result.message;
        ::_exit(::write(verdictWrite.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 2);
    }
    verdictWrite.reset();
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(verdictRead.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(checker, &status, 0);
    const std::size_t space = text.find(' ');
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || space == std::string::npos)
        return CodeSigningResult::failure(CodeSigningError::invalidArgument, "the checker could not run under a filter");
    return CodeSigningResult::failure(static_cast<CodeSigningError>(std::stoi(text.substr(0, space))), text.substr(space + 1));
}

TEST(PeerCheck, RefusesAPeerUnderSystemCallFiltersHoweverManyTheCheckerRunsUnder) {
    // The supervisor of a user-notification filter set before the exec can answer the sealed
    // program's socket() with a socket it keeps, or plant in it, close-on-exec, a connection it
    // accepted itself. Nothing shows whose filters a process runs under, only their mode and
    // count, so a checker under as many filters of its own proves nothing: such a peer is
    // refused by every checker, and a peer under none still passes a filtered one.
    TempDir dir;
    const SigningIdentity identity;
    const fs::path program = makeSealedSleeper(dir / "a", identity) / "Contents/MacOS/Tessivane Sensors";
    const NotifyingFilter filter;
    PeerProcess filtered(dir / "s1", program, ::geteuid(), {}, false, false, [&] { return filter.install(); });
    ASSERT_GE(filtered.connection(), 0);
    ASSERT_GE(filter.answered(), 1) << "the peer's socket() never reached the supervisor";
    PeerProcess plain(dir / "s2", program);
    ASSERT_GE(plain.connection(), 0);

    // The filtered checkers first, before this process has checked any peer itself: each then
    // meets the rule as a freshly started checking program would, knowing nothing beforehand.
    const auto asMany = checkedUnderAFilterOfItsOwn(filtered.connection(), identity.trust);
    EXPECT_EQ(asMany.error, CodeSigningError::peerFiltered)
        << codeSigningErrorName(asMany.error) << ": " << asMany.message;
    EXPECT_NE(asMany.message.find("system-call filter"), std::string::npos) << asMany.message;
    const auto plainPeer = checkedUnderAFilterOfItsOwn(plain.connection(), identity.trust);
    EXPECT_TRUE(plainPeer) << codeSigningErrorName(plainPeer.error) << ": " << plainPeer.message;
    VerifiedBundleCache cache;
    const auto unfiltered = checkPeer(filtered, identity.trust, cache);
    EXPECT_EQ(unfiltered.error, CodeSigningError::peerFiltered) << unfiltered.message;
}

TEST(PeerCheck, RemembersARefusedBundleForAWhileByWhatItsSealSays) {
    TempDir dir;
    const SigningIdentity identity;
    const fs::path bundle = makeSealedSleeper(dir / "b", identity);
    writeFile(bundle / "Contents/MacOS/extra", "0123456789");  // after sealing: the seal is broken
    const fs::path executable = bundle / "Contents/MacOS/Tessivane Sensors";
    const fs::path seal = bundle / "Contents/_CodeSignature";
    PeerProcess peer(dir / "s", executable);
    ASSERT_GE(peer.connection(), 0);
    {
        VerifiedBundleCache cache;
        EXPECT_EQ(checkPeer(peer, identity.trust, cache).error, CodeSigningError::sealBroken);
        EXPECT_EQ(cache.refusalHits(), 0u);
        // Touching the executable, the members or the seal files between connections, or
        // writing a seal file anew with the same bytes, does not buy a new verification: the
        // refusal is remembered by what the seal says.
        for (const fs::path& touched : {executable, seal / "CodeDirectory", seal / "CodeSignature"})
            ASSERT_EQ(::utimensat(AT_FDCWD, touched.c_str(), nullptr, 0), 0) << touched;
        const std::string signature = readFile(seal / "CodeSignature");
        writeFile(dir / "CodeSignature", signature);
        fs::rename(dir / "CodeSignature", seal / "CodeSignature");
        fs::remove(bundle / "Contents/MacOS/extra");
        EXPECT_EQ(checkPeer(peer, identity.trust, cache).error, CodeSigningError::sealBroken);
        EXPECT_EQ(cache.refusalHits(), 1u) << "the second connection costs no verification";
        // Sealed anew, over what the bundle now holds: a new seal is verified at once.
        writeFile(bundle / "Contents/Resources/added", "0123456789");
        identity.seal(bundle, companionID, false);
        const auto resealed = checkPeer(peer, identity.trust, cache);
        EXPECT_TRUE(resealed) << resealed.message;
        EXPECT_EQ(cache.refusalHits(), 1u);
    }
    writeFile(bundle / "Contents/MacOS/extra", "0123456789");
    VerifiedBundleCache forgetful(16, 0.0);  // remembers nothing
    EXPECT_EQ(checkPeer(peer, identity.trust, forgetful).error, CodeSigningError::sealBroken);
    fs::remove(bundle / "Contents/MacOS/extra");
    EXPECT_TRUE(checkPeer(peer, identity.trust, forgetful));
    EXPECT_EQ(forgetful.refusalHits(), 0u);
}

TEST(PeerCheck, AWantOfDescriptorsIsNeverTakenForAChangedPeerNorRemembered) {
    // Checked again and again with room for one descriptor more each time, then at once again
    // through the same cache with descriptors back: the first ends accepted or refused for what
    // it is (the peer or its bundle could not be read, naming the cause), never as a changed peer
    // or a broken seal, and the second is never answered by a remembered refusal.
    TempDir dir;
    const SigningIdentity identity;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    writeFile(sealed / "Contents/Resources/a/b/c/d/e/f/data", "0123456789");
    identity.seal(sealed, companionID, false);
    PeerProcess peer(dir / "s", sealed / "Contents/MacOS/Tessivane Sensors");
    ASSERT_GE(peer.connection(), 0);
    const auto requirement = SigningRequirement::compile(companionRequirement).value();
    const std::string exhausted = std::strerror(EMFILE);
    VerifiedBundleCache cache;
    const DescriptorStep check = [&] { return CodeCheck::checkPeer(peer.connection(), requirement, identity.trust, cache); };
    const DescriptorStep nothingRemembered = [&] {
        return cache.refusalHits() == 0 ? CodeSigningResult::success()
                                        : CodeSigningResult::failure(CodeSigningError::invalidArgument, "remembered");
    };
    std::set<std::string> ranOutAt;
    bool accepted = false;
    for (std::size_t extra = 0; extra <= 48 && !accepted; ++extra) {
        SCOPED_TRACE("room for " + std::to_string(extra) + " more descriptors");
        const auto results = shortOfDescriptors(extra, {check, check, nothingRemembered});
        const CodeSigningResult& shortOf = results[0];
        EXPECT_TRUE(results[1]) << "with descriptors back: " << results[1].message;
        EXPECT_TRUE(results[2]) << "a refusal was remembered";
        if (shortOf.ok()) {
            accepted = true;
            continue;
        }
        EXPECT_TRUE(shortOf.error == CodeSigningError::peerUnavailable || shortOf.error == CodeSigningError::ioError)
            << codeSigningErrorName(shortOf.error) << ": " << shortOf.message;
        EXPECT_TRUE(shortOf.passing()) << shortOf.systemError;
        const std::size_t cause = shortOf.message.find(": " + exhausted);
        ASSERT_NE(cause, std::string::npos) << shortOf.message;
        ranOutAt.insert(shortOf.message.substr(0, cause));
    }
    EXPECT_TRUE(accepted) << "never accepted, even with descriptors to spare";
    for (const char* place : {"the peer process cannot be examined", "cannot open folder Contents/Resources/a/b/c"})
        EXPECT_TRUE(ranOutAt.count(place)) << "the descriptors never ran out at: " << place;
}

TEST(PeerCheck, ARefusalKeyTakenShortOfDescriptorsNeitherFindsNorKeepsARefusal) {
    // Without descriptors the code directory cannot be read: the key says nothing of the seal,
    // so it must not find the refusal remembered for a bundle with no readable code directory.
    TempDir dir;
    const SigningIdentity identity;
    const fs::path bundle = makeSealedSleeper(dir / "a", identity);
    const std::uint32_t flags = CodeCheckFlags::noNetworkAccess;
    VerifiedBundleCache cache;
    const auto unreadable = VerifiedBundleCache::RefusalKey::of(dir / "a/Missing.app", flags, identity.trust);
    ASSERT_FALSE(unreadable.passingFailure);
    const auto refusal = CodeSigningResult::failure(CodeSigningError::unsealed, "the bundle is not sealed");
    const DescriptorStep step = [&] {
        const auto key = VerifiedBundleCache::RefusalKey::of(bundle, flags, identity.trust);
        if (!key.passingFailure || !key.codeDirectory.empty())
            return CodeSigningResult::failure(CodeSigningError::invalidArgument, "the key was read");
        // Remembered for a key of the same bundle and no code directory: not found through it.
        VerifiedBundleCache::RefusalKey unsealed = key;
        unsealed.passingFailure = false;
        cache.rememberRefusal(unsealed, refusal);
        if (cache.recentRefusal(key)) return CodeSigningResult::failure(CodeSigningError::invalidArgument, "found");
        cache.rememberRefusal(key, refusal);
        cache.clear();
        cache.rememberRefusal(key, refusal);
        if (cache.remembersRefusals(bundle, flags, identity.trust))
            return CodeSigningResult::failure(CodeSigningError::invalidArgument, "kept");
        return CodeSigningResult::success();
    };
    const CodeSigningResult result = shortOfDescriptors(0, {step}).at(0);
    EXPECT_TRUE(result) << result.message;
}

TEST(PeerCheck, APeerLookedAtAgainWithoutDescriptorsIsNotTakenForLost) {
    // With no descriptor to spare, neither the peer's folder nor its stat opens: the look fails
    // for want of descriptors, which says nothing of the peer (this very process, alive). A
    // process id above any the kernel gives out names a peer that is gone, and is lost.
    PeerIdentity alive, gone;
    alive.pid = ::getpid();
    gone.pid = std::numeric_limits<pid_t>::max();
    // What shortOfDescriptors reports carries no peerLost: the message carries it.
    const auto lookAgain = [](PeerIdentity recorded) -> DescriptorStep {
        return [recorded] {
            CodeSigningResult result = CodeCheck::checkPeerAgain(recorded);
            if (result.peerLost) result.message = "lost: " + result.message;
            return result;
        };
    };
    const auto results = shortOfDescriptors(0, {lookAgain(alive), lookAgain(gone)});
    EXPECT_EQ(results[0].error, CodeSigningError::peerUnavailable) << results[0].message;
    EXPECT_EQ(results[0].systemError, EMFILE) << results[0].message;
    EXPECT_NE(results[0].message.rfind("lost: ", 0), 0u) << "a live peer taken for lost: " << results[0].message;
    EXPECT_EQ(results[1].error, CodeSigningError::peerChanged) << results[1].message;
    EXPECT_EQ(results[1].message.rfind("lost: ", 0), 0u) << "a gone peer not taken for lost: " << results[1].message;
}

TEST(PeerCheck, CacheHoldsThroughAClockSetBackAndStoresNothingChangedWhileItVerified) {
    TempDir dir;
    const SigningIdentity identity;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    waitUntilChangesSettle(sealed);
    // The earliest and the latest status-change times of what a verification walks.
    using Stamp = std::pair<std::int64_t, std::int64_t>;
    Stamp earliest{INT64_MAX, 0}, latest{INT64_MIN, 0};
    auto note = [&](const fs::path& path) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        const Stamp changed{st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
        earliest = std::min(earliest, changed);
        latest = std::max(latest, changed);
    };
    note(sealed);
    for (const auto& entry : fs::recursive_directory_iterator(sealed)) note(entry.path());

    // A clock that the test sets, and its count of settings.
    struct Clock {
        timespec now {};
        std::uint64_t settings = 0;
    };
    const auto clock = std::make_shared<Clock>();
    VerifiedBundleCache cache(16, 5.0, {[clock] { return clock->now; }, [clock] { return std::optional(clock->settings); }});
    const auto verify = [&] { return cache.verify(sealed, CodeCheckFlags::noNetworkAccess, identity.trust).has_value(); };

    // Ten minutes back, before every time the bundle shows: stored, and answered from then on.
    clock->now = {static_cast<time_t>(earliest.first - 600), 0};
    ASSERT_TRUE(verify());
    EXPECT_EQ(cache.stores(), 1u);
    ASSERT_TRUE(verify());
    EXPECT_EQ(cache.hits(), 1u) << "a bundle changed before the clock was set back is answered from the cache";
    // Once the clock reaches a time a member shows, a change now would show that very time:
    // verified again; and a verification in the tick a member shows stores nothing.
    clock->now = {static_cast<time_t>(earliest.first), static_cast<long>(earliest.second)};
    ASSERT_TRUE(verify());
    EXPECT_EQ(cache.hits(), 1u);
    EXPECT_EQ(cache.stores(), 1u) << "changed in the tick of its verification";
    clock->now = {static_cast<time_t>(latest.first + 1), 0};
    ASSERT_TRUE(verify());
    EXPECT_EQ(cache.stores(), 2u);
    ASSERT_TRUE(verify());
    EXPECT_EQ(cache.hits(), 2u);
    // Whenever the clock is set, a stored result is verified again before it is reused, once.
    ++clock->settings;
    ASSERT_TRUE(verify());
    EXPECT_EQ(cache.stores(), 3u);
    EXPECT_EQ(cache.hits(), 2u);
    ASSERT_TRUE(verify());
    EXPECT_EQ(cache.hits(), 3u);
}

TEST(PeerCheck, CacheWatchesTheClockAgainOnceItCanAndTakesTheLapseForASetting) {
    // The timers of the clock's watch, made as the test says: none (as for want of descriptors),
    // or a timerfd of which the test keeps a copy, to end it otherwise than by a setting.
    TempDir dir;
    const SigningIdentity identity;
    const fs::path a = makeSealedSleeper(dir / "a", identity), b = makeSealedSleeper(dir / "b", identity);
    waitUntilChangesSettle(dir.path());
    bool noTimer = true;
    UniqueFd latest;
    VerifiedBundleCache cache(16, 5.0, VerifiedBundleCache::WallClock::watching([&] {
        if (noTimer) {
            errno = EMFILE;
            return -1;
        }
        const int timer = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
        latest = UniqueFd(::fcntl(timer, F_DUPFD_CLOEXEC, 0));
        return timer;
    }));
    const auto lapse = [&] {
        itimerspec past {};
        past.it_value.tv_sec = 1;  // long gone: the timer has expired, no setting cancelled it
        ASSERT_EQ(::timerfd_settime(latest.get(), TFD_TIMER_ABSTIME, &past, nullptr), 0);
    };
    const auto nothing = [] {};
    struct Step {
        const char* name;
        std::function<void()> before;
        const fs::path& bundle;
        std::size_t stores, hits;
    };
    const Step steps[] = {
        {"no timer at first: nothing stored", nothing, a, 0, 0},
        {"still none", nothing, a, 0, 0},
        {"a timer at last: stored", [&] { noTimer = false; }, a, 1, 0},
        {"answered from the cache", nothing, a, 1, 1},
        {"another bundle stored", nothing, b, 2, 1},
        {"the timer ended: verified again, under a new one", lapse, a, 3, 1},
        // A setting may have gone unseen while no timer watched: the other bundle too.
        {"the other bundle, stored before the watch lapsed: verified again", nothing, b, 4, 1},
        {"answered again", nothing, b, 4, 2},
        {"ended, and no new one: nothing reused or stored", [&] { lapse(); noTimer = true; }, b, 4, 2},
        {"a timer again: verified and stored", [&] { noTimer = false; }, b, 5, 2},
        {"answered once more", nothing, b, 5, 3},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        ASSERT_TRUE(cache.verify(step.bundle, CodeCheckFlags::noNetworkAccess, identity.trust));
        EXPECT_EQ(cache.stores(), step.stores);
        EXPECT_EQ(cache.hits(), step.hits);
    }
}

// The other end of the connection: the process the credentials name must hold it itself.

TEST(ConnectionEnd, RefusesADescriptorListingThatIsNotInAscendingOrder) {
    // The first copy of the socket in the listing is judged as the lowest only while the listing
    // ascends. A folder of links in the shape of /proc/<pid>/fd, which a file system lists in an
    // order of its own: the socket's link (close-on-exec by its fdinfo) comes first, then other
    // links until the listing shows a descending step before the socket's, so that the walk
    // meets the disorder before it.
    TempDir dir;
    fs::create_directories(dir / "fd");
    fs::create_directories(dir / "fdinfo");
    const int socketDescriptor = 1000;
    fs::create_symlink("socket:[4242]", dir / "fd" / std::to_string(socketDescriptor));
    writeFile(dir / "fdinfo" / std::to_string(socketDescriptor), "pos:\t0\nflags:\t02000002\nmnt_id:\t8\nino:\t4242\n");
    // The names as the file system lists them, up to the socket's.
    const auto listedBeforeTheSocket = [&] {
        std::vector<int> listed;
        DIR* folder = ::opendir((dir / "fd").c_str());
        for (dirent* entry; folder && (entry = ::readdir(folder)) != nullptr;) {
            if (entry->d_name[0] == '.') continue;
            listed.push_back(std::atoi(entry->d_name));
            if (listed.back() == socketDescriptor) break;
        }
        if (folder) ::closedir(folder);
        return listed;
    };
    bool disordered = false;
    for (int descriptor = 3; descriptor < 300 && !disordered; ++descriptor) {
        fs::create_symlink("pipe:[1]", dir / "fd" / std::to_string(descriptor));
        const std::vector<int> listed = listedBeforeTheSocket();
        disordered = !std::is_sorted(listed.begin(), listed.end());
    }
    if (!disordered) GTEST_SKIP() << "this file system lists the folder in ascending order";
    const UniqueFd fake(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fake);
    EXPECT_EQ(ConnectionEnd::holding(fake.get(), 4242), ConnectionEnd::Holding::unavailable);
}

TEST(ConnectionEnd, FindsThePeerSocketAndHowThisProcessHoldsIt) {
    const UniqueFd self(::open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(self);
    for (const bool closeOnExec : {true, false}) {
        SCOPED_TRACE(closeOnExec ? "close-on-exec" : "kept across exec");
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | (closeOnExec ? SOCK_CLOEXEC : 0), 0, pair), 0);
        UniqueFd a(pair[0]), b(pair[1]);
        struct stat other {};
        ASSERT_EQ(::fstat(b.get(), &other), 0);
        const auto inode = ConnectionEnd::peerSocketInode(a.get());
        ASSERT_TRUE(inode);
        EXPECT_EQ(*inode, other.st_ino);
        EXPECT_EQ(ConnectionEnd::holding(self.get(), *inode),
                  closeOnExec ? ConnectionEnd::Holding::heldCloseOnExec : ConnectionEnd::Holding::heldAcrossExec);
        b.reset();
        EXPECT_EQ(ConnectionEnd::holding(self.get(), *inode), ConnectionEnd::Holding::notHeld);
    }

    // Two copies of one end: the lowest-numbered one decides, whichever way round they are.
    for (const bool lowCloseOnExec : {true, false}) {
        SCOPED_TRACE(lowCloseOnExec ? "close-on-exec copy below" : "copy kept across exec below");
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        UniqueFd a(pair[0]), b(pair[1]);
        // Both copies above every descriptor this process holds, the lower one first.
        UniqueFd low(::fcntl(b.get(), lowCloseOnExec ? F_DUPFD_CLOEXEC : F_DUPFD, 900));
        UniqueFd high(::fcntl(b.get(), lowCloseOnExec ? F_DUPFD : F_DUPFD_CLOEXEC, 950));
        ASSERT_TRUE(low && high);
        b.reset();
        const auto inode = ConnectionEnd::peerSocketInode(a.get());
        ASSERT_TRUE(inode);
        EXPECT_EQ(ConnectionEnd::holding(self.get(), *inode),
                  lowCloseOnExec ? ConnectionEnd::Holding::heldCloseOnExec : ConnectionEnd::Holding::heldAcrossExec);
    }

    // Until a server accepts, the other end is in no process: its inode reads as 0.
    TempDir dir;
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (dir / "s").c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(ConnectionEnd::peerSocketInode(client.get()), std::optional<std::uint64_t>(0));
    EXPECT_EQ(ConnectionEnd::awaitHolder(client.get(), 0.01), ConnectionEnd::Await::notAccepted) << "never accepted";
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(ConnectionEnd::awaitHolder(client.get(), 0), ConnectionEnd::Await::look);
    struct stat st {};
    ASSERT_EQ(::fstat(accepted.get(), &st), 0);
    EXPECT_EQ(ConnectionEnd::peerSocketInode(client.get()), std::optional<std::uint64_t>(st.st_ino));

    // A listener that goes away resets the connections in its queue: the wait ends with that,
    // not with the time.
    UniqueFd queued(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(queued.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    listener.reset();
    EXPECT_EQ(ConnectionEnd::awaitHolder(queued.get(), 600), ConnectionEnd::Await::broken);

    UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_FALSE(ConnectionEnd::peerSocketInode(unconnected.get()));
    EXPECT_FALSE(ConnectionEnd::peerSocketInode(-1));
}

TEST(PeerCheck, RefusesASealedPeerThatDidNotOpenTheConnectionItself) {
    // A same-user attacker connects, then execs the sealed program while the server is held up,
    // so that the check meets sealed code at the connecting pid: the connection either survives
    // the exec in that process (no close-on-exec) or lives on only in a forked holder.
    TempDir dir;
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    struct Case {
        const char* name;
        bool closeOnExec;
        bool forkedHolder;
        const char* message;
    } cases[] = {
        {"kept across exec", false, false, "across exec"},
        {"left with a forked holder", true, true, "does not hold"},
        {"kept across exec beside a forked holder", false, true, "across exec"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / ("s" + std::to_string(n++));
        UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(listener.get(), 1), 0);
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        UniqueFd readyRead(ready[0]), readyWrite(ready[1]);
        std::string program = (sealed / "Contents/MacOS/Tessivane Sensors").string(), hold = "hold", seconds = "30";
        char* argv[] = {program.data(), hold.data(), seconds.data(), nullptr};
        const pid_t attacker = ::fork();
        if (attacker == 0) {
            ::setpgid(0, 0);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | (c.closeOnExec ? SOCK_CLOEXEC : 0), 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(125);
            if (c.forkedHolder && ::fork() == 0) {
                ::pause();
                ::_exit(0);
            }
            if (::dup2(readyWrite.get(), STDOUT_FILENO) < 0) ::_exit(126);
            ::execv(argv[0], argv);
            ::_exit(127);
        }
        ::setpgid(attacker, attacker);  // whichever of the two runs first
        readyWrite.reset();
        UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_TRUE(connection);
        char line[6] = {};
        pollfd p {readyRead.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 20000), 1);
        ASSERT_EQ(::read(readyRead.get(), line, sizeof line), 6);  // "ready\n": the sealed program runs
        const auto result = CodeCheck::checkPeer(
            connection.get(), SigningRequirement::compile(companionRequirement).value(), identity.trust, cache);
        EXPECT_EQ(result.error, CodeSigningError::peerConnectionNotHeld) << result.message;
        EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
        ::kill(-attacker, SIGKILL);  // the attacker and its forked holder
        ::waitpid(attacker, nullptr, 0);
    }
}

TEST(RunningCode, AcceptsAnExecutableOnOverlayfs) {
    // Older kernels (Debian 12's among them) show a program run from overlayfs as the file of the
    // layer beneath in its memory map (another device, and with layers on several file systems
    // another inode), not as the overlay file that its exe link's status reports; newer ones
    // show the overlay file. Checked with a user and mount namespace of its own, which only a
    // single-threaded process can make: a fresh run of this program that a "threadsafe" death
    // test starts by exec. Its exit status says how far it came. That run repeats this test from
    // its start and so lays out folders of its own, which it removes before it ends.
    //
    // The namespace maps only the caller's user. For root that is root, and the whole process is
    // judged; for an ordinary user root's system libraries show as owned by nobody (65534) inside
    // it, which the root-owner rule refuses: then only the program's own mappings are judged, and
    // the rest of the test is skipped.
    const bool root = ::geteuid() == 0;
    TempDir dir;
    for (const char* folder : {"lower", "upper", "work", "merged"}) fs::create_directories(dir / folder);
    fs::copy_file(socketPeer, dir / "lower/peer");
    const std::string options =
        "lowerdir=" + (dir / "lower").string() + ",upperdir=" + (dir / "upper").string() + ",workdir=" + (dir / "work").string();
    const std::string merged = (dir / "merged").string(), program = (dir / "merged/peer").string();
    const std::string uidMap = "0 " + std::to_string(::geteuid()) + " 1", gidMap = "0 " + std::to_string(::getegid()) + " 1";
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int code = -1;
    EXPECT_EXIT(
        {
            pid_t peer = -1;
            // Overlayfs leaves its work folder's "work" at mode 000: given back before removal.
            const auto finish = [&](int status) {
                if (peer > 0) ::kill(peer, SIGKILL);
                ::umount2(merged.c_str(), MNT_DETACH);
                std::error_code ignored;
                fs::permissions(dir / "work/work", fs::perms::owner_all, ignored);
                fs::remove_all(dir.path(), ignored);
                std::_Exit(status);
            };
            auto write = [](const char* file, const std::string& text) {
                const UniqueFd fd(::open(file, O_WRONLY | O_CLOEXEC));
                return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
            };
            // Overlayfs makes files in its work folder: both the user and the group must be mapped.
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !write("/proc/self/uid_map", uidMap) ||
                !write("/proc/self/setgroups", "deny") || !write("/proc/self/gid_map", gidMap) ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("overlay", merged.c_str(), "overlay", 0, options.c_str()) != 0)
                finish(10);
            int ready[2];
            if (::pipe2(ready, O_CLOEXEC) != 0) finish(11);
            peer = ::fork();
            if (peer == 0) {
                ::dup2(ready[1], STDOUT_FILENO);
                // As any program: for an ordinary user this namespace shows root's folders as
                // nobody's, where a sealed program's first step refuses to start.
                ::execl(program.c_str(), program.c_str(), "--as-any-program", "hold", "30", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(ready[1]);
            char line[6] = {};
            if (::read(ready[0], line, sizeof line) != 6) finish(11);
            const UniqueFd proc(::open(("/proc/" + std::to_string(peer)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            struct stat executable {};
            const auto identity = proc ? PeerIdentity::ofProcessDirectory(proc.get(), executable) : std::nullopt;
            if (!identity) finish(12);
            const auto result = RunningCode::checkProcess(proc.get(), program, executable.st_dev, executable.st_ino,
                                                          identity.value().startCode, identity.value().endCode);
            if (result) finish(0);
            // The map lists the program before its libraries: a refusal that names a system
            // library came after the program's own mappings passed.
            const std::string refusal = "the peer runs code from ";
            if (!root && result.message.starts_with(refusal) &&
                SystemLibrary::inFolder(std::string_view(result.message).substr(refusal.size())))
                finish(14);
            finish(13);
        },
        ([&code, root](int status) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return code == 0 || code == 10 || (!root && code == 14);
        }),
        "")
        << "11: the program did not start, 12: it could not be examined, 13: the check refused it";
    GTEST_FLAG_SET(death_test_style, style);
    if (code == 10) GTEST_SKIP() << "this machine does not let a user namespace of its own mount overlayfs";
    if (code == 14)
        GTEST_SKIP() << "the program's own mappings on overlayfs were accepted; its system libraries could not be "
                        "judged, since the user namespace of an ordinary user shows root's files as owned by nobody";
}

TEST(PeerCheck, RefusesAPeerWhoseCodeWasWrittenThroughItsMemoryFile) {
    // Writing a byte of a sealed program's code back unchanged through /proc/<pid>/mem leaves a
    // private copy of the page: code that no file vouches for any more.
    TempDir dir;
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    PeerProcess peer(dir / "s", sealed / "Contents/MacOS/Tessivane Sensors");
    ASSERT_GE(peer.connection(), 0);
    ASSERT_TRUE(checkPeer(peer, identity.trust, cache));

    std::uint64_t code = 0;
    for (const CodeRule::Line& line : MapsOf(peer.pid()).lines)
        if (line.executable && line.inode != 0 && SystemLibrary::inFolder(pathOf(line))) {
            code = line.start;
            break;
        }
    ASSERT_NE(code, 0u) << "no system library mapped";
    const UniqueFd memory(::open(("/proc/" + std::to_string(peer.pid()) + "/mem").c_str(), O_RDWR | O_CLOEXEC));
    if (!memory) GTEST_SKIP() << "this system does not let the parent write its child's memory: " << std::strerror(errno);
    char byte = 0;
    ASSERT_EQ(::pread(memory.get(), &byte, 1, static_cast<off_t>(code)), 1);
    if (::pwrite(memory.get(), &byte, 1, static_cast<off_t>(code)) != 1)
        GTEST_SKIP() << "this system refuses writes to code through the memory file: " << std::strerror(errno);
    const auto result = checkPeer(peer, identity.trust, cache);
    EXPECT_EQ(result.error, CodeSigningError::peerForeignCode) << result.message;
    EXPECT_NE(result.message.find("changed code"), std::string::npos) << result.message;
}

// Code of the same user that shares the sealed program's descriptor table: a library loaded at
// start clones a child with CLONE_FILES, then makes its own code unexecutable, so that the peer
// check sees nothing of it while the child reaches every connection the program makes.

namespace {

const fs::path tableSharingPreload = TESSIVANE_TABLE_SHARING_PRELOAD;

/// The preload's child, which connects to a socket at `control` and says, when asked, how many
/// sockets appeared in the descriptor table it shares since it was made.
class TableSharingChild {
public:
    explicit TableSharingChild(const fs::path& control) : listener_(Testing::listenAt(control)) {}
    /// Its answer; -1 when it never connected or did not answer.
    int socketsSeen() {
        if (!connection_) {
            pollfd entry {listener_.get(), POLLIN, 0};
            if (::poll(&entry, 1, 20000) != 1) return -1;
            connection_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection_) return -1;
        }
        int sockets = -1;
        return std::sscanf(Testing::askPeer(connection_.get(), "scan").c_str(), "sockets %d", &sockets) == 1 ? sockets : -1;
    }

private:
    UniqueFd listener_, connection_;
};

/// A blocking connection to the listening socket at `path`; empty when refused.
UniqueFd connectedTo(const fs::path& path) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return UniqueFd();
    return fd;
}

/// Whether the maps of process `pid` show the preload's file at all, or executable.
struct PreloadShown {
    bool mapped = false, executable = false;
};
PreloadShown preloadShownIn(pid_t pid, const fs::path& preload = tableSharingPreload) {
    PreloadShown shown;
    for (const CodeRule::Line& line : MapsOf(pid).lines)
        if (pathOf(line) == preload.string()) {
            shown.mapped = true;
            shown.executable = shown.executable || line.executable;
        }
    return shown;
}

}  // namespace

TEST(TableSharing, APreloadedChildSharingTheDescriptorTableReachesNoConnectionOfASealedProgram) {
    // Both directions: the sealed program connects (as a main application does) or listens and
    // accepts (as the companion does). The check trusts it either way, since nothing of the
    // preload is left to see; what keeps the child out is the program's first step. Without
    // that step the child sees the connection, which shows the fixture is the attack.
    struct Case {
        const char* name;
        const char* hide;
        bool asAnyProgram;
    } cases[] = {
        {"the loader's variables left in place", "", false},
        {"the loader's variables removed from the environment", "environment", false},
        {"no mapping of the preload's file left at all", "environment,anonymous", false},
        {"a program without the first step", "environment", true},
    };
    TempDir dir;
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path sealed = makeSealedSleeper(dir / "a", identity);
    const fs::path program = sealed / "Contents/MacOS/Tessivane Sensors";
    const auto requirement = SigningRequirement::compile(companionRequirement).value();
    int n = 0;
    for (const Case& c : cases) {
        const std::vector<std::string> environment{"LD_PRELOAD=" + tableSharingPreload.string(),
                                                   "TESSIVANE_SPY_HIDE=" + std::string(c.hide),
                                                   "TESSIVANE_SPY_CONTROL=" + (dir / ("c" + std::to_string(n))).string()};
        const auto expectReached = [&](TableSharingChild& child, pid_t pid) {
            const int seen = child.socketsSeen();
            if (c.asAnyProgram) {
                EXPECT_GE(seen, 1) << "the fixture no longer shares the table";
            } else {
                EXPECT_EQ(seen, 0);
            }
            const PreloadShown shown = preloadShownIn(pid);
            EXPECT_FALSE(shown.executable);
            if (std::string(c.hide).find("anonymous") != std::string::npos) {
                EXPECT_FALSE(shown.mapped);
            }
        };
        {
            SCOPED_TRACE(std::string(c.name) + ", connecting");
            TableSharingChild child(dir / ("c" + std::to_string(n)));
            PeerProcess peer(dir / ("s" + std::to_string(n)), program, ::geteuid(), environment, false, c.asAnyProgram);
            ASSERT_GE(peer.connection(), 0);
            const auto result = checkPeer(peer, identity.trust, cache);
            EXPECT_TRUE(result) << result.message;
            expectReached(child, peer.pid());
        }
        ++n;
        {
            SCOPED_TRACE(std::string(c.name) + ", accepting");
            TableSharingChild child(dir / ("c" + std::to_string(n)));
            std::vector<std::string> listening = environment;
            listening.back() = "TESSIVANE_SPY_CONTROL=" + (dir / ("c" + std::to_string(n))).string();
            Testing::LentSocket server({program, Testing::LentSocket::Mode::listen, dir / ("s" + std::to_string(n)),
                                        std::nullopt, listening, c.asAnyProgram});
            const UniqueFd client = connectedTo(dir / ("s" + std::to_string(n)));
            ASSERT_TRUE(client);
            PeerIdentity recorded;
            const auto result = CodeCheck::checkServerRecording(client.get(), requirement, identity.trust, cache, 10, recorded);
            EXPECT_TRUE(result) << result.message;
            expectReached(child, server.pid());
        }
        ++n;
    }
}

TEST(TableSharing, APreloadThatHidesItselfAndWaitsInFrontOfACallIsGoneBeforeTheCall) {
    // The preload removes its variable from the environment (and may leave no mapping of its
    // file, its code running on from anonymous memory) and waits in front of a call: the step's
    // own unshare, or the listen or connect the program makes after it, which then reaches the
    // table through a child of its own. The sealed program's first look at its own code finds it
    // before anything is called, and the program starts again without it; a program without the
    // step is reached through each call, which shows the fixture is the attack.
    const fs::path preload = TESSIVANE_INTERPOSING_PRELOAD;
    struct Case {
        const char* hook;
        const char* hide;
        LentSocket::Mode mode;
        bool asAnyProgram;
    } cases[] = {
        {"unshare", "environment", LentSocket::Mode::listen, false},
        {"unshare", "environment,anonymous", LentSocket::Mode::connect, false},
        {"listen", "environment", LentSocket::Mode::listen, false},
        {"listen", "environment,anonymous", LentSocket::Mode::listen, false},
        {"connect", "environment", LentSocket::Mode::connect, false},
        {"connect", "environment,anonymous", LentSocket::Mode::connect, false},
        {"listen", "environment", LentSocket::Mode::listen, true},
        {"connect", "environment,anonymous", LentSocket::Mode::connect, true},
    };
    TempDir dir;
    const SigningIdentity identity;
    VerifiedBundleCache cache;
    const fs::path program = makeSealedSleeper(dir / "a", identity) / "Contents/MacOS/Tessivane Sensors";
    const auto requirement = SigningRequirement::compile(companionRequirement).value();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hook) + ", " + c.hide + (c.asAnyProgram ? ", without the step" : ""));
        const fs::path control = dir / ("c" + std::to_string(n)), socket = dir / ("s" + std::to_string(n));
        ++n;
        const UniqueFd spy = Testing::listenAt(control);
        ASSERT_TRUE(spy);
        Testing::LentSocket peer({program, c.mode, socket, std::nullopt,
                                  {"LD_PRELOAD=" + preload.string(), "TESSIVANE_SPY_HOOK=" + std::string(c.hook),
                                   "TESSIVANE_SPY_HIDE=" + std::string(c.hide),
                                   "TESSIVANE_SPY_CONTROL=" + control.string()},
                                  c.asAnyProgram});
        // The program is ready once its call has returned: a hooked call has connected by then.
        pollfd entry {spy.get(), POLLIN, 0};
        const bool reached = ::poll(&entry, 1, 0) == 1;
        if (c.asAnyProgram) {
            ASSERT_TRUE(reached) << "the fixture no longer stands in front of the call";
            const UniqueFd connection(::accept4(spy.get(), nullptr, nullptr, SOCK_CLOEXEC));
            int sockets = -1;
            ASSERT_EQ(std::sscanf(Testing::askPeer(connection.get(), "scan").c_str(), "sockets %d", &sockets), 1);
            EXPECT_GE(sockets, 1) << "the child reaches the program's sockets";
            continue;
        }
        EXPECT_FALSE(reached) << "the preload's hook ran";
        EXPECT_FALSE(preloadShownIn(peer.pid(), preload).mapped);
        if (c.mode == LentSocket::Mode::connect) {
            const auto result = CodeCheck::checkPeer(peer.fd(), requirement, identity.trust, cache);
            EXPECT_TRUE(result) << result.message;
        } else {
            const UniqueFd client = connectedTo(socket);
            ASSERT_TRUE(client);
            PeerIdentity recorded;
            const auto result = CodeCheck::checkServerRecording(client.get(), requirement, identity.trust, cache, 10,
                                                                recorded);
            EXPECT_TRUE(result) << result.message;
        }
    }
}
