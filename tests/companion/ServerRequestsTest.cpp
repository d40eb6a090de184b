// Every request word end to end: the example client (sealed as the main application) and raw
// sealed clients against the server (sealed as the companion) with fixture sensor readers, and
// the refusals with exactly the diagnostic lines they write.

#include <gtest/gtest.h>

#include <functional>

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "ServerHarness.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/wire/SensorClient.h"
#include "TessivaneSensors/wire/SensorSnapshot.h"
#include "TessivaneSensors/wire/SensorTransportSocket.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Testing::BundledSleeper;
using Testing::ServerWorld;

json accepted(std::size_t sensors, std::size_t processes = 0) {
    return {{"processReadCount", processes}, {"requestAccepted", true}, {"sensorReadCount", sensors}, {"trusted", true}};
}
const json notAccepted = {{"processReadCount", 0}, {"requestAccepted", false}, {"sensorReadCount", 0}, {"trusted", true}};
const json notTrusted = {{"sensorReadCount", 0}, {"trusted", false}};

/// A persistent diagnostic server of a fresh world, past its ready line.
class ServedWorld : public ::testing::Test {
protected:
    void SetUp() override {
        server = world.startServer("--manual-diagnostics");
        const std::optional<std::string> ready = server->readLine();
        ASSERT_TRUE(ready);
        ASSERT_EQ(json::parse(*ready)["ready"], true);
        // The server checks each client program's seal once and then remembers it; check both
        // now, so that no exchange under test waits for a first check. Either warm-up writes
        // exactly one line, whether or not its exchange completed in time.
        world.rawExchange("warm-up\n\n");
        world.runClient({"quit", "999999999:1:0", "com.example.nothing"});
        nextLine();
        nextLine();
    }
    /// Runs the example client, which makes `requests` connections, until every request connected
    /// (at most five times: on a loaded machine an exchange can miss its 0.75 s deadline), and
    /// returns that run with the lines the server wrote for it. The server writes one line per
    /// connection, possibly well after the client has ended, so each run's lines are all read
    /// before the next run starts: a late line of a failed run never counts for the next one.
    std::pair<ServerWorld::ClientRun, std::vector<json>> exchange(const std::vector<std::string>& arguments,
                                                                  std::size_t requests) {
        ServerWorld::ClientRun run;
        std::vector<json> lines;
        for (int attempt = 0; attempt < 5; ++attempt) {
            run = world.runClient(arguments);
            lines.clear();
            while (lines.size() < requests) {
                const std::optional<std::string> text = server->readLine(10);
                if (!text) break;
                lines.push_back(json::parse(*text));
            }
            // Anything beyond one line per connection is a fault the tests look for.
            while (const std::optional<std::string> text = server->readLine(1.5)) lines.push_back(json::parse(*text));
            // A refusal is an answer too (a refused quit ends the client with status 1): only a
            // request that did not connect in time is tried again.
            const bool connected =
                run.lines.size() == requests && std::all_of(run.lines.begin(), run.lines.end(), [](const json& line) {
                    return line.value("status", "") == "connected";
                });
            if (connected) break;
        }
        return {run, lines};
    }
    json nextLine() {
        const std::optional<std::string> text = server->readLine();
        return text ? json::parse(*text) : json();
    }

    ServerWorld world;
    std::unique_ptr<Testing::Child> server;
};

std::set<std::string> keysOf(const json& snapshot) {
    std::set<std::string> keys;
    for (const json& reading : snapshot["readings"]) keys.insert(reading["key"].get<std::string>());
    return keys;
}

TEST_F(ServedWorld, EveryReadingWordRoundTripsThroughTheClient) {
    const std::string self = std::to_string(::getpid());
    const auto [run, lines] = exchange({"sensors", "sensors", "batteries", "process", self, "inventory"}, 5);
    ASSERT_TRUE(Testing::succeeded(run));
    ASSERT_EQ(run.lines.size(), 5u);
    ASSERT_EQ(lines.size(), 5u);
    for (const json& line : run.lines) ASSERT_EQ(line.value("status", ""), "connected") << line.dump();

    // "sensors2\n": the first snapshot holds the fans (with the top speed) and the CPU; the second
    // the discovered sensor keys too.
    const json& first = run.lines[0]["reply"];
    EXPECT_EQ(first["version"], 2);
    EXPECT_EQ(first["model"], "Test CPU 9000");
    EXPECT_EQ(first["readings"][0], (json{{"key", "F0Ac"}, {"maximum", 5000}, {"unit", "rpm"}, {"value", 1200}}));
    const json& second = run.lines[1]["reply"];
    EXPECT_TRUE(keysOf(second).count("T001")) << second.dump();
    EXPECT_TRUE(keysOf(second).count("V000")) << second.dump();
    EXPECT_EQ(lines[0], accepted(first["readings"].size()));
    EXPECT_EQ(lines[1], accepted(second["readings"].size()));

    // "battery1\n"
    const json& batteries = run.lines[2]["reply"];
    ASSERT_EQ(batteries["readings"].size(), 1u);
    EXPECT_EQ(batteries["readings"][0]["name"], "Test Keyboard");
    EXPECT_EQ(lines[2], (json{{"accessoryBatteryReadCount", 1}, {"incomplete", false}, {"requestAccepted", true},
                              {"sensorReadCount", 0}, {"trusted", true}}));

    // "process1\n": this test process, read from the machine.
    const json& processes = run.lines[3]["reply"];
    ASSERT_EQ(processes["readings"].size(), 1u);
    EXPECT_EQ(processes["readings"][0]["request"]["pid"], ::getpid());
    EXPECT_TRUE(processes["readings"][0].contains("threads"));
    EXPECT_EQ(lines[3], accepted(0, 1));

    // "appview1\n": the asking client is in its own inventory, unless the reader's time budget
    // ran out first (a loaded machine), which the snapshot says.
    const json& inventory = run.lines[4]["reply"];
    bool clientListed = false;
    for (const json& reading : inventory["readings"]) clientListed = clientListed || reading["pid"] == run.pid;
    EXPECT_TRUE(clientListed || inventory["incomplete"] == true);
    EXPECT_EQ(lines[4], (json{{"incomplete", inventory["incomplete"]},
                                {"processInventoryReadCount", inventory["readings"].size()},
                                {"requestAccepted", true},
                                {"sensorReadCount", 0},
                                {"trusted", true}}));
}

TEST_F(ServedWorld, SnapshotWordServesVersionOneWithCelsiusAndRpmOnly) {
    const auto [run, lines] = exchange({"sensors", "sensors"}, 2);  // discovery finds the sensor keys
    ASSERT_TRUE(Testing::succeeded(run));
    ASSERT_EQ(lines.size(), 2u);
    const json discovered = lines[1];
    ASSERT_GT(discovered["sensorReadCount"].get<int>(), 4);

    const std::optional<std::string> payload =
        Testing::replyPayload(world.rawExchange(std::string(SensorTransport::request)));
    ASSERT_TRUE(payload);
    const std::optional<SensorSnapshot> snapshot = SensorSnapshot::decode(*payload, SensorTransport::systemUptime());
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->version, 1);
    EXPECT_EQ(snapshot->model, "Test CPU 9000");
    std::set<std::string> keys;
    for (const SensorReading& reading : snapshot->readings) {
        keys.insert(reading.key);
        EXPECT_TRUE(reading.unit == SensorReading::Unit::celsius || reading.unit == SensorReading::Unit::rpm)
            << reading.key;
        EXPECT_FALSE(reading.maximum) << reading.key;
    }
    EXPECT_EQ(keys, (std::set<std::string>{"F0Ac", "F1Ac", "T001", "T002"}));
    EXPECT_EQ(nextLine(), accepted(snapshot->readings.size()));
}

TEST_F(ServedWorld, QuitAppQuitsARegularApplicationAndRefusesTheRest) {
    Testing::TempDir apps;
    BundledSleeper editor(apps, "Throwaway", {{"CFBundleIdentifier", std::string("com.example.throwaway")}});
    BundledSleeper agent(apps, "Agent", {{"CFBundleIdentifier", std::string("com.example.agent")}, {"LSUIElement", true}});
    BundledSleeper loose("/bin/sleep");

    struct Case {
        std::string target, identifier;
        const char* outcome;
    };
    ProcessDetailRequest stale = editor.identity();
    stale.startSeconds -= 1;
    const std::vector<Case> refused = {
        {editor.identityText(), "com.example.Throwaway", "refused"},  // letter case counts
        {std::to_string(stale.pid) + ":" + std::to_string(stale.startSeconds) + ":" +
             std::to_string(stale.startMicroseconds),
         "com.example.throwaway", "refused"},  // another incarnation of the pid
        {agent.identityText(), "com.example.agent", "refused"},       // an accessory application
        {loose.identityText(), "com.example.sleep", "refused"},       // no application at all
        {editor.identityText(), "com.example.throwaway", "requested"},
    };
    for (const Case& c : refused) {
        const auto [run, lines] = exchange({"quit", c.target, c.identifier}, 1);
        ASSERT_EQ(run.lines.size(), 1u) << run;
        ASSERT_EQ(run.lines[0].value("status", ""), "connected") << c.target << "\n" << run;
        EXPECT_EQ(run.lines[0]["reply"]["outcome"], c.outcome) << c.target << " " << c.identifier;
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], (json{{"processReadCount", 0},
                                    {"quitRequested", std::string(c.outcome) == "requested"},
                                    {"requestAccepted", true},
                                    {"sensorReadCount", 0},
                                    {"trusted", true}}));
    }
    EXPECT_EQ(editor.waitForEnd(), 128 + SIGTERM);  // asked to quit the normal way
    EXPECT_TRUE(agent.running());
    EXPECT_TRUE(loose.running());
}

TEST_F(ServedWorld, DiskViewIsPolledToTheEndAndWritesNoLine) {
    const ServerWorld::ClientRun run = world.runClientChecked({"disk", "Documents", "batteries"});
    ASSERT_TRUE(Testing::succeeded(run));
    const json& snapshot = run.lines[0]["reply"];
    EXPECT_EQ(snapshot["phase"], "complete");
    EXPECT_EQ(snapshot["homePath"], world.home.path().string());
    std::set<std::string> names;
    for (const json& entry : snapshot["entries"]) names.insert(entry["name"].get<std::string>());
    EXPECT_EQ(names, (std::set<std::string>{"a.txt", "b.txt", "Deep"}));
    // The polls wrote nothing: the next line is the batteries' (after one for each run given up,
    // whose connection sent nothing).
    json batteries = nextLine();
    for (int given = 0; given < run.runsGivenUp && !batteries.contains("accessoryBatteryReadCount"); ++given)
        batteries = nextLine();
    EXPECT_EQ(batteries["accessoryBatteryReadCount"], 1) << batteries;

    // A job that ends without completing is the client's failure, though the exchanges went well
    // (a loaded machine can make one miss its deadline, so it is tried up to three times).
    ServerWorld::ClientRun missing;
    for (int attempt = 0; attempt < 3; ++attempt) {
        missing = world.runClient({"disk", "Missing"});
        if (missing.lines.size() == 1 && missing.lines[0]["status"] == "connected") break;
    }
    EXPECT_EQ(missing.status, 1) << missing;
    ASSERT_EQ(missing.lines.size(), 1u) << missing;
    ASSERT_EQ(missing.lines[0].value("status", ""), "connected") << missing;
    EXPECT_NE(missing.lines[0]["reply"]["phase"], "complete");
}

TEST_F(ServedWorld, EveryFailureOfTheClientIsNamedInOneLine) {
    const std::string home = world.home.path().string();
    fs::create_directory_symlink("Documents", world.home.path() / "Link");
    const Testing::TempDir stores;
    const fs::path missingStore = stores.path() / "none.json";
    const fs::path malformedStore = stores.path() / "malformed.json";
    Testing::writeFile(malformedStore, "{\"anchors\":[\"00\"]}");
    // A home whose state folder cannot be made, and no runtime folder: the socket's folder
    // cannot be had.
    const Testing::TempDir badHome;
    Testing::writeFile(badHome / ".local", "");
    const fs::path builtClient = fs::path(TESSIVANE_BINARY_DIR) / "tessivane-sensors-client";
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::pair<std::string, std::string>> variables;
        std::string line;  // the whole of standard error, without its line feed
        std::optional<fs::path> program = std::nullopt;  // the sealed example client when absent
        bool stoppedServer = false;                      // the server stopped (SIGSTOP) meanwhile
        std::optional<Testing::DescriptorLimit> descriptors = std::nullopt;  // the client's limit (ulimit -n)
    };
    // The hard limit this test may give a child: the line names the soft one, which is what the
    // client may have open, not what it could raise it to.
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(own.rlim_max, 9u);
    const std::string prefix = "tessivane-sensors-client: ";
    const std::vector<Case> cases = {
        {{"disk", "Missing"}, {}, prefix + "cannot size " + home + "/Missing: No such file or directory"},
        {{"disk", "Documents/a.txt"}, {}, prefix + "cannot size " + home + "/Documents/a.txt: not a folder"},
        {{"disk", "Link"},
         {},
         prefix + "cannot size " + home + "/Link: a symbolic link on the way (" + home + "/Link), which is not followed"},
        {{"quit", "999999999:1:0", "com.example.nothing"},
         {},
         prefix + "the companion refused to have process 999999999 quit: it asks only a regular application of this "
                  "user that runs with that start time and bundle identifier"},
        {{"batteries"},
         {{"TESSIVANE_TRUST_STORE", missingStore.string()}},
         prefix + "cannot use the trust store " + missingStore.string() + ": No such file or directory"},
        {{"batteries"},
         {{"TESSIVANE_TRUST_STORE", malformedStore.string()}},
         prefix + "cannot use the trust store " + malformedStore.string() + ": malformed: a key is not 64 hex digits"},
        {{"batteries"},
         {{"XDG_RUNTIME_DIR", ""}, {"HOME", badHome.path().string()}},
         prefix + "cannot use the companion's socket " + badHome.path().string() +
             "/.local/state/group-containers/" + std::string(SensorTransport::group) +
             "/sensors-v1.sock: cannot make the folder " + badHome.path().string() + "/.local/state: Not a directory"},
        {{"batteries"},
         {},
         prefix + "this client does not run from a bundle sealed as the main application, and the companion answers "
                  "no other client: run \"" + TESSIVANE_BINARY_DIR +
             "/bundles/Tessivane Sensors Client.app/Contents/MacOS/tessivane-sensors-client\" instead",
         builtClient},
        {{"batteries"},
         {},
         prefix + "the companion did not take the connection in time (it is busy, stopped or stalled, or has no "
                  "descriptor left to take it, which it then says on its standard error)",
         std::nullopt,
         true},
        // Too few descriptors to check the companion: the line names the limit, not trust.
        {{"batteries"},
         {},
         prefix + "this client could not check the program serving the socket for want of descriptors: this client "
                  "may have 9 open at once (ulimit -n), too few for the check; nothing was sent",
         std::nullopt,
         false,
         9},
        {{"batteries"},
         {},
         prefix + "this client could not check the program serving the socket for want of descriptors: this client "
                  "may have 9 open at once (ulimit -n), too few for the check; nothing was sent",
         std::nullopt,
         false,
         Testing::DescriptorLimit(9, own.rlim_max)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments) + " " + ::testing::PrintToString(c.variables) + " " +
                     c.program.value_or("").string() + (c.stoppedServer ? " (server stopped)" : "") +
                     (c.descriptors ? " (ulimit -Sn " + std::to_string(c.descriptors->soft) + ", -Hn " +
                                          std::to_string(c.descriptors->hard) + ")"
                                    : ""));
        // A loaded machine can make an exchange miss its deadline, which the client then names
        // instead: such a run is repeated.
        ServerWorld::ClientRun run;
        for (int attempt = 0; attempt < 3 && run.errors != c.line + "\n"; ++attempt) {
            if (c.stoppedServer) server->stop();
            run = world.runClient(c.arguments, c.variables, c.program, c.descriptors);
            if (c.stoppedServer) server->resume();
        }
        EXPECT_EQ(run.status, 1) << run;
        EXPECT_EQ(run.errors, c.line + "\n");
    }

    // Nobody listens in a world without a server: the hint names a program the client trusts,
    // the sealed companion, never the build folder's unsealed one.
    const ServerWorld empty;
    const ServerWorld::ClientRun alone = empty.runClient({"batteries"});
    EXPECT_EQ(alone.status, 1);
    EXPECT_EQ(alone.errors, prefix +
                                "no companion is listening (start it from its sealed bundle, e.g. \"<build>/bundles/"
                                "Tessivane Sensors.app/Contents/MacOS/Tessivane Sensors\" --diagnostics)\n");

    // A lock file that keeps every companion from starting is named instead, and left as it was.
    struct LockCase {
        std::function<void(const fs::path&)> make;
        std::string wrong;
    };
    const LockCase locks[] = {
        {[](const fs::path& lock) { Testing::writeFile(lock, "junk\n"); }, "holds 5 bytes"},
        {[](const fs::path& lock) {
             Testing::writeFile(lock, "");
             fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
         },
         "has mode 0640"},
        {[](const fs::path& lock) { fs::create_directory(lock); }, "is not a regular file"},
        {[](const fs::path& lock) { fs::create_symlink("elsewhere", lock); }, "is a symbolic link"},
        {[](const fs::path& lock) {
             Testing::writeFile(lock, "");
             fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
             fs::create_hard_link(lock, lock.string() + ".2");
         },
         "has 2 links"},
    };
    for (const LockCase& c : locks) {
        SCOPED_TRACE(c.wrong);
        const ServerWorld world;
        fs::create_directories(world.container());
        c.make(world.lockPath());
        const auto before = fs::symlink_status(world.lockPath()).type();
        const ServerWorld::ClientRun run = world.runClient({"batteries"});
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.errors, prefix + "no companion is listening, and none can start: its lock file \"" +
                                  world.lockPath().string() + "\" " + c.wrong +
                                  ", and a companion ends at once, without a word, unless that file is empty, "
                                  "private (0600), this user's own and has one link; remove it while no companion "
                                  "runs\n");
        EXPECT_EQ(fs::symlink_status(world.lockPath()).type(), before);
        if (before == fs::file_type::regular) {
            EXPECT_EQ(fs::file_size(world.lockPath()), c.wrong == "holds 5 bytes" ? 5u : 0u);
        }
    }
}

TEST_F(ServedWorld, AClientOutOfTimeWhileCheckingTheCompanionSaysSoAndSendsNothing) {
    // The client's check of the companion is made to outlast the exchange's deadline: the client
    // is stopped as soon as it opens the companion's seal (which it reads only to check it, after
    // its deadline is fixed), and let go on once the deadline has passed. A client stopped only
    // after its check had ended (the stop came too late) tells nothing: that run is repeated.
    const fs::path seal = Testing::sealedCompanion().server.parent_path().parent_path() / "_CodeSignature";
    const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch);
    ASSERT_GE(::inotify_add_watch(watch.get(), seal.c_str(), IN_OPEN), 0);
    const std::string prefix = "tessivane-sensors-client: this client could not finish checking the companion in time: ";
    ServerWorld::ClientRun run;
    for (int attempt = 0; attempt < 5 && !run.errors.starts_with(prefix); ++attempt) {
        char events[4096];
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
        while (server->readLine(1)) {
        }  // the lines of an earlier attempt
        const std::unique_ptr<Testing::Child> client = world.startClient({"batteries"});
        pollfd opened{watch.get(), POLLIN, 0};
        ASSERT_EQ(::poll(&opened, 1, 30000), 1) << "the client never opened the companion's seal";
        const double stoppedAt = SensorTransport::systemUptime();
        client->stop();
        // The deadline was fixed before the client connected, and so before it opened the seal.
        while (SensorTransport::systemUptime() < stoppedAt + SensorClient::exchangeSeconds + 0.05)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        client->resume();
        run = ServerWorld::finish(*client);
    }
    EXPECT_EQ(run.status, 1) << run;
    ASSERT_EQ(run.lines.size(), 1u) << run;
    EXPECT_EQ(run.lines[0]["status"], "timeout");
    ASSERT_TRUE(run.errors.starts_with(prefix)) << run;
    // "the check took S s, and an exchange allows 0.75 s (...); nothing was sent"
    const std::string rest = run.errors.substr(prefix.size());
    ASSERT_TRUE(rest.starts_with("the check took ")) << rest;
    EXPECT_GE(std::stod(rest.substr(std::string("the check took ").size())), SensorClient::exchangeSeconds) << rest;
    EXPECT_NE(rest.find(" s, and an exchange allows 0.75 s ("), std::string::npos) << rest;
    EXPECT_TRUE(rest.ends_with("); nothing was sent\n")) << rest;
    // Nothing reached the server: the connection it had accepted brought no request word.
    bool refusedForNoWord = false;
    while (const std::optional<std::string> text = server->readLine(2))
        refusedForNoWord = refusedForNoWord || json::parse(*text) == notAccepted;
    EXPECT_TRUE(refusedForNoWord);
}

TEST_F(ServedWorld, RefusalsSendNothingAndWriteExactlyTheirLines) {
    const std::string processWord(SensorTransport::processRequest), quitWord(SensorTransport::quitRequest),
        diskWord(SensorTransport::storageRequest);
    struct Case {
        const char* name;
        std::string bytes;
        bool sealed;
        std::optional<json> line;  // absent: no line at all
    };
    const std::vector<Case> cases = {
        {"untrusted peer", std::string(SensorTransport::extendedRequest), false, notTrusted},
        {"silent client", "", true, notAccepted},
        {"unknown word", "sensors3\n", true, notAccepted},
        {"short word", "sens", true, notAccepted},
        {"process body of length 0", processWord + Testing::framed(""), true, notAccepted},
        {"process body over 2048", processWord + Testing::framed(std::string(2049, ' ')), true, notAccepted},
        {"process body cut short", processWord + Testing::framed("[]", 10), true, notAccepted},
        {"process body that does not decode", processWord + Testing::framed("[]"), true, notAccepted},
        {"quit body that does not decode", quitWord + Testing::framed("{}"), true, std::nullopt},
        {"quit body over 2048", quitWord + Testing::framed("", 2049), true, std::nullopt},
        {"disk body over 8192", diskWord + Testing::framed("", 8193), true, std::nullopt},
        {"disk body of length 0", diskWord + Testing::framed(""), true, std::nullopt},
    };
    std::vector<json> expected;
    for (const Case& c : cases) {
        EXPECT_EQ(world.rawExchange(c.bytes, c.sealed), "") << c.name;
        if (c.line) expected.push_back(*c.line);
    }
    // A last refusal marks the end of the lines that the cases wrote.
    world.rawExchange("sensors3\n");
    expected.push_back(notAccepted);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(nextLine(), expected[i]) << "line " << i;
}

TEST_F(ServedWorld, DiskTakesTheFolderAsAShellWritesIt) {
    // Tab completion's trailing slash, and "~/" that quoting kept from the shell: the client
    // sends the folder relative to the home, which is what the companion sizes.
    for (const char* folder : {"Documents/", "~/Documents/"}) {
        SCOPED_TRACE(folder);
        const ServerWorld::ClientRun run = world.runClient({"disk", folder});
        ASSERT_EQ(run.lines.size(), 1u) << run.errors;
        EXPECT_EQ(run.lines[0]["reply"]["relativePath"], "Documents");
        EXPECT_EQ(run.lines[0]["reply"]["phase"], "complete");
        EXPECT_EQ(run.status, 0) << run.errors;
    }
}

TEST(ServerSensors, TheClientAsksAgainWhileTheSnapshotHoldsNoValue) {
    // A machine without hardware monitors or clock tables: a companion's first snapshot holds the
    // CPU activity alone, without a value, since activity is measured between two requests. The
    // processor's counters move on once the server has answered the client's first request, so
    // the client's next request finds a value. An exchange that missed its deadline on a loaded
    // machine makes the run tell nothing, and it is repeated (with the counters moving on again).
    ServerWorld world;
    fs::remove_all(world.sys.path() / "class/hwmon");
    const std::unique_ptr<Testing::Child> server = world.startServer("--manual-diagnostics");
    const std::optional<std::string> ready = server->readLine();
    ASSERT_TRUE(ready);
    ASSERT_EQ(json::parse(*ready)["ready"], true);
    // The server checks the client's seal once; a quit request, which reads no sensor, has it
    // checked before the run under test.
    world.runClient({"quit", "999999999:1:0", "com.example.nothing"});
    ASSERT_TRUE(server->readLine());

    ServerWorld::ClientRun run;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        const std::string core = std::to_string(10 * (attempt + 1)) + " 0 " + std::to_string(10 * (attempt + 1)) +
                                 " " + std::to_string(80 + 20 * attempt) + " 0 0 0 0 0 0\n";
        const fs::path later = world.proc.path() / "stat.later";
        Testing::writeFile(later, "cpu  0 0 0 0 0 0 0 0 0 0\ncpu0 " + core + "cpu1 " + core + "btime 1700000000\n");
        const std::unique_ptr<Testing::Child> client = world.startClient({"sensors"});
        ASSERT_TRUE(server->readLine()) << "the server answered no request of the client";
        fs::rename(later, world.proc.path() / "stat");
        run = ServerWorld::finish(*client);
        while (server->readLine(1)) {
        }  // the lines of this run's later requests
        if (run.lines.size() == 1 && run.lines[0].value("status", "") == "connected") break;
    }
    ASSERT_TRUE(Testing::succeeded(run));
    ASSERT_EQ(run.lines.size(), 1u) << run;
    const json& readings = run.lines[0]["reply"]["readings"];
    ASSERT_EQ(readings.size(), 1u) << run;
    EXPECT_EQ(readings[0]["key"], "cpu.performance");
    EXPECT_EQ(readings[0].value("value", -1.0), 0.5) << run;
}

TEST(ServerPeers, ASystemCallFilterIsNamedWhereItIsMet) {
    // A client under a filter that allows every call is refused by the companion, which says so
    // on its standard error once; the client names the filter as the cause.
    ServerWorld world;
    auto server = world.startServer("--manual-diagnostics");
    ASSERT_TRUE(server->readLine());
    const std::string expected =
        "tessivane-sensors-client: the companion closed the connection without a reply: it refuses a client that "
        "runs under a system-call filter (seccomp), and this client does (a container's seccomp profile (Docker's "
        "and Podman's default one too), systemd's SystemCallFilter=, Flatpak and Firejail each install one); run "
        "both programs outside such a sandbox\n";
    ServerWorld::ClientRun run;
    // A loaded machine can make the exchange miss its deadline, which the client then names instead.
    for (int attempt = 0; attempt < 3 && run.errors != expected; ++attempt) {
        Testing::Child client(Testing::Child::Options{Testing::sealedCompanion().client, {"batteries"}, world.environment(),
                                    std::nullopt, std::nullopt, {}, true});
        run = ServerWorld::finish(client);
    }
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_EQ(run.errors, expected);
    EXPECT_EQ(json::parse(server->readLine().value_or("null")),
              (json{{"sensorReadCount", 0}, {"trusted", false}}));
    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 128 + SIGTERM);
    EXPECT_EQ(server->readError(5),
              "Tessivane Sensors: a client was refused because it runs under a system-call filter (seccomp), which no "
              "client may: a container's seccomp profile (Docker's and Podman's default one too), systemd's "
              "SystemCallFilter=, Flatpak and Firejail each install one; every such client is refused\n");
}

TEST(ServerPeers, ACompanionUnderAFilterIsNamedAsSuchByTheClient) {
    // A companion under a filter that allows every call: the client refuses it for the filter,
    // not for its seal, and sends nothing.
    ServerWorld world;
    auto variables = world.environment();
    variables.emplace_back("TESSIVANE_TEST_ROLE", "server");
    Testing::Child server(Testing::Child::Options{Testing::sealedCompanion().server, {"--manual-diagnostics"},
                                                  variables, std::nullopt, std::nullopt, {}, true});
    ASSERT_TRUE(server.readLine());
    const std::string expected =
        "tessivane-sensors-client: this client refuses the program serving the socket because it runs under a "
        "system-call filter (seccomp), which no companion may (a container's seccomp profile (Docker's and Podman's "
        "default one too), systemd's SystemCallFilter=, Flatpak and Firejail each install one); run both programs "
        "outside such a sandbox; nothing was sent\n";
    ServerWorld::ClientRun run;
    // A loaded machine can make the exchange miss its deadline, which the client then names instead.
    for (int attempt = 0; attempt < 3 && run.errors != expected; ++attempt) run = world.runClient({"batteries"});
    EXPECT_EQ(run.status, 1) << run;
    EXPECT_EQ(run.errors, expected);
}

TEST(ServerPeers, PeerOfAnotherUserIsNotTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
    // The server runs as nobody in a folder of its own; this test's user (root) connects.
    constexpr uid_t nobody = 65534;
    ServerWorld world;
    Testing::TempDir shared;
    ::chmod(shared.path().c_str(), 0755);
    const fs::path runtime = shared / "run";
    fs::create_directory(runtime);
    ASSERT_EQ(::chown(runtime.c_str(), nobody, nobody), 0);
    ::chmod(runtime.c_str(), 0700);
    auto variables = world.environment();
    variables.emplace_back("XDG_RUNTIME_DIR", runtime.string());
    variables.emplace_back("TESSIVANE_TEST_ROLE", "server");
    Testing::Child server(Testing::Child::Options{Testing::sealedCompanion().server, {"--manual-diagnostics"},
                                                  variables, nobody});
    const std::optional<std::string> ready = server.readLine();
    ASSERT_TRUE(ready) << server.readError(1);
    const std::string socketPath = json::parse(*ready)["endpoint"];

    auto clientVariables = world.environment();
    clientVariables.emplace_back("TESSIVANE_TEST_SOCKET", socketPath);
    EXPECT_EQ(ServerWorld::rawExchange(std::string(SensorTransport::extendedRequest), true, 0, clientVariables), "");
    EXPECT_EQ(json::parse(server.readLine().value_or("null")), notTrusted);
}

}  // namespace
}  // namespace TessivaneSensors
