// The application delegate over a real setup state with a fake supervisor, a scripted update
// road, a manual clock for the daily sleep and a scripted quit prompt: launch and quit, the
// daily check, relaunch after an installed update, and orderly termination.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "CompanionFakes.h"
#include "TessivaneSensors/companion/SensorCompanionApplication.h"
#include "TessivaneSensors/companion/SensorCompanionSetupState.h"
#include "TessivaneSensors/native/lifecycle/NativeApplicationTermination.h"
#include "TessivaneSensors/platform/app/ApplicationClock.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/runtime/Task.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "support/ShutdownTestSupport.h"

namespace TessivaneSensors {
namespace {

using Testing::pumpBriefly;
using Testing::pumpUntil;

constexpr const char* unavailable = "Sensors update check unavailable: ";

class Delegate : public ::testing::Test {
protected:
    void SetUp() override {
        setClientConfig(Testing::offlineConfig());
        Application::shared().resetForTesting();
        Application::shared().setClock(quitClock);
        Application::shared().setQuitPrompt(std::make_shared<ScriptedQuitPrompt>());
    }
    void TearDown() override {
        if (delegate) {
            if (!application().hasTerminated()) {
                process->stopFailure = nullptr;
                application().terminate();
                EXPECT_TRUE(pumpUntil([&] { return application().hasTerminated(); }));
            }
            EXPECT_TRUE(pumpUntil([&] { return delegate->updateTask().isFinished(); }));
        }
        Testing::settleReports();
        pumpBriefly();
        Application::shared().resetForTesting();
    }

    static Application& application() { return Application::shared(); }

    /// Launches the delegate as the application object would.
    void launch(bool onDemand, bool flag = false) {
        if (flag) defaults.values.insert_or_assign("sensorsEnabled.v1", PropertyList(true));
        state = SensorCompanionSetupState::make(defaults, process, std::make_shared<Testing::FakeLogin>());
        SensorCompanionApplication::Environment environment;
        environment.updateInstalled = [this](const NativeURLSession&) {
            ++checks;
            return check();
        };
        environment.requestOnDemandLaunch = [this] { note("request file"); };
        environment.installedApplication = [] { return std::filesystem::path("/apps/Tessivane Sensors.app"); };
        environment.openApplication = [this](const std::filesystem::path& bundle, const std::vector<std::string>& arguments) {
            std::string event = "open " + bundle.filename().string();
            for (const auto& argument : arguments) event += " " + argument;
            note(event);
            if (openFailures > 0) {
                --openFailures;
                throw std::runtime_error("the installed copy did not start");
            }
        };
        environment.sleep = sleepOn(sleepClock);
        delegate = std::make_shared<SensorCompanionApplication>(state, onDemand, environment);
        application().setDelegate(delegate);
        delegate->applicationDidFinishLaunching(application());
    }

    void note(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    std::vector<std::string> eventsSoFar() {
        std::lock_guard lock(mutex);
        return events;
    }
    bool sleeping() { return pumpUntil([&] { return sleepClock->pendingTimers() == 1; }); }
    bool terminated() { return pumpUntil([&] { return application().hasTerminated(); }); }

    Testing::CountingDefaults defaults;
    std::shared_ptr<Testing::FakeProcess> process = std::make_shared<Testing::FakeProcess>();
    std::shared_ptr<SensorCompanionSetupState> state;
    std::shared_ptr<SensorCompanionApplication> delegate;
    std::shared_ptr<ManualApplicationClock> sleepClock = std::make_shared<ManualApplicationClock>();
    std::shared_ptr<ManualApplicationClock> quitClock = std::make_shared<ManualApplicationClock>();
    SystemLog::Capture log;
    std::function<bool()> check = [] { return false; };
    std::atomic<int> checks{0};
    int openFailures = 0;
    std::mutex mutex;
    std::vector<std::string> events;
};

TEST_F(Delegate, NothingWantedChecksOnceAndQuits) {
    launch(false);
    ASSERT_TRUE(terminated());
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(process->takeCalls(), std::vector<std::string>{"stop"});  // the quit's stop only
    EXPECT_TRUE(log.linesContaining("Sensors").empty());
}

TEST_F(Delegate, OnDemandChildSleepsBetweenChecksAndItsEndQuits) {
    launch(true);
    ASSERT_TRUE(sleeping());
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(process->alive());
    process->endChild();
    ASSERT_TRUE(terminated());
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(process->takeCalls(), (std::vector<std::string>{"stop", "start transient", "stop"}));
}

TEST_F(Delegate, AFailedCheckIsLoggedRedactedAndTheNextComesADayLater) {
    check = []() -> bool { throw std::runtime_error("GET https://user:secret@example.com/m.json?token=abc failed"); };
    launch(false, true);
    ASSERT_TRUE(sleeping());
    const auto lines = log.linesContaining(unavailable);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines.front().find("secret"), std::string::npos) << lines.front();
    EXPECT_EQ(lines.front().find("abc"), std::string::npos) << lines.front();
    EXPECT_NE(lines.front().find("example.com"), std::string::npos) << lines.front();

    sleepClock->advance(SensorCompanionApplication::checkInterval - 1);
    pumpBriefly();
    EXPECT_EQ(checks, 1);
    sleepClock->advance(1);
    ASSERT_TRUE(pumpUntil([&] { return checks == 2; }));
    ASSERT_TRUE(sleeping());
    EXPECT_EQ(log.linesContaining(unavailable).size(), 2u);
}

TEST_F(Delegate, ARefusedCheckWritesOnlyTheLineWithItsDescription) {
    check = []() -> bool {
        throw SensorInstallationError::untrusted("the installed copy's CFBundleExecutable is missing");
    };
    launch(false, true);
    ASSERT_TRUE(sleeping());
    EXPECT_EQ(log.linesContaining(unavailable),
              std::vector<std::string>{std::string(unavailable) +
                                       "The operation couldn\u2019t be completed. "
                                       "(TessivaneSensors.SensorInstallationError error 1.)"});
    EXPECT_EQ(log.linesContaining("CFBundleExecutable"), std::vector<std::string>{});
    EXPECT_EQ(log.linesContaining("Sensors update check"), log.linesContaining(unavailable));
}

TEST_F(Delegate, AFailedCheckWithoutAChildRestoresAgainBeforeDecidingToQuit) {
    for (const bool secondStartWorks : {false, true}) {
        SCOPED_TRACE(secondStartWorks);
        TearDown();
        SetUp();
        process = std::make_shared<Testing::FakeProcess>();
        const std::size_t linesBefore = log.linesContaining(unavailable).size();
        process->startFailure = std::make_exception_ptr(std::runtime_error("no server"));
        check = [&]() -> bool {
            if (secondStartWorks) process->startFailure = nullptr;
            throw std::runtime_error("offline");
        };
        launch(true);
        if (secondStartWorks) {
            ASSERT_TRUE(sleeping());
            EXPECT_TRUE(state->running());
        } else {
            ASSERT_TRUE(terminated());
        }
        auto calls = process->takeCalls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "start transient"), 2);
        EXPECT_EQ(log.linesContaining(unavailable).size(), linesBefore + 1);
        EXPECT_EQ(checks, 1);
        checks = 0;
    }
}

TEST_F(Delegate, AnInstalledUpdateStopsTheChildOpensTheNewCopyAndQuits) {
    for (const bool onDemand : {false, true}) {
        SCOPED_TRACE(onDemand);
        TearDown();
        SetUp();
        process = std::make_shared<Testing::FakeProcess>();
        events.clear();
        check = [&] {
            note(process->alive() ? "check with child" : "check");
            return true;
        };
        launch(onDemand, !onDemand);
        ASSERT_TRUE(terminated());
        const std::vector<std::string> expected =
            onDemand ? std::vector<std::string>{"check with child", "request file", "open Tessivane Sensors.app --on-demand"}
                     : std::vector<std::string>{"check with child", "open Tessivane Sensors.app"};
        EXPECT_EQ(eventsSoFar(), expected);
        EXPECT_FALSE(process->alive());
        checks = 0;
    }
}

TEST_F(Delegate, AFailedRelaunchIsRetriedADayLaterWithoutANewCheck) {
    check = [] { return true; };
    openFailures = 1;
    launch(false, true);
    ASSERT_TRUE(sleeping());  // the restore after the failure started the child again
    EXPECT_EQ(log.linesContaining(unavailable).size(), 1u);
    EXPECT_TRUE(state->running());
    sleepClock->advance(SensorCompanionApplication::checkInterval);
    ASSERT_TRUE(terminated());
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(eventsSoFar(), (std::vector<std::string>{"open Tessivane Sensors.app", "open Tessivane Sensors.app"}));
}

TEST_F(Delegate, AStopThatFailsRefusesTheQuitOnceAndLeavesNoUpdateTask) {
    launch(false, true);
    ASSERT_TRUE(sleeping());
    process->takeCalls();
    process->stopFailure = std::make_exception_ptr(std::runtime_error("the server is stuck"));

    application().terminate();
    EXPECT_TRUE(delegate->terminating());
    EXPECT_EQ(delegate->applicationShouldTerminate(application()), Application::TerminateReply::later);
    state->onDemandFinished();  // a quit request meanwhile changes nothing
    ASSERT_TRUE(pumpUntil([&] { return !delegate->terminating(); }));
    ASSERT_TRUE(pumpUntil([&] { return !application().isAwaitingTerminationReply(); }));
    EXPECT_FALSE(application().hasTerminated());
    EXPECT_EQ(log.linesContaining("Sensors could not stop: the server is stuck").size(), 1u);
    EXPECT_EQ(process->takeCalls(), std::vector<std::string>{"stop"});  // one shutdown only
    EXPECT_TRUE(pumpUntil([&] { return delegate->updateTask().isFinished(); }));
    EXPECT_TRUE(state->running());

    process->stopFailure = nullptr;
    application().terminate();  // a later request starts again
    ASSERT_TRUE(terminated());
}

TEST_F(Delegate, TerminatingDuringACheckCancelsItSilently) {
    std::atomic<bool> checking{false};
    check = [&]() -> bool {
        checking = true;
        while (!Task::isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        throw std::runtime_error("the transfer was aborted");
    };
    launch(false, true);
    ASSERT_TRUE(pumpUntil([&] { return checking.load(); }));
    application().terminate();
    ASSERT_TRUE(terminated());
    EXPECT_TRUE(pumpUntil([&] { return delegate->updateTask().isFinished(); }));
    EXPECT_TRUE(log.linesContaining(unavailable).empty());
}

}  // namespace
}  // namespace TessivaneSensors
