// One whole update from a shell's point of view: the update tool run as a child process against a
// loopback web server (python3's http.server) serving a manifest and a zip made with bsdtar, in a
// private home holding a sealed 1.0 in its applications folder.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/platform/process/RunningApplication.h"
#include "support/CodeSigningFixture.h"
#include "support/TestSupport.h"

extern char** environ;

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Testing;

#if defined(__x86_64__)
// serve() writes this as the manifest's only architecture, so the manifest names the machine
// running the test; other machines get "unknown".
constexpr const char* architecture = "x86_64";
#elif defined(__aarch64__)
constexpr const char* architecture = "arm64";
#else
constexpr const char* architecture = "unknown";
#endif

// One identity for every test in the process, built on first use; initialising a function-local
// static is thread-safe.
const SigningIdentity& identity() {
    static const SigningIdentity shared;
    return shared;
}

// Lowercase hex of the SHA-256 of bytes, high nibble first: 32 digest bytes become 64 characters,
// and a byte 0x3f becomes "3f".
std::string hexDigest(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    std::string hex;
    for (const unsigned char byte : digest) {
        static constexpr char digits[] = "0123456789abcdef";
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

// Runs the child under a deadline of limit from now, 120 s by default.
ChildProcess::Result runToEnd(ChildProcess& child, std::chrono::seconds limit = 120s) {
    ChildProcess::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + limit;
    return child.run(limits);
}

/// A sealed companion bundle of `version` whose executable is the stand-in application.
fs::path makeRelease(const fs::path& folder, const std::string& version, const std::string& build) {
    // Writes the bundle with its Info.plist and the build's test application as executable, adds
    // Resources/version holding version and a newline, then seals it; the version file comes
    // before seal() so the sealed bundle already includes it.
    const fs::path bundle = folder / "Tessivane Sensors.app";
    makeBundle(bundle,
               infoPlist({{"CFBundleIdentifier", std::string("com.zarvik.orvanta.sensors")},
                          {"CFBundleExecutable", std::string("Tessivane Sensors")},
                          {"CFBundleShortVersionString", version},
                          {"CFBundleVersion", build},
                          {"LSMinimumSystemVersion", std::string("1.0")},
                          {"LSUIElement", true}}),
               "Tessivane Sensors", fs::path(TESSIVANE_BINARY_DIR) / "tessivane-test-application");
    writeFile(bundle / "Contents/Resources/version", version + "\n");
    identity().seal(bundle, "com.zarvik.orvanta.sensors");
    return bundle;
}

// The version file's text with its newline ("1.0\n"), or "none" when the bundle or the file is
// absent.
std::string versionOf(const fs::path& bundle) {
    std::error_code error;
    return fs::exists(bundle / "Contents/Resources/version", error) ? readFile(bundle / "Contents/Resources/version")
                                                                    : "none";
}

// Fixture giving each test its own home, server and helpers; applications, served and source are
// initialised from home, so home must stay declared before them.
class UpdateTool : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(applications);
        fs::create_directories(served);
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms(0700));
        // runTool passes this file to the tool through TESSIVANE_TRUST_STORE.
        writeFile(home / "trust-store.json", identity().trust.encode());
        fs::permissions(home / "trust-store.json", fs::perms(0600));
        // installed is the path every test later reads back to see which version is in place.
        installed = makeRelease(applications, "1.0", "10");

        // The port may be held for a while by a server of another test run on this machine: start
        // ours until it is the one answering (it serves a token file nobody else has).
        const std::string token = "probe-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
        writeFile(served / token, token);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        // Each attempt starts a server and polls it up to 200 times, 10 ms apart; an attempt that
        // exits early or never serves the token is dropped, and the next starts 200 ms later, for
        // up to 120 s in all.
        while (std::chrono::steady_clock::now() < deadline) {
            ChildProcess::Options options;
            options.program = "/usr/bin/python3";
            options.arguments = {"python3", "-m", "http.server", "20081", "--bind", "127.0.0.1", "--directory",
                                 served.string()};
            // Captured because requests() reads the server's request log from its standard error.
            options.standardError = ChildProcess::Stream::capture;
            server.emplace(ChildProcess::spawn(options));
            for (int i = 0; i < 200 && !server->tryWait(); ++i) {
                if (answers(token)) {
                    // The token file is removed so tests find only their own files in served.
                    fs::remove(served / token);
                    requests();  // the probe is not one of the test's requests
                    // Clearing right after requests() drops the probe's logged GET, so tests count
                    // only their own requests.
                    serverLog.clear();
                    return;
                }
                std::this_thread::sleep_for(10ms);
            }
            // Drops this attempt before the next one tries the same port.
            server.reset();
            std::this_thread::sleep_for(200ms);
        }
        // Reached only when no attempt served the token within 120 s.
        FAIL() << "the loopback server did not start";
    }

    void TearDown() override {
        // Sends SIGKILL to every companion whose bundle path starts with the home's path,
        // including copies the update relaunched, which this process never spawned.
        for (const auto& copy : RunningApplication::runningApplications("com.zarvik.orvanta.sensors"))
            if (copy.bundleURL().string().rfind(home.path().string(), 0) == 0) ::kill(copy.processIdentifier(), SIGKILL);
    }

    /// Serves a release of 1.1 made from `source` (its members `members`, bsdtar options `extra`),
    /// with a manifest naming `digest` (the archive's own when empty).
    void serve(const fs::path& source, const std::vector<std::string>& members,
               const std::vector<std::string>& extra = {}, const std::string& digest = "") {
        ChildProcess::Options options;
        options.program = "/usr/bin/bsdtar";
        // The archive name never changes, so each call overwrites the archive of the previous
        // case.
        options.arguments = {"bsdtar", "--format", "zip", "-c", "-f", (served / "Tessivane-Sensors-1.1-11.zip").string(),
                             "-C", source.string()};
        // extra goes before the members so that bsdtar's -s rename rules apply to them, and so a
        // later "--format ustar" makes the archive a tar.
        options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
        options.arguments.insert(options.arguments.end(), members.begin(), members.end());
        ChildProcess zip = ChildProcess::spawn(options);
        ASSERT_TRUE(runToEnd(zip).succeeded());
        // Read back for the digest and the byte count the manifest states.
        const std::string archive = readFile(served / "Tessivane-Sensors-1.1-11.zip");
        // The manifest always claims 1.1 build 11, this machine's architecture and a minimum
        // system of 1.0; only the digest can be made wrong, by passing a non-empty one.
        writeFile(served / "tessivane-sensors.json",
                  R"({"schemaVersion":1,"bundleIdentifier":"com.zarvik.orvanta.sensors","teamIdentifier":"Q7M2VX9KLT",)"
                  R"("version":"1.1","build":"11","minimumMacOS":"1.0","architectures":[")" +
                      std::string(architecture) +
                      R"("],"signing":"Developer ID Application","notarized":true,"stapled":true,)"
                      R"("gatekeeperAccepted":true,"archive":"Tessivane-Sensors-1.1-11.zip","sha256":")" +
                      (digest.empty() ? hexDigest(archive) : digest) +
                      R"(","bytes":)" + std::to_string(archive.size()) + "}");
    }

    /// Runs `tessivane-update check --downloads <server>` (and `extra`) in the private home, with
    /// at most `descriptorLimit` descriptors (RLIMIT_NOFILE, set by prlimit) when given, and files
    /// of at most `fileBytes` (RLIMIT_FSIZE, a multiple of 512, set by the shell, which ignores
    /// SIGXFSZ so that a write beyond it fails as on a full disk) when given.
    ChildProcess::Result runTool(const std::vector<std::string>& extra = {}, std::optional<int> descriptorLimit = {},
                                 std::optional<int> fileBytes = {}) {
        // Copies the test's environment without HOME or any XDG_ or TESSIVANE_ variable, then adds
        // the home's own values, so none of the user's settings reach the tool.
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable) {
            const std::string text = *variable;
            // A variable without '=' takes its whole text as the name, since find returns npos.
            const std::string name = text.substr(0, text.find('='));
            if (name != "HOME" && name.rfind("XDG_", 0) != 0 && name.rfind("TESSIVANE_", 0) != 0)
                environment.push_back(text);
        }
        // XDG_CACHE_HOME takes the fixture's cache when a test set one, and home/cache otherwise.
        for (const auto& [name, value] :
             std::vector<std::pair<std::string, fs::path>>{{"HOME", home.path()},
                                                           {"XDG_CACHE_HOME", home / "cache"},
                                                           {"XDG_DATA_HOME", home / "data"},
                                                           {"XDG_CONFIG_HOME", home / "config"},
                                                           {"XDG_RUNTIME_DIR", runtime()},
                                                           {"TESSIVANE_APPLICATIONS_DIR", applications},
                                                           {"TMPDIR", home / "tmp"},
                                                           {"TESSIVANE_TRUST_STORE", home / "trust-store.json"}})
            environment.push_back(name + "=" + (name == "XDG_CACHE_HOME" && cache ? *cache : value).string());
        ChildProcess::Options options;
        options.program = (fs::path(TESSIVANE_BINARY_DIR) / "tessivane-update").string();
        options.arguments = {"tessivane-update", "check", "--downloads", "http://127.0.0.1:20081/"};
        options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
        // prlimit runs first and execs the tool: argv[0] is replaced by the tool's full path,
        // prlimit's own arguments go in front, and the program becomes prlimit.
        if (descriptorLimit) {
            options.arguments.front() = options.program;
            options.arguments.insert(options.arguments.begin(),
                                     {"prlimit", "--nofile=" + std::to_string(*descriptorLimit), "--"});
            options.program = prlimit;
        }
        // Applied after prlimit, so with both limits the shell wraps prlimit. With "sh -c script
        // arg0 ...", the former program becomes $0 and the rest $@. ulimit -f counts 512-byte
        // blocks, so 4096 bytes become 8, and SIGXFSZ stays ignored across exec.
        if (fileBytes) {
            options.arguments.front() = options.program;
            options.arguments.insert(options.arguments.begin(),
                                     {"sh", "-c",
                                      "trap '' XFSZ && ulimit -f " + std::to_string(*fileBytes / 512) +
                                          " && exec \"$0\" \"$@\""});
            options.program = "/bin/sh";
        }
        // TMPDIR points at home/tmp, which has to exist before the tool starts.
        fs::create_directories(home / "tmp");
        options.environment = environment;
        options.standardOutput = ChildProcess::Stream::capture;
        options.standardError = ChildProcess::Stream::capture;
        ChildProcess tool = ChildProcess::spawn(options);
        ChildProcess::Result result = runToEnd(tool);
        // Standard error holds the tool's own lines only: the reason, when there is one, and the
        // verdict last.
        std::string errors;
        char buffer[4096];
        // Drains standard error until end of file or a read error.
        for (ssize_t got; (got = ::read(tool.errorFd(), buffer, sizeof buffer)) > 0;)
            errors.append(buffer, static_cast<std::size_t>(got));
        lastErrors = errors;
        // For "a\nb\n": the last newline goes, lastBreak is the one after a, lastError becomes "b"
        // and before "a"; reasonLine is the last line of before, here "a".
        if (!errors.empty() && errors.back() == '\n') errors.pop_back();
        const std::size_t lastBreak = errors.rfind('\n');
        lastError = errors.substr(lastBreak == std::string::npos ? 0 : lastBreak + 1);
        const std::string before = lastBreak == std::string::npos ? "" : errors.substr(0, lastBreak);
        const std::string reasonLine = before.substr(before.rfind('\n') == std::string::npos ? 0 : before.rfind('\n') + 1);
        const std::string prefix = "tessivane-update: reason: ";
        // Empty unless the line before the verdict starts with the reason prefix; a single-line
        // output leaves before empty and so gives no reason.
        lastReason = reasonLine.rfind(prefix, 0) == 0 ? reasonLine.substr(prefix.size()) : "";
        return result;
    }

    // Also checked with access() before the descriptor test runs.
    static constexpr const char* prlimit = "/usr/bin/prlimit";

    /// The last line the latest run wrote to standard error, and the reason line before it.
    std::string lastError;
    std::string lastReason;
    /// All that the latest run wrote to standard error.
    std::string lastErrors;
    /// XDG_CACHE_HOME of the runs, when not the home's "cache".
    std::optional<fs::path> cache;

    // The folder that SetUp makes 0700 and runTool passes as XDG_RUNTIME_DIR.
    fs::path runtime() const { return home / "run"; }

    /// Whether the server on the port serves `token` as the file of that name.
    static bool answers(const std::string& token) {
        const UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(20081);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A refused connection means nothing listens on the port yet.
        if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        // A bare HTTP/1.0 GET, so the server closes the connection after replying and the read
        // loop ends.
        const std::string request = "GET /" + token + " HTTP/1.0\r\n\r\n";
        if (::send(probe.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        // Bounds each recv to 2 s should the server leave the connection open.
        timeval timeout{2, 0};
        ::setsockopt(probe.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::string reply;
        char buffer[1024];
        for (ssize_t n; (n = ::recv(probe.get(), buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
        // True only for a 200 reply that contains the token, which is both the file's name and its
        // content, so another server on the port would fail it.
        return reply.find(" 200 ") != std::string::npos && reply.find(token) != std::string::npos;
    }

    /// The requests the server has logged so far ("GET /tessivane-sensors.json", ...).
    std::vector<std::string> requests() {
        char buffer[4096];
        // Appends what is readable from the server's standard error to serverLog, so each call
        // sees every request since SetUp last cleared the log.
        for (ssize_t n; (n = ::read(server->errorFd(), buffer, sizeof buffer)) > 0;) serverLog.append(buffer, n);
        std::vector<std::string> found;
        // Each quoted request line in the log starts at "\"GET "; the substring runs to just
        // before " HTTP/", giving e.g. "GET /tessivane-sensors.json".
        for (std::size_t at = serverLog.find("\"GET "); at != std::string::npos; at = serverLog.find("\"GET ", at + 1))
            found.push_back(serverLog.substr(at + 1, serverLog.find(" HTTP/", at) - at - 1));
        return found;
    }

    /// Nothing was written outside the staging folder (which was recycled) and the Trash.
    void expectNothingOutsideStaging() {
        // Any other name at the top of the home fails the check.
        const std::vector<std::string> allowed{"Applications", "cache", "data", "run", "served", "source",
                                               "tmp", "trust-store.json", ".com.zarvik.orvanta.sensors.staging"};
        for (const auto& name : entriesOf(home.path()))
            EXPECT_NE(std::find(allowed.begin(), allowed.end(), name), allowed.end()) << name;
        EXPECT_EQ(entriesOf(applications), std::vector<std::string>{"Tessivane Sensors.app"});
        for (const auto& name : entriesOf(home / "cache")) EXPECT_EQ(name, "com.zarvik.orvanta.sensors");
        EXPECT_TRUE(entriesOf(home / "cache" / "com.zarvik.orvanta.sensors").empty()) << "staging was recycled";
        EXPECT_TRUE(entriesOf(home / ".com.zarvik.orvanta.sensors.staging").empty()) << "staging was recycled";
        // The climbing-out case renames an entry to ../../../../x; no file of that name may appear
        // in the home.
        EXPECT_FALSE(fs::exists(home / "x"));
    }

    // Declared before the paths below, which are initialised from it in declaration order.
    TempDir home;
    fs::path applications = home / "Applications";
    fs::path served = home / "served";
    fs::path source = home / "source";
    fs::path installed;
    // Optional so that SetUp can replace a failed attempt; requests() dereferences it, so it may
    // be used only after SetUp succeeded.
    std::optional<ChildProcess> server;
    // Server standard error gathered so far by requests().
    std::string serverLog;
};

TEST_F(UpdateTool, InstallsTheNewerReleaseRecyclesStagingAndThenFindsNothingNewer) {
    makeRelease(source, "1.1", "11");
    serve(source, {"Tessivane Sensors.app"});

    // The first check finds 1.1 newer than 1.0 and installs it.
    ChildProcess::Result result = runTool();
    EXPECT_TRUE(result.succeeded()) << result.output;
    EXPECT_EQ(result.output, "installed\n");
    EXPECT_EQ(versionOf(installed), "1.1\n");
    const auto trashed = entriesOf(home / "data" / "Trash" / "files");
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(trashed[0].rfind("Tessivane-Sensors-", 0), 0u);
    EXPECT_EQ(versionOf(home / "data/Trash/files" / trashed[0] / "unpacked/Tessivane Sensors.app"), "1.0\n")
        << "the previous copy went to the Trash with the staging folder";
    EXPECT_TRUE(fs::exists(home / "data/Trash/info" / (trashed[0] + ".trashinfo")));
    EXPECT_TRUE(entriesOf(home / "cache" / "com.zarvik.orvanta.sensors").empty());
    // Exactly two requests, in order: the manifest, then the archive it names.
    EXPECT_EQ(requests(), (std::vector<std::string>{"GET /tessivane-sensors.json", "GET /Tessivane-Sensors-1.1-11.zip"}));

    result = runTool();
    EXPECT_TRUE(result.succeeded()) << result.output;
    EXPECT_EQ(result.output, "not installed\n");
    // requests() keeps the whole log, so the second run's single request makes three.
    EXPECT_EQ(requests().size(), 3u);
    EXPECT_EQ(requests().back(), "GET /tessivane-sensors.json") << "only the manifest was fetched";
}

TEST_F(UpdateTool, ADryRunVerifiesTheReleaseInstallsNothingAndLeavesNothingBehind) {
    makeRelease(source, "1.1", "11");
    serve(source, {"Tessivane Sensors.app"});
    // Even with --dry-run, standard output says "not installed"; the verdict line on standard
    // error says what would have been installed.
    const ChildProcess::Result result = runTool({"--dry-run"});
    EXPECT_TRUE(result.succeeded()) << lastError;
    EXPECT_EQ(result.output, "not installed\n");
    EXPECT_EQ(lastError.rfind("dry run: would install ", 0), 0u) << lastError;
    EXPECT_EQ(versionOf(installed), "1.0\n");
    // Its staging went nowhere but away: no Trash, no staging folder, nothing in TMPDIR.
    EXPECT_FALSE(fs::exists(home / "data" / "Trash"));
    EXPECT_TRUE(entriesOf(home / "tmp").empty());
    // The dry run leaves the home as a refused release would.
    expectNothingOutsideStaging();
}

TEST_F(UpdateTool, ACacheOnAnotherFileSystemStagesBesideTheApplicationsFolderAndLeavesNothingBehind) {
    std::string pattern = "/dev/shm/tessivane-cache.XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so pattern holds the created path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
    cache = pattern;
    // Removes the cache folder when the test ends, however it ends.
    struct Removal {
        fs::path path;
        ~Removal() { fs::remove_all(path); }
    } removal{*cache};
    // Equal st_dev values mean both folders share a file system, and the case then skips because
    // it would test nothing.
    struct stat cacheInfo {}, homeInfo {};
    ASSERT_EQ(::stat(cache->c_str(), &cacheInfo), 0);
    ASSERT_EQ(::stat(home.path().c_str(), &homeInfo), 0);
    if (cacheInfo.st_dev == homeInfo.st_dev) GTEST_SKIP() << "/dev/shm is on the home's file system here";

    makeRelease(source, "1.1", "11");
    serve(source, {"Tessivane Sensors.app"});
    ChildProcess::Result result = runTool();
    EXPECT_EQ(result.output, "installed\n") << lastError;
    EXPECT_EQ(versionOf(installed), "1.1\n");
    result = runTool();
    EXPECT_EQ(result.output, "not installed\n") << lastError;

    // The archive must have been staged beside the applications folder, not in the cache.
    EXPECT_TRUE(entriesOf(*cache).empty()) << "nothing was staged in the cache on another file system";
    const auto trashed = entriesOf(home / "data" / "Trash" / "files");
    ASSERT_EQ(trashed.size(), 1u);
    EXPECT_EQ(versionOf(home / "data/Trash/files" / trashed[0] / "unpacked/Tessivane Sensors.app"), "1.0\n");
    expectNothingOutsideStaging();
}

TEST_F(UpdateTool, FilesOfAnotherOwnerInTheArchiveBelongToTheUserOnceInstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the archived files another owner";
    const fs::path bundle = makeRelease(source, "1.1", "11");
    // Gives the bundle folder, and below every entry in it, uid and gid 65534; lchown changes
    // symbolic links themselves rather than their targets.
    ASSERT_EQ(::lchown(bundle.c_str(), 65534, 65534), 0);
    for (const auto& entry : fs::recursive_directory_iterator(bundle))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    serve(source, {"Tessivane Sensors.app"});

    const ChildProcess::Result result = runTool();
    EXPECT_EQ(result.output, "installed\n");
    std::size_t checked = 0;
    // Every entry of the installed bundle must belong to the effective user who ran the tool.
    for (const auto& entry : fs::recursive_directory_iterator(installed)) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid()) << entry.path();
        ++checked;
    }
    // More than five entries checked keeps an empty or missing bundle from passing without any
    // check.
    EXPECT_GT(checked, 5u);
}

TEST_F(UpdateTool, RefusedReleasesEndWithTheErrorNamedAndTheOldCopyInstalled) {
    makeRelease(source, "1.1", "11");
    // Extra files placed beside the bundle in source; a case puts one in its archive only by
    // naming it, and its -s rule renames it into place.
    writeFile(source / "x", "escaped");
    fs::create_symlink("/etc/passwd", source / "link");
    writeFile(source / "setuid", "#!/bin/sh\n");
    // 04755 sets the set-user-ID bit.
    fs::permissions(source / "setuid", fs::perms(04755));
    // A tar archive whose first member's name begins like a zip archive's first header.
    const std::string zipMagic = std::string("PK\x03\x04", 4) + "posing";
    // Listed first by that case, so the tar archive begins with the zip header bytes.
    writeFile(source / zipMagic, "tar");
    struct Case {
        const char* why;
        std::vector<std::string> members;
        std::vector<std::string> extra;
        std::string digest;
        std::string error;
        std::string reason;
        bool lockApplications = false;
    };
    const std::string app = "Tessivane Sensors.app";
    // 64 'a' characters make a well-formed SHA-256 that is not the archive's; every other case
    // keeps the real digest.
    const Case cases[] = {
        {"wrong digest", {app}, {}, std::string(64, 'a'), "refused: untrusted", "the archive's SHA-256 is not the manifest's"},
        {"a name climbing out", {app, "x"}, {"-s", ",^x$,../../../../x,"}, "", "refused: install",
         "a \".\" or \"..\" name component: ../../../../x"},
        {"a symbolic link", {app, "link"}, {"-s", ",^link$,Tessivane Sensors.app/Contents/link,"}, "", "refused: install",
         "an entry that is neither a file nor a folder: Tessivane Sensors.app/Contents/link -> /etc/passwd"},
        {"a set-user-ID file", {app, "setuid"}, {"-s", ",^setuid$,Tessivane Sensors.app/Contents/setuid,"}, "",
         "refused: install", "a set-user-ID or set-group-ID entry: Tessivane Sensors.app/Contents/setuid"},
        {"a tar posing as a zip", {zipMagic, app}, {"--format", "ustar"}, "", "refused: install",
         "not a zip archive: POSIX ustar format"},
        {"a locked applications folder", {app}, {}, "", "refused: install",
         "another installation holds the applications folder's lock", true},
    };
    // Each case serves afresh, overwriting archive and manifest, and the 1.0 copy must survive
    // every case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        serve(source, c.members, c.extra, c.digest);
        std::optional<ChildProcess> locker;
        if (c.lockApplications) {
            ChildProcess::Options options;
            options.program = "/usr/bin/flock";
            // flock holds the lock on the applications folder while its command runs, and echo
            // runs only once the lock is taken; the sleep keeps the lock for 20 s.
            options.arguments = {"flock", applications.string(), "sh", "-c", "echo locked && exec sleep 20"};
            options.standardOutput = ChildProcess::Stream::capture;
            locker.emplace(ChildProcess::spawn(options));
            pollfd locked{locker->outputFd(), POLLIN, 0};  // it writes only once it holds the lock
            // Waits up to 20 s for that line before the tool runs.
            ASSERT_EQ(::poll(&locked, 1, 20000), 1);
        }
        const ChildProcess::Result result = runTool();
        // Frees the lock as soon as the tool has ended, so later cases find the folder unlocked.
        if (locker) locker->kill();
        EXPECT_EQ(result.ending, ChildProcess::Result::Ending::exited);
        EXPECT_EQ(WEXITSTATUS(result.status), 1);
        EXPECT_EQ(result.output, "");
        EXPECT_EQ(lastError, "tessivane-update: update check failed: " + c.error);
        EXPECT_EQ(lastReason, c.reason);
        // Nothing else: the update road's own log lines went to the system log only.
        EXPECT_EQ(lastErrors, "tessivane-update: reason: " + c.reason + "\n" + lastError + "\n");
        EXPECT_EQ(versionOf(installed), "1.0\n");
        expectNothingOutsideStaging();
    }
}

TEST_F(UpdateTool, ACacheThatCannotTakeTheArchiveEndsWithTheToolsOneLine) {
    makeRelease(source, "1.1", "11");
    serve(source, {"Tessivane Sensors.app"});
    struct Case {
        const char* why;
        std::optional<int> fileBytes;
        std::string cause;
    };
    // 4096 bytes is 8 blocks for ulimit -f, and the archive write fails with "File too large".
    std::vector<Case> cases = {{"a full cache", 4096, "File too large"}};
    // Root writes into a folder without write permission all the same.
    if (::geteuid() != 0) cases.push_back({"an unwritable cache", std::nullopt, "Permission denied"});
    const fs::path place = home / "cache" / "com.zarvik.orvanta.sensors";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        fs::create_directories(place);
        // 0500 takes away write permission for the unwritable case, while the full-cache case
        // keeps 0700.
        fs::permissions(place, fs::perms(c.fileBytes ? 0700 : 0500));
        const ChildProcess::Result result = runTool({}, std::nullopt, c.fileBytes);
        // Restored right after the run so later cases and the removal of the temporary home can
        // write and delete there.
        fs::permissions(place, fs::perms(0700));
        EXPECT_EQ(result.ending, ChildProcess::Result::Ending::exited);
        EXPECT_EQ(WEXITSTATUS(result.status), 1);
        EXPECT_EQ(result.output, "");
        // One line, in the tool's words, naming the cause; the update road's log line (its step
        // and the error's debug form) went to the system log only.
        EXPECT_EQ(lastErrors, lastError + "\n");
        EXPECT_EQ(lastError.rfind("tessivane-update: update check failed: ", 0), 0u) << lastErrors;
        EXPECT_NE(lastError.find(c.cause), std::string::npos) << lastErrors;
        EXPECT_EQ(versionOf(installed), "1.0\n");
    }
}

TEST_F(UpdateTool, ARunningCopyIsStoppedAskedForOnDemandAndRelaunchedFromTheNewCopy) {
    makeRelease(source, "1.1", "11");
    serve(source, {"Tessivane Sensors.app"});
    ChildProcess::Options options;
    options.program = (installed / "Contents/MacOS/Tessivane Sensors").string();
    options.arguments = {options.program, "--manual-diagnostics"};
    ChildProcess running = ChildProcess::spawn(options);
    // Waits up to 5 s for the running copy to create the launches file that the check at the end
    // reads.
    for (int i = 0; i < 500 && !fs::exists(applications / "launches"); ++i) std::this_thread::sleep_for(10ms);
    // Wall-clock seconds since the epoch, to compare with the time written in the on-demand
    // request.
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    const ChildProcess::Result result = runTool();
    EXPECT_EQ(result.output, "installed\n");
    EXPECT_TRUE(running.tryWait().has_value()) << "the running copy was stopped";
    EXPECT_EQ(versionOf(installed), "1.1\n");
    const fs::path request = runtime() / "group-containers/Q7M2VX9KLT.com.zarvik.orvanta/sensors-on-demand-request";
    ASSERT_TRUE(fs::exists(request));
    const double requested = std::stod(readFile(request));
    // The request time must fall between one second before the run and 120 s after, the tool's run
    // limit.
    EXPECT_GE(requested, before - 1);
    EXPECT_LE(requested, before + 120);
    // Polls up to 10 s for the relaunched copy's line.
    for (int i = 0; i < 1000 && readFile(applications / "launches").find("1.1 --on-demand") == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    // One line per launch, version then arguments: the first run from 1.0, then the relaunch from
    // 1.1.
    EXPECT_EQ(readFile(applications / "launches"), "1.0 --manual-diagnostics\n1.1 --on-demand\n");
}

TEST_F(UpdateTool, WithoutFreeDescriptorsACheckEndsWithOneLineNamingTheCauseNeverAnAbort) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own checks take descriptors (they probe memory through a pipe) and report "
                    "false errors without them";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
    GTEST_SKIP() << "the sanitizers' own checks take descriptors (they probe memory through a pipe) and report "
                    "false errors without them";
#endif
#endif
    if (::access(prlimit, X_OK) != 0) GTEST_SKIP() << "no " << prlimit;
    makeRelease(source, "1.1", "11");
    serve(source, {"Tessivane Sensors.app"});
    // From one free descriptor up: every run fails with the cause named, until one installs. The
    // event loop, the connection, the staging and the bundle walks each run out on the way.
    bool installedOnce = false;
    // Limits rise from 4 to 40 by one per run and stop at the first that installs; a run ended by
    // a signal fails at once.
    for (int limit = 4; limit <= 40 && !installedOnce; ++limit) {
        SCOPED_TRACE("at most " + std::to_string(limit) + " descriptors");
        const ChildProcess::Result result = runTool({}, limit);
        ASSERT_EQ(result.ending, ChildProcess::Result::Ending::exited);
        // Shows the signal when a run was killed, for instance by an abort.
        ASSERT_TRUE(WIFEXITED(result.status)) << "ended by signal " << WTERMSIG(result.status) << ": " << lastError;
        if (WEXITSTATUS(result.status) == 0) {
            EXPECT_EQ(result.output, "installed\n");
            installedOnce = true;
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(result.status), 1);
        EXPECT_EQ(lastError.rfind("tessivane-update: update check failed: ", 0), 0u) << lastError;
        EXPECT_NE(lastError.find("Too many open files"), std::string::npos) << lastError;
        // A failure must not be reported as a connection, trust or ownership error.
        for (const char* wrongCause : {"Could not connect", "refused: untrusted", "not the user's own"})
            EXPECT_EQ(lastError.find(wrongCause), std::string::npos) << lastError;
        EXPECT_EQ(versionOf(installed), "1.0\n");
    }
    EXPECT_TRUE(installedOnce);
    EXPECT_EQ(versionOf(installed), "1.1\n");
    // The staging that the starved runs could not recycle goes with the next check that has
    // descriptors enough.
    EXPECT_EQ(runTool().output, "not installed\n") << lastError;
    // No staging left by the failed runs remains after that check.
    EXPECT_EQ(entriesOf(home / "cache" / "com.zarvik.orvanta.sensors"), std::vector<std::string>{});
}

}  // namespace
}  // namespace TessivaneSensors
