// The app-quit decision against a scripted operating system, the running-application stand-in's
// reading of bundles, and the machine's identities of real processes.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "TessivaneSensors/companion/AppQuitHandler.h"
#include "TessivaneSensors/companion/SystemAppQuitOperatingSystem.h"
#include "TessivaneSensors/platform/process/ProcessStat.h"
#include "TessivaneSensors/platform/process/RunningApplication.h"
#include "ServerHarness.h"
#include "support/CodeSigningFixture.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using Policy = ApplicationActivationPolicy;
using Testing::BundledSleeper;

// The pid of the scripted target; the default request, identity and application all point at it.
constexpr std::int32_t targetPID = 4242;
// Pid, start seconds and start microseconds; a request must repeat all three exactly, so a reused
// pid with another start time is refused.
const ProcessDetailRequest targetProcess{targetPID, 1700000000, 250000};

// A scripted application: each getter returns its field, and terminate counts its calls and
// returns terminateResult without setting terminated, so tests can prove it was never reached.
class ScriptedApplication final : public AppQuitApplication {
public:
    std::int32_t pid = targetPID;
    std::optional<std::string> identifier = "com.example.editor";
    Policy policy = Policy::regular;
    bool terminated = false;
    bool terminateResult = true;
    int terminateCalls = 0;

    std::int32_t processIdentifier() const override { return pid; }
    std::optional<std::string> bundleIdentifier() const override { return identifier; }
    Policy activationPolicy() const override { return policy; }
    bool isTerminated() const override { return terminated; }
    bool terminate() override {
        ++terminateCalls;
        return terminateResult;
    }
};

// A scripted system whose defaults form one passing case: user 501 owns the target, self 100 is
// not the target, and the identity equals the request.
class ScriptedSystem final : public AppQuitOperatingSystem {
public:
    std::uint32_t user = 501;
    std::int32_t self = 100;
    /// The identities `process` returns, one per call (the last one repeats).
    std::vector<std::optional<AppQuitProcessIdentity>> identities{AppQuitProcessIdentity{targetProcess, 501}};
    std::shared_ptr<ScriptedApplication> app = std::make_shared<ScriptedApplication>();
    mutable int processCalls = 0;

    std::uint32_t currentUserID() const override { return user; }
    std::int32_t currentProcessID() const override { return self; }
    // process is const, hence the mutable counter. The index stops at the last entry, so {live,
    // nullopt} answers live to the first read and nothing to the recheck and every later read.
    std::optional<AppQuitProcessIdentity> process(std::int32_t) const override {
        const std::size_t index = std::min<std::size_t>(static_cast<std::size_t>(processCalls++), identities.size() - 1);
        return identities[index];
    }
    // The same shared application is returned for any pid, so a test changes app->pid to stage a
    // mismatch.
    std::shared_ptr<AppQuitApplication> application(std::int32_t) const override { return app; }
};

// A request that matches every default of ScriptedSystem.
AppQuitRequest editorRequest() { return AppQuitRequest{targetProcess, "com.example.editor"}; }

// With the defaults, the identity is read twice and terminate is called once.
TEST(AppQuitHandler, QuitsOnlyWhenEveryCheckPasses) {
    ScriptedSystem system;
    EXPECT_TRUE(AppQuitHandler::request(editorRequest(), system));
    EXPECT_EQ(system.app->terminateCalls, 1);
    EXPECT_EQ(system.processCalls, 2);  // the identity is read again just before the quit

    // Only terminate's result changes here, so the false answer shows the handler returns what
    // terminate returns.
    system.app->terminateResult = false;  // the result of terminate() is the answer
    EXPECT_FALSE(AppQuitHandler::request(editorRequest(), system));
}

// Each row starts from a passing system and request, changes one thing, and expects a refusal with
// terminate never called.
TEST(AppQuitHandler, RefusesAndNeverTerminates) {
    struct Case {
        const char* name;
        std::function<void(ScriptedSystem&, AppQuitRequest&)> change;
    };
    const AppQuitProcessIdentity live{targetProcess, 501};
    const std::vector<Case> cases = {
        {"invalid request", [](ScriptedSystem&, AppQuitRequest& r) { r.process.startMicroseconds = 1000000; }},
        {"protected identifier", [](ScriptedSystem&, AppQuitRequest& r) { r.bundleIdentifier = "COM.ZARVIK.ORVANTA"; }},
        {"the companion itself", [](ScriptedSystem& s, AppQuitRequest&) { s.self = targetPID; }},
        {"no such process", [](ScriptedSystem& s, AppQuitRequest&) { s.identities = {std::nullopt}; }},
        {"reused pid (seconds)", [](ScriptedSystem&, AppQuitRequest& r) { r.process.startSeconds += 1; }},
        {"reused pid (microseconds)", [](ScriptedSystem&, AppQuitRequest& r) { r.process.startMicroseconds += 1; }},
        {"another user", [](ScriptedSystem& s, AppQuitRequest&) { s.user = 502; }},
        {"no application", [](ScriptedSystem& s, AppQuitRequest&) { s.app = nullptr; }},
        {"application of another pid", [](ScriptedSystem& s, AppQuitRequest&) { s.app->pid = targetPID + 1; }},
        {"no bundle identifier", [](ScriptedSystem& s, AppQuitRequest&) { s.app->identifier.reset(); }},
        {"identifier differs in case", [](ScriptedSystem& s, AppQuitRequest&) { s.app->identifier = "com.example.Editor"; }},
        {"accessory", [](ScriptedSystem& s, AppQuitRequest&) { s.app->policy = Policy::accessory; }},
        {"prohibited", [](ScriptedSystem& s, AppQuitRequest&) { s.app->policy = Policy::prohibited; }},
        {"already terminated", [](ScriptedSystem& s, AppQuitRequest&) { s.app->terminated = true; }},
        {"ended before the quit", [live](ScriptedSystem& s, AppQuitRequest&) { s.identities = {live, std::nullopt}; }},
        {"replaced before the quit",
         [live](ScriptedSystem& s, AppQuitRequest&) {
             // Same pid, start five seconds later: the process was replaced between the first read
             // and the recheck.
             AppQuitProcessIdentity later = live;
             later.process.startSeconds += 5;
             s.identities = {live, later};
         }},
        {"changed owner before the quit",
         [live](ScriptedSystem& s, AppQuitRequest&) { s.identities = {live, AppQuitProcessIdentity{targetProcess, 0}}; }},
    };
    for (const Case& c : cases) {
        ScriptedSystem system;
        AppQuitRequest request = editorRequest();
        // Kept before the change, because the "no application" row clears system.app while its
        // call count must still be read.
        const std::shared_ptr<ScriptedApplication> app = system.app;
        c.change(system, request);
        EXPECT_FALSE(AppQuitHandler::request(request, system)) << c.name;
        EXPECT_EQ(app->terminateCalls, 0) << c.name;
    }
    // A refused request is decided before any process is looked at.
    ScriptedSystem system;
    // A pid of 0 makes the request invalid, so it is refused with no process read at all.
    AppQuitRequest invalid = editorRequest();
    invalid.process.pid = 0;
    EXPECT_FALSE(AppQuitHandler::request(invalid, system));
    EXPECT_EQ(system.processCalls, 0);
}

// A stop token already stopped makes the handler refuse before it terminates anything.
TEST(AppQuitHandler, CancelledCallerRefuses) {
    ScriptedSystem system;
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(AppQuitHandler::request(editorRequest(), system, stop.get_token()));
    EXPECT_EQ(system.app->terminateCalls, 0);
}

// MARK: - Running applications

TEST(RunningApplication, BundleOfExecutableNeedsTheBundleLayout) {
    // The path must be absolute and end in a name.app directory followed by
    // Contents/MacOS/executable; the bundle is that .app directory. The rejected paths each break
    // one part: relative, Helpers instead of MacOS, no .app suffix, no Contents, a bare ".app"
    // name, no bundle at all.
    EXPECT_EQ(RunningApplication::bundleOfExecutable("/Apps/Editor.app/Contents/MacOS/editor"),
              std::filesystem::path("/Apps/Editor.app"));
    for (const char* path : {"Editor.app/Contents/MacOS/editor", "/Apps/Editor.app/Contents/Helpers/editor",
                             "/Apps/Editor/Contents/MacOS/editor", "/Apps/Editor.app/MacOS/editor",
                             "/Apps/.app/Contents/MacOS/editor", "/usr/bin/sleep"})
        EXPECT_FALSE(RunningApplication::bundleOfExecutable(path)) << path;
}

// The identifier is taken from CFBundleIdentifier only when it is a non-empty string. LSUIElement
// true or "1" gives accessory. LSBackgroundOnly "YES" gives prohibited and outweighs LSUIElement,
// while "no" leaves regular.
TEST(RunningApplication, InfoGivesIdentifierAndActivationPolicy) {
    using Testing::infoPlist;
    struct Case {
        std::string plist;
        std::optional<std::string> identifier;
        Policy policy;
    };
    const std::vector<Case> cases = {
        {infoPlist({{"CFBundleIdentifier", std::string("com.example.editor")}}), "com.example.editor", Policy::regular},
        {infoPlist({{"CFBundleIdentifier", std::string("a.b")}, {"LSUIElement", true}}), "a.b", Policy::accessory},
        {infoPlist({{"LSUIElement", std::string("1")}}), std::nullopt, Policy::accessory},
        {infoPlist({{"LSUIElement", false}}), std::nullopt, Policy::regular},
        {infoPlist({{"LSBackgroundOnly", std::string("YES")}, {"LSUIElement", true}}), std::nullopt, Policy::prohibited},
        {infoPlist({{"LSBackgroundOnly", std::string("no")}}), std::nullopt, Policy::regular},
        {infoPlist({{"CFBundleIdentifier", std::string()}}), std::nullopt, Policy::regular},
        {infoPlist({{"CFBundleIdentifier", true}}), std::nullopt, Policy::regular},
    };
    for (const Case& c : cases) {
        const auto info = RunningApplication::readInfo(c.plist);
        ASSERT_TRUE(info) << c.plist;
        EXPECT_EQ(info->identifier, c.identifier) << c.plist;
        EXPECT_EQ(info->activationPolicy, c.policy) << c.plist;
    }
    // Empty text, text that is not a property list, and a plist whose root is not a dictionary all
    // give no info.
    for (const char* bad : {"", "not a property list", "<plist version=\"1.0\"><string>x</string></plist>"})
        EXPECT_FALSE(RunningApplication::readInfo(bad)) << bad;
}

// Checks the real system against the process's own effective user, pid and start time read from
// ProcessStat.
TEST(SystemAppQuitOperatingSystem, IdentityOfLiveProcessesOnly) {
    const SystemAppQuitOperatingSystem system;
    EXPECT_EQ(system.currentUserID(), ::geteuid());
    EXPECT_EQ(system.currentProcessID(), ::getpid());
    const auto own = system.process(::getpid());
    ASSERT_TRUE(own);
    const auto start = ProcessStat::startTimeOf(::getpid());
    ASSERT_TRUE(start);
    EXPECT_EQ(own->process, (ProcessDetailRequest{::getpid(), start->seconds, start->microseconds}));
    EXPECT_EQ(own->userID, ::geteuid());
    // Two reads of the same live process compare equal, which the handler's recheck depends on.
    EXPECT_EQ(system.process(::getpid()), own);  // read twice, equal
    // Negative and zero pids give no identity.
    EXPECT_FALSE(system.process(-1));
    EXPECT_FALSE(system.process(0));

    // An exited child that was not reaped yet has no identity.
    const pid_t child = ::fork();
    // The child exits at once; it remains unreaped until the waitpid below.
    if (child == 0) ::_exit(0);
    // Polls up to 2000 times at 1 ms, about two seconds, for the exited child to lose its
    // identity.
    for (int i = 0; i < 2000 && system.process(child); ++i) ::usleep(1000);
    EXPECT_FALSE(system.process(child));
    ::waitpid(child, nullptr, 0);
}

// BundledSleeper starts processes inside bundles built in the temporary directory, plus one run
// straight from /bin/sleep outside any bundle.
TEST(SystemAppQuitOperatingSystem, ApplicationsComeFromTheirBundle) {
    Testing::TempDir dir;
    const SystemAppQuitOperatingSystem system;
    BundledSleeper editor(dir, "Editor", {{"CFBundleIdentifier", std::string("com.example.editor")}});
    BundledSleeper agent(dir, "Agent", {{"CFBundleIdentifier", std::string("com.example.agent")}, {"LSUIElement", true}});
    BundledSleeper loose("/bin/sleep");

    const auto app = system.application(editor.pid());
    ASSERT_TRUE(app);
    EXPECT_EQ(app->processIdentifier(), editor.pid());
    EXPECT_EQ(app->bundleIdentifier(), "com.example.editor");
    EXPECT_EQ(app->activationPolicy(), Policy::regular);
    EXPECT_FALSE(app->isTerminated());
    ASSERT_TRUE(system.application(agent.pid()));
    EXPECT_EQ(system.application(agent.pid())->activationPolicy(), Policy::accessory);
    EXPECT_FALSE(system.application(loose.pid()));  // outside any bundle

    // The whole decision on the machine: the editor is asked to quit, the agent is not.
    EXPECT_FALSE(AppQuitHandler::request(AppQuitRequest{agent.identity(), "com.example.agent"}, system));
    EXPECT_TRUE(AppQuitHandler::request(AppQuitRequest{editor.identity(), "com.example.editor"}, system));
    // The value waitForEnd reports for a process ended by SIGTERM, showing the quit was delivered.
    EXPECT_EQ(editor.waitForEnd(), 128 + SIGTERM);
    // The application object from before the quit now reports its process as ended.
    EXPECT_TRUE(app->isTerminated());
    EXPECT_FALSE(app->terminate());  // reaped: the pinned process is gone, no stranger is signalled
}

}  // namespace
}  // namespace TessivaneSensors
