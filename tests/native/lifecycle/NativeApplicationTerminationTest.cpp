// Coordinated shutdown under a manual clock and a scripted quit prompt: warnings at each limit,
// the wait for error reports after successful work only, a second request ignored, the
// application's verdict, and Force Quit ending the process with status 1.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>

#include "support/ShutdownTestSupport.h"
#include "TessivaneSensors/native/lifecycle/NativeApplicationTermination.h"

namespace TessivaneSensors {
namespace {

using Testing::pumpBriefly;
using Testing::pumpUntil;
using Testing::rowsAt;
using Testing::settleReports;
using Testing::textOf;
using Completion = NativeApplicationTermination::Completion;

// Each test starts with a fresh Application driven by a manual clock and a scripted prompt,
// settled reports and an empty log. verdicts records replies in order, operationRuns counts how
// often the work started, and done holds the latest work's completion.
class Termination : public ::testing::Test {
protected:
    void SetUp() override {
        setClientConfig(Testing::offlineConfig());
        Application::shared().resetForTesting();
        Application::shared().setClock(clock);
        Application::shared().setQuitPrompt(prompt);
        // Reports are settled before removeAll, so rows a previous test's reports write late
        // cannot land in this test's counts.
        settleReports();
        NativeLogs::shared().removeAll();  // each test counts only its own rows
    }
    void TearDown() override {
        // A test that stopped half-way (a failed assertion) leaves its shutdown running: end it
        // here, so that the next test starts idle instead of waiting out its own limits.
        if (!NativeApplicationTermination::isIdle()) {
            ADD_FAILURE() << "the shutdown was still running at the end of the test";
            // Ends the work as failed. Any open alert is then answered with the first button, Keep
            // Waiting, because the second button ends the process.
            if (done) done(false);
            if (prompt->isShowing()) prompt->choose(QuitPrompt::firstButtonResponse);
            pumpUntil([] { return NativeApplicationTermination::isIdle(); });
        }
        settleReports();
        Application::shared().resetForTesting();
    }

    // Counts one error report in flight for as long as it lives, however the test ends.
    struct ReportInFlight {
        // begin and finish are paired exactly once: end() and the destructor both call finish, but
        // std::exchange lets only the first call through.
        ReportInFlight() { NativeErrorDelivery::shared().begin(); }
        ~ReportInFlight() { end(); }
        void end() {
            if (std::exchange(inFlight, false)) NativeErrorDelivery::shared().finish();
        }
        bool inFlight = true;
    };

    // Starts shutdown work that ends when the test calls `done`.
    Application::TerminateReply start(NativeApplicationTermination::Request request) {
        request.reply = [this](bool verdict) { verdicts.push_back(verdict); };
        return NativeApplicationTermination::runShutdown(std::move(request), [this](Completion completion) {
            ++operationRuns;
            done = std::move(completion);
        });
    }

    // Moves the manual clock, then pumps the run loop so that timers now due can fire.
    void advance(double seconds) {
        clock->advance(seconds);
        pumpBriefly();
    }

    std::shared_ptr<ManualApplicationClock> clock = std::make_shared<ManualApplicationClock>();
    std::shared_ptr<ScriptedQuitPrompt> prompt = std::make_shared<ScriptedQuitPrompt>();
    std::vector<bool> verdicts;
    int operationRuns = 0;
    Completion done;
};

// The work ends at t = 2, inside the 5 s limit, so no alert and no overrun row appear. The yes
// verdict waits only for the report in flight.
TEST_F(Termination, WorkWithinTheLimitWaitsForReportsInFlightThenSaysYes) {
    EXPECT_EQ(start({.location = "Quit.fast", .message = "m", .filename = "f"}), Application::TerminateReply::later);
    ASSERT_TRUE(pumpUntil([&] { return operationRuns == 1; }));
    ReportInFlight report;  // a report still being sent
    advance(2);
    done(true);
    pumpBriefly();
    EXPECT_TRUE(verdicts.empty());  // held back by the report in flight
    report.end();
    ASSERT_TRUE(pumpUntil([&] { return !verdicts.empty(); }));
    EXPECT_EQ(verdicts, std::vector<bool>{true});
    EXPECT_TRUE(prompt->shown().empty());
    settleReports();
    EXPECT_TRUE(rowsAt("Quit.fast").empty());
}

// At the default 5 s limit, one overrun row is written and the first alert shown. Keeping Waiting
// at t = 6 restarts the count, so the next alert comes at t = 11. Ending the work closes the alert
// and stops all further alerts, even 20 s later.
TEST_F(Termination, SlowWorkRaisesTheAlertAtEachLimitUntilItEnds) {
    start({.location = "Quit.slow", .message = "Finishing pending changes.", .filename = "f"});
    ASSERT_TRUE(pumpUntil([&] { return operationRuns == 1; }));
    advance(4.9);
    EXPECT_TRUE(prompt->shown().empty());
    advance(0.1);  // t = 5: overrun report and first alert
    ASSERT_TRUE(pumpUntil([&] { return prompt->isShowing(); }));
    settleReports();
    auto overruns = rowsAt("Quit.slow");
    ASSERT_EQ(overruns.size(), 1u);
    EXPECT_EQ(textOf(overruns[0], "message"), "Operation Quit.slow exceeded 5.0 seconds.");
    EXPECT_EQ(textOf(overruns[0], "operation"), "shutdown");

    advance(1);  // t = 6: keep waiting
    ASSERT_TRUE(prompt->choose(QuitPrompt::firstButtonResponse));
    pumpBriefly();
    advance(4.9);
    EXPECT_EQ(prompt->shown().size(), 1u);
    advance(0.1);  // t = 11: the next alert, one limit after the choice
    ASSERT_TRUE(pumpUntil([&] { return prompt->isShowing(); }));
    EXPECT_EQ(prompt->shown().size(), 2u);

    advance(1);  // t = 12: the work ends
    done(true);
    ASSERT_TRUE(pumpUntil([&] { return !verdicts.empty(); }));
    EXPECT_EQ(verdicts, std::vector<bool>{true});
    EXPECT_FALSE(prompt->isShowing());  // closed without a choice
    advance(20);
    EXPECT_EQ(prompt->shown().size(), 2u);
    settleReports();
    EXPECT_EQ(rowsAt("Quit.slow").size(), 1u);
}

// Missing texts fall back to the defaults. The alert always uses warning style, and the Force Quit
// button has an empty key equivalent.
TEST_F(Termination, AlertShowsDefaultOrGivenTextsAndForceQuitHasNoKey) {
    struct Case {
        std::optional<std::string> title, keep, force;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, {"Quit is taking longer than expected.", "Keep Waiting", "Force Quit"}},
        {"Still saving", "Wait", "Quit Now", {"Still saving", "Wait", "Quit Now"}},
    };
    for (const Case& c : cases) {
        auto before = prompt->shown().size();
        start({.location = "Quit.texts", .message = "Info", .filename = "f", .title = c.title,
               .keepWaitingTitle = c.keep, .forceQuitTitle = c.force});
        // The stored completion shows the work has started.
        ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(done); }));
        advance(5);
        ASSERT_TRUE(pumpUntil([&] { return prompt->shown().size() == before + 1; }));
        const QuitPrompt::Alert alert = prompt->shown().back().alert;
        EXPECT_EQ(alert.messageText, c.expected[0]);
        EXPECT_EQ(alert.informativeText, "Info");
        EXPECT_TRUE(alert.warningStyle);
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{c.expected[1], c.expected[2]}));
        ASSERT_EQ(alert.keyEquivalents.size(), 2u);
        EXPECT_EQ(alert.keyEquivalents[1], "");
        // Clears done before calling it so TearDown cannot call it again. Waiting for idle keeps
        // the next case from meeting this shutdown.
        std::exchange(done, nullptr)(false);
        ASSERT_TRUE(pumpUntil([&] { return NativeApplicationTermination::isIdle(); }));
    }
}

// The second start still answers later, but starts no work, gives no second verdict and raises no
// second alert.
TEST_F(Termination, SecondRequestDuringTheWorkChangesNothing) {
    start({.location = "Quit.twice", .message = "m", .filename = "f"});
    ASSERT_TRUE(pumpUntil([&] { return operationRuns == 1; }));
    EXPECT_EQ(start({.location = "Quit.twice", .message = "m", .filename = "f"}), Application::TerminateReply::later);
    advance(5);
    ASSERT_TRUE(pumpUntil([&] { return prompt->isShowing(); }));
    done(true);
    ASSERT_TRUE(pumpUntil([&] { return !verdicts.empty(); }));
    pumpBriefly();
    EXPECT_EQ(operationRuns, 1);
    EXPECT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(prompt->shown().size(), 1u);
}

// A thrown error or a false ends the quit with no at once, even with a report in flight. Only the
// thrown error is logged, with its message and the request's filename; the plain false adds no
// row.
TEST_F(Termination, FailedOrRefusedWorkSaysNoAtOnceAndAQuitStartsOver) {
    ReportInFlight report;  // would hold back a successful quit
    start({.location = "Quit.fails", .message = "m", .filename = "TessivaneSensors/Test"});
    ASSERT_TRUE(pumpUntil([&] { return operationRuns == 1; }));
    done(std::make_exception_ptr(NativeAIError("child did not stop")));
    ASSERT_TRUE(pumpUntil([&] { return verdicts.size() == 1; }));
    EXPECT_FALSE(verdicts[0]);

    start({.location = "Quit.fails", .message = "m", .filename = "f"});
    ASSERT_TRUE(pumpUntil([&] { return operationRuns == 2; }));
    done(false);
    ASSERT_TRUE(pumpUntil([&] { return verdicts.size() == 2; }));
    EXPECT_FALSE(verdicts[1]);
    report.end();

    settleReports();
    auto failures = rowsAt("Quit.fails");
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(textOf(failures[0], "message"), "child did not stop");
    EXPECT_EQ(textOf(failures[0], "operation"), "shutdown");
    EXPECT_EQ(textOf(failures[0], "filename"), "TessivaneSensors/Test");
}

// A zero limit behaves as 5 s: nothing at 4.9, an alert at 5. It also logs a row whose details
// name the request's location.
TEST_F(Termination, ZeroLimitFallsBackToFiveSeconds) {
    start({.location = "Quit.zero", .message = "m", .timeout = NativeOperationTimeout::Duration(0), .filename = "f"});
    ASSERT_TRUE(pumpUntil([&] { return operationRuns == 1; }));
    advance(4.9);
    EXPECT_TRUE(prompt->shown().empty());
    advance(0.1);
    ASSERT_TRUE(pumpUntil([&] { return prompt->isShowing(); }));
    done(false);
    ASSERT_TRUE(pumpUntil([&] { return !verdicts.empty(); }));
    settleReports();
    auto fallback = rowsAt("NativeOperationDeadline.init");
    ASSERT_FALSE(fallback.empty());
    EXPECT_NE(textOf(fallback.back(), "details").find("Quit.zero"), std::string::npos);
}

// The application object asks its delegate, which runs the shutdown; the verdict terminates.
// The work waits at a gate the test opens (already open unless the test closes it), so what the
// test sees in between does not depend on how fast a pool thread picks the work up.
class QuittingDelegate : public Application::Delegate {
public:
    // Counts each ask, then runs the shutdown with a plain returning function. The work waits at
    // the gate for up to 30 s, marks stopped and reports success.
    Application::TerminateReply applicationShouldTerminate(Application&) override {
        ++asked;
        std::shared_future<void> gate = gate_;
        return NativeApplicationTermination::runShutdown(
            {.location = "Quit.delegate", .message = "m", .filename = "f"}, [this, gate]() {
                if (gate.valid()) gate.wait_for(std::chrono::seconds(30));
                stopped = true;
                return true;
            });
    }
    void applicationWillTerminate(Application&) override { ++willTerminate; }
    // Replaces the gate with one tied to opener_, so the next work waits until openGate.
    void closeGate() { gate_ = opener_.get_future().share(); }
    void openGate() {
        // Does nothing for a never-closed gate. The exchange on opened_ keeps set_value to one
        // call, since a promise accepts only one.
        if (gate_.valid() && !std::exchange(opened_, true)) opener_.set_value();
    }
    int asked = 0;
    int willTerminate = 0;
    std::atomic<bool> stopped{false};

private:
    std::promise<void> opener_;
    std::shared_future<void> gate_;
    bool opened_ = false;
};

// Two requests before the run loop runs give one ask. While the gate is closed the application
// awaits the reply. Opening the gate lets the work finish, and the yes verdict terminates the
// application with one willTerminate.
TEST_F(Termination, ApplicationTerminatesOnTheVerdictAndQuitRequestsDoNotStack) {
    auto delegate = std::make_shared<QuittingDelegate>();
    delegate->closeGate();
    struct OpenAtEnd {
        QuittingDelegate& delegate;
        ~OpenAtEnd() { delegate.openGate(); }  // a failed assertion must not leave the work waiting
    } openAtEnd{*delegate};
    Application::shared().setDelegate(delegate);
    NativeApplicationTermination::requestQuit();
    NativeApplicationTermination::requestQuit();  // before the run loop ran the first: ignored
    ASSERT_TRUE(pumpUntil([&] { return delegate->asked == 1; }));
    EXPECT_TRUE(Application::shared().isAwaitingTerminationReply());
    EXPECT_FALSE(Application::shared().hasTerminated());
    delegate->openGate();
    ASSERT_TRUE(pumpUntil([&] { return Application::shared().hasTerminated(); }));
    EXPECT_TRUE(delegate->stopped);
    EXPECT_EQ(delegate->willTerminate, 1);
    pumpBriefly();
    EXPECT_EQ(delegate->asked, 1);
}

// Once a shutdown has gone idle and the application is reset, a new quit request asks the delegate
// again.
TEST_F(Termination, LaterQuitRequestAsksAgain) {
    auto delegate = std::make_shared<QuittingDelegate>();
    Application::shared().setDelegate(delegate);
    NativeApplicationTermination::requestQuit();
    ASSERT_TRUE(pumpUntil([&] { return delegate->asked == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return NativeApplicationTermination::isIdle(); }));
    Application::shared().resetForTesting();
    Application::shared().setClock(clock);
    Application::shared().setDelegate(delegate);
    NativeApplicationTermination::requestQuit();
    ASSERT_TRUE(pumpUntil([&] { return delegate->asked == 2; }));
    ASSERT_TRUE(pumpUntil([&] { return NativeApplicationTermination::isIdle(); }));
}

TEST(TerminationForceQuit, ForceQuitEndsTheProcessWithStatusOne) {
    // Threadsafe style runs the block in a fresh child process, so the shared application state
    // there starts unset.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The prompt answers with its second button, Force Quit, and the work never completes.
    // Advancing to 5 s shows the alert, and answering it must end the process with status 1;
    // exit(0) is reached only if pumpUntil gives up first.
    EXPECT_EXIT(
        {
            setClientConfig(Testing::offlineConfig());
            auto clock = std::make_shared<ManualApplicationClock>();
            Application::shared().setClock(clock);
            Application::shared().setQuitPrompt(
                std::make_shared<ScriptedQuitPrompt>(QuitPrompt::secondButtonResponse));
            NativeApplicationTermination::runShutdown({.location = "Quit.force", .message = "m", .filename = "f"},
                                                      [](Completion) {});  // never ends
            pumpBriefly();
            clock->advance(5);
            pumpUntil([] { return false; });
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace TessivaneSensors
