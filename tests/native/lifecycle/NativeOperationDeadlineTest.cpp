// Operation deadlines: one overrun report at most, whichever of the timer and the finish reaches
// the delivery queue first; cancellation before and after the timer; refused limits; and
// `runOperation` passing results, errors, context and cancellation through.

#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/ShutdownTestSupport.h"
#include "support/TestSupport.h"
#include "TessivaneSensors/native/logs/NativeDiagnosticScope.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/lifecycle/NativeOperationDeadline.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/UUID.h"
#include "TessivaneSensors/platform/runtime/Task.h"

namespace TessivaneSensors {
namespace {

using Testing::rowsAt;
using Testing::settleReports;
using Testing::textOf;

// Tests NativeOperationDeadline and runOperation against a manual clock: `make` arms a deadline
// whose timer fires only when the test calls `clock.advance`, while `moveWithoutFiring` lets time
// pass with the timer held back. Together they let each test choose whether the finish or the
// firing happens first. Reports travel through the delivery queue and land as diagnostics rows,
// which `settleReports` waits for before `rowsAt` reads them by location. SetUp clears old rows
// and TearDown settles outstanding reports, so late reports from one test never reach the next
// test's counts.
class Deadline : public ::testing::Test {
protected:
    void SetUp() override {
        setClientConfig(Testing::offlineConfig());
        // Settling before the clear below lets reports still queued from an earlier test land
        // first, so they are removed rather than showing up later among this test's rows.
        settleReports();
        NativeLogs::shared().removeAll();  // each test counts only its own rows
    }
    void TearDown() override { settleReports(); }

    std::shared_ptr<NativeOperationDeadline> make(const std::string& location, double seconds,
                                                  std::optional<NativeDiagnosticContext> context = std::nullopt) {
        // Passing the test's clock makes the deadline's timer wait on it instead of on real time.
        return NativeOperationDeadline::make(location, NativeOperationTimeout::Duration(seconds), "TessivaneSensors/Test",
                                             std::move(context), Testing::offlineConfig(), clock);
    }

    ManualApplicationClock clock;
};

TEST_F(Deadline, TimerReportsTheOverrunOnceWithTheLimitAndElapsedTime) {
    auto deadline = make("DeadlineTest.timer", 120);
    // Reaching exactly the 120-second limit fires the timer; the row's elapsedMs is 120000.0,
    // which is 120 s times 1000.
    clock.advance(120);
    settleReports();
    clock.advance(10);
    deadline->finish();  // the operation ends later still: nothing more
    settleReports();
    auto rows = rowsAt("DeadlineTest.timer");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(textOf(rows[0], "message"), "Operation DeadlineTest.timer exceeded 120.0 seconds.");
    EXPECT_EQ(textOf(rows[0], "filename"), "TessivaneSensors/Test");
    EXPECT_EQ(textOf(rows[0], "operation"), "DeadlineTest.timer");
    // elapsedMs appears only inside the row's context text, so the check searches that text rather
    // than comparing all of it.
    EXPECT_NE(textOf(rows[0], "context").find("elapsedMs: Optional(120000.0)"), std::string::npos)
        << textOf(rows[0], "context");
    EXPECT_NE(textOf(rows[0], "details").find("timeoutSeconds"), std::string::npos);
}

TEST_F(Deadline, LateFinishThatWinsTheRaceReportsItsOwnElapsedTime) {
    NativeDiagnosticContext context;
    context.pageId = "page";
    // With 0.25 s as the limit, the finish at 0.5 s is itself an overrun.
    auto deadline = make("DeadlineTest.finishFirst", 0.25, context);
    clock.moveWithoutFiring(0.5);  // the timer thread is late
    deadline->finish();
    // The timer fires after the finish has already queued its report, so it finds the overrun
    // decided: the row count stays at one and the elapsed time is the finish's 500 ms.
    clock.advance(0);  // now the timer fires, after the finish is queued
    settleReports();
    auto rows = rowsAt("DeadlineTest.finishFirst");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(textOf(rows[0], "message"), "Operation DeadlineTest.finishFirst exceeded 0.25 seconds.");
    EXPECT_EQ(textOf(rows[0], "pageId"), "page");
    EXPECT_EQ(textOf(rows[0], "operation"), "<none>");  // the given context is kept as it is
    EXPECT_NE(textOf(rows[0], "context").find("elapsedMs: Optional(500.0)"), std::string::npos);
}

TEST_F(Deadline, EndsWithoutReportWhenOnTimeOrCancelledBeforeTheTimer) {
    auto onTime = make("DeadlineTest.quiet", 5);
    clock.advance(4);
    onTime->finish();
    // The second deadline uses the same location, so a stray report from either one would show up
    // under one name.
    auto cancelledLate = make("DeadlineTest.quiet", 5);
    clock.moveWithoutFiring(6);  // past the limit, timer not yet fired
    // finish(true) ends the deadline as a cancellation; because it comes before the timer fires,
    // no report is made even though 6 s is past the 5 s limit.
    cancelledLate->finish(true);
    // Advancing well past every limit would fire any timer still armed; no row and zero pending
    // timers show that both finishes took their timers off the clock.
    clock.advance(10);
    settleReports();
    EXPECT_TRUE(rowsAt("DeadlineTest.quiet").empty());
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(Deadline, CancellationAfterTheTimerFiredLeavesTheReport) {
    auto deadline = make("DeadlineTest.afterFire", 1);
    clock.advance(1);
    settleReports();
    // Cancelling after the timer has fired does not withdraw the overrun row already filed.
    deadline->finish(true);
    settleReports();
    EXPECT_EQ(rowsAt("DeadlineTest.afterFire").size(), 1u);
}

TEST_F(Deadline, RefusedLimitIsReportedAndReplacedByFiveSeconds) {
    // Each case pairs a refused limit with the text it must appear as in the fallback row's
    // details.
    const std::pair<double, const char*> cases[] = {{0.0, "0.0"}, {-2.5, "-2.5"}};
    for (auto& [seconds, text] : cases) {
        SCOPED_TRACE(text);
        // Counting the init rows before each case lets the loop check that each refused limit adds
        // exactly one.
        auto before = rowsAt("NativeOperationDeadline.init").size();
        auto deadline = make("DeadlineTest.refused", seconds);
        EXPECT_EQ(deadline->seconds(), 5.0);
        // Advancing 5 s fires the 5-second replacement timer, which gives the two
        // DeadlineTest.refused rows checked after the loop.
        clock.advance(5);
        settleReports();
        auto fallback = rowsAt("NativeOperationDeadline.init");
        ASSERT_EQ(fallback.size(), before + 1);
        EXPECT_EQ(textOf(fallback.back(), "message"),
                  "Native operation timeout must be positive and finite; using 5 seconds.");
        const std::string details = textOf(fallback.back(), "details");
        // The details are JSON text held inside a string, so the quotes around timeoutSeconds and
        // its value appear escaped.
        EXPECT_NE(details.find(std::string(R"(timeoutSeconds\":\")") + text), std::string::npos) << details;
    }
    auto overruns = rowsAt("DeadlineTest.refused");
    ASSERT_EQ(overruns.size(), 2u);
    EXPECT_EQ(textOf(overruns[0], "message"), "Operation DeadlineTest.refused exceeded 5.0 seconds.");
}

TEST_F(Deadline, RealTimerAndFinishRacingReportEachOverrunExactlyOnce) {
    std::vector<std::shared_ptr<NativeOperationDeadline>> deadlines;
    // Without a clock argument these deadlines run on real timers of 2 ms each.
    for (int i = 0; i < 40; ++i)
        deadlines.push_back(NativeOperationDeadline::make("DeadlineTest.race", NativeOperationTimeout::Duration(0.002),
                                                          "f", std::nullopt, Testing::offlineConfig()));
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // every limit has passed
    // Each finish now races its real timer; 40 rows in total means each deadline filed its overrun
    // exactly once, whichever side reached the queue first.
    for (auto& deadline : deadlines) deadline->finish();
    settleReports();
    EXPECT_EQ(rowsAt("DeadlineTest.race").size(), 40u);
}

TEST_F(Deadline, ArmingNeverWaitsForTheDeliveryQueue) {
    // Hold the delivery queue; a deadline made meanwhile must still be made at once, and its
    // end must still be decided correctly once the queue runs again.
    auto release = std::make_shared<std::promise<void>>();
    auto held = std::make_shared<std::atomic<bool>>(true);
    // The queued block holds the delivery queue until the promise is set, or for at most 30 s, and
    // clears `held` only after that.
    NativeErrorDelivery::queue().async([release, held] {
        release->get_future().wait_for(std::chrono::seconds(30));
        *held = false;
    });
    auto deadline = make("DeadlineTest.busyQueue", 1);
    // This is read right after make returns; a true value means the deadline was armed while the
    // queue was blocked.
    const bool madeWhileHeld = *held;
    clock.advance(2);  // fires while the queue is still held: the firing waits its turn
    deadline->finish();
    // Releasing the queue lets the queued firing and finish run in turn; one row and no pending
    // timer show the end was decided once.
    release->set_value();
    settleReports();
    EXPECT_TRUE(madeWhileHeld);
    EXPECT_EQ(rowsAt("DeadlineTest.busyQueue").size(), 1u);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

// ---- runOperation ----

class RunOperation : public Deadline {};

// A separate exception type lets the error check confirm that runOperation rethrows the thrown
// type unchanged.
struct OperationFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

TEST_F(RunOperation, ResultAndErrorPassThroughFromAnotherThread) {
    auto caller = std::this_thread::get_id();
    // The body runs on another thread, as the thread-id check shows, and its return value still
    // comes back to the caller.
    int value = runOperation({.location = "RunTest.value", .filename = "f"}, [&] {
        EXPECT_NE(std::this_thread::get_id(), caller);
        return 42;
    });
    EXPECT_EQ(value, 42);
    EXPECT_THROW(runOperation({.location = "RunTest.error", .filename = "f"},
                              []() -> int { throw OperationFailure("disk gone"); }),
                 OperationFailure);
    runOperation({.location = "RunTest.void", .filename = "f"}, [] {});
    settleReports();
    // The quick operation ends within its limit, so it files no overrun row.
    EXPECT_TRUE(rowsAt("RunTest.value").empty());
}

TEST_F(RunOperation, WorkingContextIsCompletedAndBoundInsideOnly) {
    std::optional<NativeDiagnosticContext> seen;
    auto capture = [&] { seen = NativeDiagnosticScope::context(); };

    // With no scope around the call and no context given, the body sees no bound context at all.
    runOperation({.location = "RunTest.none", .filename = "f"}, capture);
    EXPECT_FALSE(seen);

    NativeDiagnosticContext scoped;
    scoped.pageId = "p";
    NativeDiagnosticScope::withContext(scoped, [&] { runOperation({.location = "RunTest.scoped", .filename = "f"}, capture); });
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->pageId, "p");
    // Inside a scope, the working context keeps the scope's pageId, takes the location as its
    // operation and gains a fresh requestId in standard UUID text.
    EXPECT_EQ(seen->operation, "RunTest.scoped");
    ASSERT_TRUE(seen->requestId);
    EXPECT_TRUE(UUID::isStandardText(*seen->requestId));
    std::string firstRequest = *seen->requestId;

    NativeDiagnosticContext given;
    given.operation = "";
    // A context passed in the options is used as given; here there is no scope around the call.
    runOperation({.location = "RunTest.given", .filename = "f", .context = given}, capture);
    EXPECT_EQ(seen->operation, "");  // empty is kept
    // Each run gets its own requestId, so this one differs from the one seen in the scoped run.
    EXPECT_NE(seen->requestId, firstRequest);
}

TEST_F(RunOperation, OverrunIsReportedWhileTheOperationRunsOnToItsResult) {
    // A 1 ms timeout makes the overrun certain while the body is still running.
    int value = runOperation({.location = "RunTest.slow", .timeout = std::chrono::milliseconds(1), .filename = "f"}, [] {
        // Finishes only once the overrun has been filed: the deadline never interrupts it.
        for (int i = 0; i < 20000 && rowsAt("RunTest.slow").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return 7;
    });
    // The overrun report leaves the result alone: the body's 7 still reaches the caller.
    EXPECT_EQ(value, 7);
    settleReports();
    auto rows = rowsAt("RunTest.slow");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(textOf(rows[0], "operation"), "RunTest.slow");
}

TEST_F(RunOperation, CancelledCallerGetsCancellationOnlyWhenTheOperationCanFail) {
    std::atomic<int> runs{0};
    bool cancelledError = false;
    int infallibleValue = 0;
    std::atomic<bool> go{false};
    // The caller task spins on `go` until cancel has been called, so both runOperation calls start
    // inside a task that is already cancelled.
    TaskHandle caller = Task::detached([&] {
        while (!go) std::this_thread::yield();
        try {
            // A body that can throw is not run in a cancelled task; runOperation throws
            // CancellationError instead.
            runOperation({.location = "RunTest.cancelled", .filename = "f"}, [&] { return ++runs; });
        } catch (const CancellationError&) {
            cancelledError = true;
        }
        // A noexcept body cannot report cancellation, so it runs and its value is returned.
        infallibleValue = runOperation({.location = "RunTest.cancelled", .filename = "f"},
                                       [&]() noexcept { return ++runs; });
    });
    caller.cancel();
    go = true;
    caller.wait();
    EXPECT_TRUE(cancelledError);
    EXPECT_EQ(infallibleValue, 1);
    // runs is 1: only the noexcept body ran, so the first call skipped its body entirely.
    EXPECT_EQ(runs, 1);
}

TEST_F(RunOperation, CancellingTheWaitingCallerCancelsTheOperationWithoutReport) {
    std::atomic<bool> started{false};
    bool sawCancellation = false;
    TaskHandle caller = Task::detached([&] {
        sawCancellation = runOperation({.location = "RunTest.cancelWhileWaiting", .timeout = std::chrono::seconds(60),
                                        .filename = "f"},
                                       [&] {
                                           // The body spins until Task::isCancelled turns true on
                                           // its own thread, which can happen only if the caller's
                                           // cancellation reaches the operation.
                                           started = true;
                                           while (!Task::isCancelled()) std::this_thread::yield();
                                           return true;
                                       });
    });
    while (!started) std::this_thread::yield();
    // The caller is cancelled while it waits for the body; the body then returns true, and
    // runOperation hands that back to the caller.
    caller.cancel();
    caller.wait();
    EXPECT_TRUE(sawCancellation);
    settleReports();
    // The 60 s limit is never reached, and the cancellation itself files no row.
    EXPECT_TRUE(rowsAt("RunTest.cancelWhileWaiting").empty());
}

}  // namespace
}  // namespace TessivaneSensors
