/*
 * Tests the admission limit shared by all read-only billing queries, a counter of running
 * operations read through `NativeBillingQueryAdmission::shared().running()`. Each test first
 * records that count as its baseline and compares against it, because the admission is shared and
 * other tests may still hold places. Bodies are held open on a shared-future gate, so a place
 * stays taken until the test opens it. `eventually` waits for the count to settle, since a place
 * can be given back after the caller has already been answered.
 */
#include "TessivaneSensors/account/NativeBillingReadOnlyQuery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/native/http/NativeURLError.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/runtime/Task.h"

namespace TessivaneSensors {
namespace {

using namespace std::chrono_literals;

int running() { return NativeBillingQueryAdmission::shared().running(); }

/// Waits (bounded) until `condition` holds.
template <class F>
bool eventually(F condition) {
    // Polls every 2 ms for at most 20 seconds and returns whether the condition was met instead of
    // failing, so each caller picks EXPECT or ASSERT.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(NativeBillingReadOnlyQuery, ValuesAndErrorsPassThroughAndGiveThePlaceBack) {
    const int before = running();
    EXPECT_EQ(NativeBillingReadOnlyQuery<std::string>::perform([] { return std::string("plan"); }), "plan");
    EXPECT_THROW(NativeBillingReadOnlyQuery<int>::perform([]() -> int { throw std::logic_error("refused"); }),
                 std::logic_error);
    // Checked with `eventually` rather than at once, because the place may be given back just
    // after `perform` has returned or thrown.
    EXPECT_TRUE(eventually([&] { return running() == before; }));
}

TEST(NativeBillingReadOnlyQuery, SixtyFifthQueryIsRefusedAtOnceUntilAPlaceIsFree) {
    const int before = running();
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::vector<std::thread> callers;
    // Fills exactly the places still free: with a limit of 64 and 2 places already held, 62
    // callers start, and each one blocks on the gate inside its body.
    for (int i = 0; i < NativeBillingQueryAdmission::limit - before; ++i) {
        callers.emplace_back([gate, i] {
            EXPECT_EQ(NativeBillingReadOnlyQuery<int>::perform([gate, i] {
                          gate.wait();
                          return i;
                      }),
                      i);
        });
    }
    // The extra call must wait until every place is taken; otherwise it could claim a place that a
    // slower caller had not reached yet.
    ASSERT_TRUE(eventually([] { return running() == NativeBillingQueryAdmission::limit; }));
    std::atomic<bool> ran = false;
    try {
        NativeBillingReadOnlyQuery<int>::perform([&] {
            ran = true;
            return 0;
        });
        ADD_FAILURE() << "the query over the limit was run";
    } catch (const NativeErrorException& refusal) {
        // Refusal comes as this domain, code 1 and an empty userInfo, and it is thrown without
        // running the body.
        EXPECT_EQ(refusal.error().domain, "NativeBillingReadOnlyQuery.capacity");
        EXPECT_EQ(refusal.error().code, 1);
        EXPECT_TRUE(refusal.error().userInfo.empty());
    }
    EXPECT_FALSE(ran);
    // Opening the gate lets each held query return its index. Joining the callers before checking
    // the count ensures no thread still holds a place.
    open.set_value();
    for (auto& caller : callers) caller.join();
    ASSERT_TRUE(eventually([&] { return running() == before; }));
    EXPECT_EQ(NativeBillingReadOnlyQuery<int>::perform([] { return 7; }), 7);
}

TEST(NativeBillingReadOnlyQuery, DeadlineAnswersFirstButThePlaceIsHeldUntilTheOperationEnds) {
    const int before = running();
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    try {
        NativeBillingReadOnlyQuery<int>::perform(
            [gate] {
                gate.wait();  // ignores cancellation, as a stuck transfer would
                return 1;
            },
            0.05);
        ADD_FAILURE() << "no deadline";
    } catch (const NativeURLError& error) {
        EXPECT_EQ(error.code(), NativeURLError::timedOut);
    }
    // Compared at once, not with `eventually`, because the timed-out body must still be holding
    // its place here.
    EXPECT_EQ(running(), before + 1);  // the operation still runs
    open.set_value();
    EXPECT_TRUE(eventually([&] { return running() == before; }));
}

TEST(NativeBillingReadOnlyQuery, CancelledCallerIsAnsweredAtOnceAndAnAlreadyCancelledOneRunsNothing) {
    const int before = running();
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<bool> cancelled = false, started = false;
    TaskHandle caller = Task::spawn([&] {
        try {
            NativeBillingReadOnlyQuery<int>::perform([&, gate] {
                started = true;
                gate.wait();
                return 1;
            });
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    // Cancelling only after the body has started makes the cancellation reach a running query
    // rather than the admission step.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    caller.cancel();
    // The wait is bounded at 10, and the caller must get `CancellationError` while the body is
    // still blocked.
    EXPECT_TRUE(caller.waitFor(10));  // answered although the operation goes on
    EXPECT_TRUE(cancelled);
    open.set_value();
    EXPECT_TRUE(eventually([&] { return running() == before; }));

    std::atomic<bool> ran = false, refused = false;
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    TaskHandle late = Task::spawn([&, start] {
        start.wait();
        try {
            NativeBillingReadOnlyQuery<int>::perform([&] {
                ran = true;
                return 1;
            });
        } catch (const CancellationError&) {
            refused = running() == before;  // nothing reserved
        }
    });
    // The cancel is ordered before `go`, so the task is already cancelled when it calls `perform`.
    // It must throw without taking a place or running the body.
    late.cancel();
    go.set_value();
    late.wait();
    EXPECT_TRUE(refused);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace TessivaneSensors
