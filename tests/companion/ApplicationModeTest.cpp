// The companion application end to end: the sealed companion bundle of the build run with no
// argument or "--on-demand", with every folder it uses (home, runtime, configuration, data,
// applications) in a temporary folder, the example client of the build talking to its child;
// and both started with a standard stream closed.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "ServerHarness.h"
#include "support/PlantedModule.h"
#include "TessivaneSensors/platform/process/PidFd.h"
#include "TessivaneSensors/platform/process/ProcessStat.h"
#include "TessivaneSensors/platform/runtime/Clock.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Testing::Child;

const fs::path bundles = fs::path(TESSIVANE_BINARY_DIR) / "bundles";

/// A user's world for the application: every folder below one temporary home.
struct ApplicationWorld {
    Testing::TempDir home;

    ApplicationWorld() {
        for (const char* folder : {"run", "config/preferences", "data", "Applications"})
            fs::create_directories(home / folder);
        ::chmod((home / "run").c_str(), 0700);
        ::chmod((home / "config/preferences").c_str(), 0700);
    }

    fs::path container() const { return home / "run/group-containers" / std::string(SensorTransport::group); }
    fs::path socketPath() const { return container() / "sensors-v1.sock"; }
    fs::path preferences() const { return home / "config/preferences/com.zarvik.orvanta.sensors.plist"; }
    /// Whether the lock file is there and empty, as every end of a server leaves it.
    bool lockFileEmpty() const {
        std::error_code error;
        return fs::file_size(container() / "sensors-v1.lock", error) == 0 && !error;
    }

    std::vector<std::pair<std::string, std::string>> environment() const {
        return {{"HOME", home.path().string()},
                {"XDG_RUNTIME_DIR", (home / "run").string()},
                {"XDG_CONFIG_HOME", (home / "config").string()},
                {"XDG_DATA_HOME", (home / "data").string()},
                {"TESSIVANE_APPLICATIONS_DIR", (home / "Applications").string()},
                {"TESSIVANE_TRUST_STORE", (fs::path(TESSIVANE_BINARY_DIR) / "signing/trust-store.json").string()}};
    }

    /// The sealed companion with `arguments`, `extra` added to the environment, and without the
    /// standard descriptors `closed`.
    std::unique_ptr<Child> companion(const std::vector<std::string>& arguments,
                                     const std::vector<std::pair<std::string, std::string>>& extra = {},
                                     const std::vector<int>& closed = {}) const {
        std::vector<std::pair<std::string, std::string>> variables = environment();
        variables.insert(variables.end(), extra.begin(), extra.end());
        return std::make_unique<Child>(Child::Options{bundles / "Tessivane Sensors.app/Contents/MacOS/Tessivane Sensors",
                                                      arguments, variables, std::nullopt, std::nullopt, closed});
    }

    /// The sealed companion application, asked to run its server, as a program that can make
    /// no thread.
    std::unique_ptr<Child> companionWithoutThreads() const {
        Child::Options options{bundles / "Tessivane Sensors.app/Contents/MacOS/Tessivane Sensors", {}, environment(),
                               std::nullopt, std::nullopt};
        options.threadsRefused = true;
        return std::make_unique<Child>(options);
    }

    /// The sealed example client with `arguments`, without the standard descriptors `closed`.
    std::unique_ptr<Child> client(const std::vector<std::string>& arguments, const std::vector<int>& closed = {}) const {
        return std::make_unique<Child>(
            Child::Options{bundles / "Tessivane Sensors Client.app/Contents/MacOS/tessivane-sensors-client", arguments,
                           environment(), std::nullopt, std::nullopt, closed});
    }

    /// Asks the companion's socket for the accessory batteries through the example client. A
    /// loaded machine can make one exchange miss its deadline, so it is tried up to five times.
    bool clientServed() const {
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (attempt > 0) std::this_thread::sleep_for(500ms);
            const auto asked = client({"batteries"});
            const auto line = asked->readLine(60);
            if (asked->wait(60) == 0 && line && line->find("\"status\":\"connected\"") != std::string::npos) return true;
        }
        return false;
    }

    bool socketAppears() const {
        for (int i = 0; i < 2000 && !fs::exists(socketPath()); ++i) std::this_thread::sleep_for(10ms);
        return fs::exists(socketPath());
    }

    void storeFlag() const {
        Testing::writeFile(preferences(),
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
                           "1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n"
                           "<dict>\n\t<key>sensorsEnabled.v1</key>\n\t<true/>\n</dict>\n</plist>\n");
        ::chmod(preferences().c_str(), 0600);
    }

    void writeRequest(const std::string& text) const {
        fs::create_directories(container());
        ::chmod((home / "run/group-containers").c_str(), 0700);
        ::chmod(container().c_str(), 0700);
        Testing::writeFile(container() / std::string(SensorTransport::onDemandRequest), text);
    }
};

/// The one live child of `parent` (looking `attempts` times, 10 ms apart), with its command line.
std::optional<std::pair<pid_t, std::string>> serverChild(pid_t parent, int attempts = 1000) {
    for (int i = 0; i < attempts; ++i) {
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const auto stat = ProcessStat::read(std::stoi(name));
            if (!stat || stat->parentPid != parent || stat->exited()) continue;
            std::string commandLine;
            try {
                commandLine = Testing::readFile(entry.path() / "cmdline");
            } catch (...) {
                continue;
            }
            for (char& c : commandLine)
                if (c == '\0') c = ' ';
            return std::make_pair(stat->pid, commandLine);
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

bool endsWithin(PidFd& process, std::chrono::milliseconds time) { return process.waitForExit(time); }

// No thread to be had (a user at the limit of its processes): the application says why on
// standard error and ends with status 1, never by a signal of its own and never running on
// without its server.
TEST(CompanionApplication, WithoutThreadsItSaysWhyAndEnds) {
    ApplicationWorld world;
    world.storeFlag();
    auto application = world.companionWithoutThreads();
    EXPECT_EQ(application->wait(60), 1);
    EXPECT_EQ(application->readError(1),
              "Tessivane Sensors: the application cannot start: no thread could be made (this user, or the service it "
              "runs in, runs as many processes and threads as its limit allows: ulimit -u, or a pids limit); it ends\n");
    EXPECT_FALSE(fs::exists(world.socketPath()));
}

TEST(CompanionApplication, NothingWantedExitsAtOnceWithoutASocket) {
    ApplicationWorld world;
    auto companion = world.companion({});
    EXPECT_EQ(companion->wait(10), 0);
    EXPECT_EQ(companion->readRest(1), "");
    EXPECT_FALSE(fs::exists(world.socketPath()));
}

TEST(CompanionApplication, AFreshRequestIsHonouredOnceAndTheTransientChildEndsTheApplication) {
    ApplicationWorld world;
    world.writeRequest(SensorTransport::onDemandRequestText(Clock::epochSeconds()));
    auto companion = world.companion({});
    ASSERT_TRUE(world.socketAppears());
    EXPECT_EQ(Testing::readFile(world.container() / std::string(SensorTransport::onDemandRequest)), "0");
    EXPECT_TRUE(world.clientServed());
    const auto child = serverChild(companion->pid());  // the child that served
    ASSERT_TRUE(child);
    EXPECT_NE(child->second.find("--on-demand-server"), std::string::npos) << child->second;
    auto pinned = PidFd::open(child->first);
    ASSERT_TRUE(pinned);

    // About 15 s after the last request the child ends, and with it the application.
    EXPECT_TRUE(endsWithin(*pinned, 60s));
    EXPECT_EQ(companion->wait(30), 0);
    EXPECT_FALSE(fs::exists(world.socketPath()));
    EXPECT_TRUE(fs::exists(world.container() / "sensors-v1.lock"));
}

TEST(CompanionApplication, APersistentChildKeepsServingAndTerminateEndsBoth) {
    ApplicationWorld world;
    world.storeFlag();
    const std::string preferences = Testing::readFile(world.preferences());
    struct stat before {};
    ASSERT_EQ(::stat(world.preferences().c_str(), &before), 0);

    auto companion = world.companion({});
    ASSERT_TRUE(world.socketAppears());
    ASSERT_TRUE(world.clientServed());
    const auto child = serverChild(companion->pid());  // the child that serves
    ASSERT_TRUE(child);
    EXPECT_NE(child->second.find("--managed-server"), std::string::npos) << child->second;
    auto pinned = PidFd::open(child->first);
    ASSERT_TRUE(pinned);
    std::this_thread::sleep_for(21s);  // past the transient child's idle time
    EXPECT_TRUE(world.clientServed());
    EXPECT_FALSE(pinned->exited());

    struct stat after {};
    ASSERT_EQ(::stat(world.preferences().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // never rewritten
    EXPECT_EQ(Testing::readFile(world.preferences()), preferences);

    companion->signal(SIGTERM);
    EXPECT_EQ(companion->wait(10), 0);
    EXPECT_TRUE(endsWithin(*pinned, 10s));
    EXPECT_FALSE(fs::exists(world.socketPath()));
}

TEST(CompanionApplication, ALockHeldByADiagnosticsServerEndsTheApplication) {
    ApplicationWorld world;
    auto diagnostics = world.companion({"--manual-diagnostics"});
    ASSERT_TRUE(diagnostics->readLine());
    auto companion = world.companion({"--on-demand"});
    EXPECT_EQ(companion->wait(10), 0);
    EXPECT_TRUE(world.clientServed());
}

TEST(CompanionApplication, KillingTheApplicationEndsItsChild) {
    ApplicationWorld world;
    auto companion = world.companion({"--on-demand"});
    const auto child = serverChild(companion->pid());
    ASSERT_TRUE(child);
    auto pinned = PidFd::open(child->first);
    ASSERT_TRUE(pinned);
    ASSERT_TRUE(world.socketAppears());
    companion->signal(SIGKILL);
    EXPECT_TRUE(endsWithin(*pinned, 10s));  // its control pipe closed with the application
    for (int i = 0; i < 500 && fs::exists(world.socketPath()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(world.socketPath()));
}

/// A proxy on an ephemeral loopback port that takes connections and never answers: an update
/// check sent through it stays in flight until the application cancels it.
class SilentProxy {
public:
    SilentProxy() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.get(), 8) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        port_ = ntohs(address.sin_port);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_); }
    /// Takes the next connection (kept open, unanswered); false when none came within `seconds`.
    bool takeConnection(int seconds) {
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, seconds * 1000) != 1) return false;
        UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) return false;
        held_.push_back(std::move(connection));
        return true;
    }

private:
    UniqueFd listener_;
    std::vector<UniqueFd> held_;
    int port_ = 0;
};

TEST(CompanionApplication, AKilledPersistentChildIsNotRestartedAndTheApplicationStays) {
    ApplicationWorld world;
    world.storeFlag();
    // The launch's update check goes through a proxy that never answers, so no failed check can
    // restore a missing child while the test looks (that restoration is the check's own rule).
    SilentProxy proxy;
    auto companion = world.companion({}, {{"https_proxy", proxy.address()}, {"HTTPS_PROXY", proxy.address()}});
    const auto child = serverChild(companion->pid());
    ASSERT_TRUE(child);
    ASSERT_TRUE(world.socketAppears());
    ASSERT_TRUE(proxy.takeConnection(60));  // the check has begun, after the child was started
    ::kill(child->first, SIGKILL);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(companion->wait(0), std::nullopt);  // still running
    const auto next = serverChild(companion->pid(), 1);
    EXPECT_TRUE(!next || next->first == child->first) << "restarted as " << next->second;
    companion->signal(SIGTERM);
    EXPECT_EQ(companion->wait(10), 0);
}

TEST(CompanionApplication, NoModuleOrKeyFileThatTheEnvironmentNamesReachesItAndItStillServes) {
    // Started as an attacker running as the same user would start it: OPENSSL_CONF naming a
    // configuration whose provider and engine modules are a library of the user's, SSLKEYLOGFILE
    // a file of the user's. The launch's update check starts libcurl, and OpenSSL with it, through
    // a proxy that takes the connection: the module never runs, no key file appears, the
    // companion keeps its own name after starting again without those variables, and a genuine
    // client is served.
    ApplicationWorld world;
    world.storeFlag();
    Testing::TempDir attacker;
    const Testing::PlantedModule planted(attacker / "user");
    const fs::path keys = attacker / "keys.log";
    SilentProxy proxy;
    auto companion = world.companion({}, {{"OPENSSL_CONF", planted.configuration.string()},
                                          {"SSLKEYLOGFILE", keys.string()},
                                          {"https_proxy", proxy.address()},
                                          {"HTTPS_PROXY", proxy.address()}});
    ASSERT_TRUE(world.socketAppears());
    ASSERT_TRUE(proxy.takeConnection(60));
    EXPECT_TRUE(world.clientServed());
    EXPECT_EQ(Testing::readFile("/proc/" + std::to_string(companion->pid()) + "/comm"), "Tessivane Senso\n");
    EXPECT_FALSE(planted.ran());
    EXPECT_FALSE(fs::exists(keys));
    companion->signal(SIGTERM);
    EXPECT_EQ(companion->wait(10), 0);
}

TEST(CompanionApplication, AClosedStandardStreamNeverBecomesAFileOfItsOwn) {
    // Started with a standard descriptor closed (`>&-`), as some launchers start programs: what
    // it opens (its lock file, its socket) never takes the closed number, so a line meant for the
    // closed stream fails as it would have and the lock file stays empty for the next start.
    // One world for every row, in order: each start finds what the rows before it left.
    ApplicationWorld world;
    const Testing::TempDir stores;
    const std::pair<std::string, std::string> unusableStore{"TESSIVANE_TRUST_STORE", (stores / "none.json").string()};
    enum class Expect { statusOne, serves, servesUntrusted, application, clientCannotWrite };
    struct Case {
        const char* name;
        std::vector<int> closed;
        std::vector<std::string> arguments;
        Expect expect;
        std::vector<std::pair<std::string, std::string>> extra = {};
    };
    const Case cases[] = {
        {"output closed, --diagnostics", {1}, {"--diagnostics"}, Expect::statusOne},
        {"output closed, --manual-diagnostics", {1}, {"--manual-diagnostics"}, Expect::statusOne},
        {"output closed, --managed-server", {1}, {"--managed-server"}, Expect::statusOne},
        {"output closed, --on-demand-server", {1}, {"--on-demand-server"}, Expect::statusOne},
        {"input and output closed, --diagnostics", {0, 1}, {"--diagnostics"}, Expect::statusOne},
        {"the next plain start", {}, {"--manual-diagnostics"}, Expect::serves},
        {"output closed, the application on demand", {1}, {"--on-demand"}, Expect::application},
        {"error closed, a trust store it cannot use", {2}, {"--manual-diagnostics"}, Expect::servesUntrusted,
         {unusableStore}},
        {"input closed", {0}, {"--manual-diagnostics"}, Expect::serves},
        {"the client with its output closed", {1}, {"batteries"}, Expect::clientCannotWrite},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.expect == Expect::statusOne) {
            auto companion = world.companion(c.arguments, c.extra, c.closed);
            EXPECT_EQ(companion->wait(60), 1);  // its first line, the ready line, cannot be written
        } else if (c.expect == Expect::application) {
            auto companion = world.companion(c.arguments, c.extra, c.closed);
            EXPECT_TRUE(world.socketAppears());
            EXPECT_TRUE(world.clientServed());
            companion->signal(SIGTERM);
            EXPECT_EQ(companion->wait(30), 0);
        } else if (c.expect == Expect::clientCannotWrite) {
            auto server = world.companion({"--manual-diagnostics"});
            ASSERT_TRUE(server->readLine(60));
            auto client = world.client(c.arguments, c.closed);
            EXPECT_EQ(client->wait(60), 1);
            EXPECT_EQ(client->readError(10), "tessivane-sensors-client: cannot write standard output\n");
        } else {
            auto companion = world.companion(c.arguments, c.extra, c.closed);
            const auto ready = companion->readLine(60);
            ASSERT_TRUE(ready);
            EXPECT_EQ(nlohmann::json::parse(*ready).value("ready", false), true) << *ready;
            if (c.expect == Expect::serves) {
                EXPECT_TRUE(world.clientServed());
            }
            companion->signal(SIGTERM);
            EXPECT_EQ(companion->wait(30), 128 + SIGTERM);
        }
        EXPECT_TRUE(world.lockFileEmpty());
    }
}

}  // namespace
}  // namespace TessivaneSensors
