// The companion's command line and the server's set-up: exit statuses, the single-instance
// lock, the checks of the lock file, the container and the socket path, and stale sockets.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>

#include "ServerHarness.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"
#include "TessivaneSensors/wire/SensorTransport.h"

extern char** environ;

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using Testing::Child;
using Testing::ServerWorld;

nlohmann::json line(const std::optional<std::string>& text) {
    return text ? nlohmann::json::parse(*text) : nlohmann::json();
}

/// Makes a socket file at `path` as a server that has died would leave it.
void leaveSocketAt(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

TEST(CompanionCommandLine, AnythingButTheAcceptedFormsExitsTwoSilently) {
    ServerWorld world;
    const std::vector<std::vector<std::string>> refused = {
        {"--diagnostics", "--diagnostics"}, {"-h"}, {"--help"}, {"--temporary-settings"}, {"--DIAGNOSTICS"},
        {"--managed-server", "extra"}, {""}, {"diagnostics"}, {"--on-demand", "--on-demand-server"},
        {"--on-demand", "x"},
    };
    for (const auto& arguments : refused) {
        auto companion = world.startProduct(arguments);
        EXPECT_EQ(companion->wait(), 2) << testing::PrintToString(arguments);
        EXPECT_EQ(companion->readRest(1), "") << testing::PrintToString(arguments);
        EXPECT_EQ(companion->readError(1), "") << testing::PrintToString(arguments);
    }
    EXPECT_FALSE(fs::exists(world.runtime.path() / "group-containers"));  // nothing else ran
}

TEST(CompanionCommandLine, DiagnosticsOfTheBuiltProgramStartWithTheReadyLine) {
    ServerWorld world;
    auto companion = world.startProduct({"--manual-diagnostics"});
    const nlohmann::json ready = line(companion->readLine());
    EXPECT_EQ(ready, (nlohmann::json{{"endpoint", world.socketPath().string()}, {"ready", true}, {"uid", ::geteuid()}}));
    EXPECT_TRUE(fs::is_socket(world.socketPath()));
    EXPECT_EQ(fs::status(world.socketPath()).permissions(), fs::perms(0600));
}

TEST(ServerSetup, SecondInstanceStepsAsideWithStatusZero) {
    ServerWorld world;
    auto first = world.startServer("--manual-diagnostics");
    ASSERT_TRUE(first->readLine());

    auto diagnostic = world.startServer("--diagnostics");
    EXPECT_EQ(diagnostic->wait(), 0);
    EXPECT_EQ(diagnostic->readRest(1), "{\"exit\":\"alreadyRunning\"}\n");

    auto managed = world.startServer("--managed-server");
    EXPECT_EQ(managed->wait(), 0);
    EXPECT_EQ(managed->readRest(1), "");  // no ready line: the parent's wait fails

    EXPECT_TRUE(fs::is_socket(world.socketPath()));  // the first server's socket is untouched
}

TEST(ServerSetup, UnsafeRendezvousFilesFailWithStatusOneAndNoOutput) {
    struct Case {
        const char* name;
        std::function<void(const ServerWorld&)> prepare;
    };
    const std::vector<Case> cases = {
        {"lock file mode 0644",
         [](const ServerWorld& w) {
             Testing::writeFile(w.lockPath(), "");
             fs::permissions(w.lockPath(), fs::perms(0644));
         }},
        {"lock file not empty",
         [](const ServerWorld& w) {
             Testing::writeFile(w.lockPath(), "1234");
             fs::permissions(w.lockPath(), fs::perms(0600));
         }},
        {"lock file with a second link",
         [](const ServerWorld& w) {
             Testing::writeFile(w.lockPath(), "");
             fs::permissions(w.lockPath(), fs::perms(0600));
             fs::create_hard_link(w.lockPath(), w.container() / "other-name");
         }},
        {"symbolic link at the lock path",
         [](const ServerWorld& w) {
             Testing::writeFile(w.container() / "elsewhere", "");
             fs::permissions(w.container() / "elsewhere", fs::perms(0600));
             fs::create_symlink(w.container() / "elsewhere", w.lockPath());
         }},
        {"folder at the lock path", [](const ServerWorld& w) { fs::create_directory(w.lockPath()); }},
        {"regular file at the socket path", [](const ServerWorld& w) { Testing::writeFile(w.socketPath(), ""); }},
    };
    for (const Case& c : cases) {
        ServerWorld world;
        fs::create_directories(world.container());
        fs::permissions(world.container(), fs::perms(0700));
        c.prepare(world);
        auto server = world.startServer("--diagnostics");
        EXPECT_EQ(server->wait(), 1) << c.name;
        EXPECT_EQ(server->readRest(1), "") << c.name;
        EXPECT_FALSE(fs::is_socket(world.socketPath())) << c.name;
    }
}

TEST(ServerSetup, ContainerOpenToOthersIsMadePrivateAndServed) {
    ServerWorld world;
    fs::create_directories(world.container());
    fs::permissions(world.container(), fs::perms(0777));
    auto server = world.startServer("--diagnostics");
    EXPECT_EQ(line(server->readLine())["ready"], true);
    EXPECT_EQ(fs::status(world.container()).permissions(), fs::perms(0700));
}

TEST(ServerSetup, ASharedRuntimeFolderIsPassedOverAndTheClientFindsTheServerInTheStateFolder) {
    // A runtime folder anyone may write in, where (given root to make it) another user made
    // "group-containers" first: server and client both meet in the state folder of home instead.
    ServerWorld world;
    const Testing::TempDir shared;
    const Testing::TempDir home;
    fs::permissions(shared.path(), fs::perms(01777));
    if (::geteuid() == 0) {
        fs::create_directory(shared / "group-containers");
        ASSERT_EQ(::chown((shared / "group-containers").c_str(), 65534, 65534), 0);
    }
    const std::vector<std::pair<std::string, std::string>> place = {{"XDG_RUNTIME_DIR", shared.path().string()},
                                                                    {"HOME", home.path().string()}};
    auto variables = world.environment();
    variables.insert(variables.end(), place.begin(), place.end());
    variables.emplace_back("TESSIVANE_TEST_ROLE", "server");
    Child server(Child::Options{Testing::sealedCompanion().server, {"--manual-diagnostics"}, variables, std::nullopt});
    const fs::path socket =
        home / ".local/state/group-containers" / std::string(SensorTransport::group) / "sensors-v1.sock";
    EXPECT_EQ(line(server.readLine())["endpoint"], socket.string()) << server.readError(1);
    EXPECT_TRUE(Testing::succeeded(world.runClientChecked({"batteries"}, place)));
    EXPECT_FALSE(fs::exists(shared / "group-containers" / std::string(SensorTransport::group)));
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 128 + SIGTERM);
}

TEST(ServerSetup, SocketOfAnotherUserFailsWithStatusOne) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a file of another user";
    ServerWorld world;
    fs::create_directories(world.container());
    leaveSocketAt(world.socketPath());
    ASSERT_EQ(::chown(world.socketPath().c_str(), 65534, 65534), 0);
    auto server = world.startServer("--diagnostics");
    EXPECT_EQ(server->wait(), 1);
    EXPECT_EQ(server->readRest(1), "");
}

TEST(ServerSetup, SocketPathTooLongFailsBeforeTheLockFileIsMade) {
    ServerWorld world;
    // The container path plus "/sensors-v1.sock" must stay within 103 bytes.
    const fs::path deep = world.runtime.path() / std::string(60, 'd');
    fs::create_directories(deep);
    ::chmod(deep.c_str(), 0700);
    auto variables = world.environment();
    variables.emplace_back("XDG_RUNTIME_DIR", deep.string());
    variables.emplace_back("TESSIVANE_TEST_ROLE", "server");
    Child server(Child::Options{Testing::sealedCompanion().server, {"--diagnostics"}, variables, std::nullopt});
    EXPECT_EQ(server.wait(), 1);
    EXPECT_EQ(server.readRest(1), "");
    const fs::path container = deep / "group-containers" / std::string(SensorTransport::group);
    EXPECT_GT((container / "sensors-v1.sock").string().size(), 103u);
    EXPECT_FALSE(fs::exists(container / "sensors-v1.lock"));
}

TEST(ServerSetup, ATrustStoreItCannotUseIsNamedOnStandardErrorOnceItServes) {
    const Testing::TempDir stores;
    const fs::path missing = stores / "none.json", malformed = stores / "malformed.json", folder = stores / "folder";
    Testing::writeFile(malformed, "{\"anchors\":[\"00\"]}");
    ::chmod(malformed.c_str(), 0644);
    fs::create_directory(folder);
    // What else the server trusts: nothing in a development build, unless this machine has a
    // system store.
    const std::optional<TrustStore> system = TrustStore::loadSystem(TrustStore::systemPath());
    const std::string consequence = system && !system->empty() ? "; only clients sealed by its other keys are trusted"
                                                               : "; every client is refused";
    struct Case {
        fs::path store;
        std::string why;  // empty: a store it can use, and no line
    };
    const Case cases[] = {
        {missing, "No such file or directory"},
        {malformed, "malformed: a key is not 64 hex digits"},
        {folder, "not a regular file"},
        {Testing::sealedCompanion().trustStore, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.store.string());
        ServerWorld world;
        auto variables = world.environment();
        variables.emplace_back("TESSIVANE_TEST_ROLE", "server");
        variables.emplace_back("TESSIVANE_TRUST_STORE", c.store.string());
        Child server(Child::Options{Testing::sealedCompanion().server, {"--manual-diagnostics"}, variables, std::nullopt});
        EXPECT_EQ(line(server.readLine())["ready"], true);
        // The diagnostic lines stay as they are: a client it cannot trust is refused with its line.
        if (!c.why.empty()) {
            EXPECT_EQ(world.rawExchange(std::string(SensorTransport::extendedRequest)), "");
            EXPECT_EQ(line(server.readLine()), (nlohmann::json{{"sensorReadCount", 0}, {"trusted", false}}));
        }
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(), 128 + SIGTERM);
        EXPECT_EQ(server.readError(5), c.why.empty() ? "" : "Tessivane Sensors: cannot use the trust store " +
                                                                  c.store.string() + ": " + c.why + consequence + "\n");
    }
}

TEST(ServerSetup, AClientItCannotCheckForWantOfDescriptorsIsNamedOnStandardErrorOnce) {
    // Each client is refused with its line, and standard error says why, once: with ten
    // descriptors from the start (enough to set up and listen, not to check a client), and with
    // exactly one free while it serves, which the connection takes, so that the check's very
    // first open (the peer's stat) fails. The line names the soft limit, what the server may
    // have open, also when the hard one is higher.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(own.rlim_max, 10u);
    struct Case {
        std::optional<Testing::DescriptorLimit> atStart;  // absent: one free descriptor while it serves
        std::string name;
    };
    const Case cases[] = {
        {Testing::DescriptorLimit(10), "ulimit -n 10"},
        {Testing::DescriptorLimit(10, own.rlim_max), "ulimit -Sn 10, -Hn " + std::to_string(own.rlim_max)},
        {std::nullopt, "one free descriptor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServerWorld world;
        auto variables = world.environment();
        variables.emplace_back("TESSIVANE_TEST_ROLE", "server");
        Child server(
            Child::Options{Testing::sealedCompanion().server, {"--manual-diagnostics"}, variables, std::nullopt, c.atStart});
        EXPECT_EQ(line(server.readLine())["ready"], true);
        rlim_t limit = 10;
        if (!c.atStart) {
            // The ready line comes before the server's last step of set-up: one exchange first
            // (a client that asks nothing) has it serving when its descriptors are counted.
            EXPECT_EQ(world.rawExchange(""), "");
            EXPECT_EQ(line(server.readLine())["requestAccepted"], false);
            limit = static_cast<rlim_t>(Testing::lowestFreeDescriptor(server.pid()) + 1);
            Testing::setSoftDescriptorLimit(server.pid(), limit);
        }
        for (int client = 0; client < 2; ++client) {
            // Nothing is sent: the server refuses before it reads, and a request it never read
            // would make its close a reset the raw client fails on.
            EXPECT_EQ(world.rawExchange(""), "");
            EXPECT_EQ(line(server.readLine()), (nlohmann::json{{"sensorReadCount", 0}, {"trusted", false}}));
        }
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(), 128 + SIGTERM);
        EXPECT_EQ(server.readError(5), "Tessivane Sensors: a client could not be checked for want of descriptors: "
                                       "this program may have " + std::to_string(limit) +
                                           " open at once (ulimit -n), too few for the check; every client it "
                                           "cannot check is refused\n");
    }
}

TEST(ServerSetup, TheSealedServerRunsWithTheTestsEnvironment) {
    // A run with nettle's processor extensions masked (NETTLE_FAT_OVERRIDE) means something only
    // when the sealed programs the tests start get the variable too: every variable of this
    // process reaches them, but those the world sets and those a sealed program drops at its
    // start (the loader's).
    ServerWorld world;
    auto server = world.startServer("--manual-diagnostics");
    ASSERT_TRUE(server->readLine());
    const std::string entries = Testing::readFile("/proc/" + std::to_string(server->pid()) + "/environ");
    std::set<std::string> inherited;
    for (std::size_t start = 0, end; start < entries.size(); start = end + 1) {
        end = entries.find('\0', start);
        if (end == std::string::npos) end = entries.size();
        inherited.insert(entries.substr(start, end - start));
    }
    std::set<std::string> set;
    for (const auto& variable : world.environment()) set.insert(variable.first);
    for (char** entry = ::environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        if (set.count(name) || name.starts_with("LD_") || name == "GCONV_PATH") continue;
        EXPECT_TRUE(inherited.count(text)) << text;
    }
    if (const char* masked = std::getenv("NETTLE_FAT_OVERRIDE")) {
        EXPECT_TRUE(inherited.count(std::string("NETTLE_FAT_OVERRIDE=") + masked));
    }
}

TEST(ServerSetup, StaleSocketOfAKilledServerIsReplaced) {
    ServerWorld world;
    {
        auto killed = world.startServer("--manual-diagnostics");
        ASSERT_TRUE(killed->readLine());
        killed->signal(SIGKILL);
        killed->wait();
    }
    ASSERT_TRUE(fs::is_socket(world.socketPath()));  // left behind
    auto server = world.startServer("--diagnostics");
    EXPECT_EQ(line(server->readLine())["ready"], true);
    // The new socket answers: a trusted client is served.
    EXPECT_TRUE(Testing::succeeded(world.runClientChecked({"batteries"})));
}

}  // namespace
}  // namespace TessivaneSensors
