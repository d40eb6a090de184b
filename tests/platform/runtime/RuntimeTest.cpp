// The runtime stand-ins: serial queues, timers, tasks with task-local values and cancellation,
// the main executor.

#include <time.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "TessivaneSensors/native/logs/NativeDiagnosticScope.h"
#include "TessivaneSensors/platform/runtime/Clock.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"
#include "TessivaneSensors/platform/runtime/ShortTimeSlices.h"
#include "TessivaneSensors/platform/runtime/Task.h"
#include "TessivaneSensors/platform/runtime/TaskLocal.h"
#include "TessivaneSensors/platform/runtime/ThreadPool.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

double bootSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(SerialQueue, RunsJobsOneAtATimeInPostingOrder) {
    SerialQueue queue("test-order");
    std::vector<int> seen;
    std::atomic<int> concurrent{0};
    std::atomic<bool> overlapped{false};
    for (int i = 0; i < 500; ++i)
        queue.async([&, i] {
            if (concurrent.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            concurrent.fetch_sub(1);
        });
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncReturnsValuesPassesExceptionsAndRunsInPlaceOnItsOwnQueue) {
    SerialQueue queue("test-sync");
    EXPECT_EQ(queue.sync([] { return 42; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
    // A nested sync on the same queue would deadlock a plain serial queue; here it runs in place.
    int nested = queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        return queue.sync([] { return 7; });
    });
    EXPECT_EQ(nested, 7);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, AJobThatThrowsDoesNotStopTheQueue) {
    SerialQueue queue("test-throw");
    queue.async([] { throw std::runtime_error("job failure"); });
    EXPECT_EQ(queue.sync([] { return 1; }), 1);
}

TEST(SerialQueue, TimersFireOnTheQueueAndCancelledTimersNever) {
    SerialQueue queue("test-timers");
    std::promise<bool> fired;
    queue.after(0.01, [&] { fired.set_value(queue.isCurrent()); });
    std::atomic<bool> cancelledRan{false};
    QueueTimer cancelled = queue.after(0.05, [&] { cancelledRan = true; });
    cancelled.cancel();
    auto future = fired.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(future.get());
    // A later timer proves the cancelled one's time has passed.
    std::promise<void> later;
    queue.after(0.1, [&] { later.set_value(); });
    later.get_future().wait();
    queue.sync([] {});
    EXPECT_FALSE(cancelledRan);
    EXPECT_TRUE(cancelled.isCancelled());
}

TEST(ContinuousTimer, FiresAfterItsTimeOnTheBootClockAndNeverOnceCancelled) {
    // Longer than one steady slice, so that the wait is re-armed on the way.
    const double started = bootSeconds();
    std::promise<double> fired;
    scheduleContinuousTimer(1.3, [&](const QueueTimer&) { fired.set_value(bootSeconds()); });
    std::atomic<bool> cancelledRan{false};
    QueueTimer cancelled = scheduleContinuousTimer(1.2, [&](const QueueTimer&) { cancelledRan = true; });
    std::promise<void> cancelledMidway;
    scheduleTimer(0.5, [&](const QueueTimer&) {
        cancelled.cancel();
        cancelledMidway.set_value();
    });
    cancelledMidway.get_future().wait();
    auto future = fired.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_GE(future.get() - started, 1.3);
    EXPECT_FALSE(cancelledRan);
    std::promise<void> atOnce;
    scheduleContinuousTimer(-1, [&](const QueueTimer&) { atOnce.set_value(); });
    EXPECT_EQ(atOnce.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(SleepContinuously, EndsAfterItsTimeOrAtOnceWhenCancelled) {
    const double started = bootSeconds();
    EXPECT_TRUE(sleepContinuously(0.05, {}));
    EXPECT_GE(bootSeconds() - started, 0.05);
    EXPECT_TRUE(sleepContinuously(0, {}));
    EXPECT_TRUE(sleepContinuously(-1, {}));

    std::stop_source already;
    already.request_stop();
    EXPECT_FALSE(sleepContinuously(86400, already.get_token()));

    // A day's sleep, cancelled once it has begun: it ends on the cancellation, not the day (the
    // bound is only how long the test waits for it).
    std::stop_source stop;
    std::latch sleeping(1);
    auto result = std::async(std::launch::async, [&] {
        sleeping.count_down();
        return sleepContinuously(86400, stop.get_token());
    });
    sleeping.wait();
    stop.request_stop();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

/// Requests the stop when the test leaves its scope, so that a failed assertion never leaves a
/// day's sleep for the test's end to wait on.
struct StopOnExit {
    std::stop_source& source;
    ~StopOnExit() { source.request_stop(); }
};

/// A field of /proc/self/task/<tid>/<file>: the text after `key` up to the line's end.
std::string taskField(pid_t tid, const std::string& file, const std::string& key) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return "";
}

TEST(SleepContinuously, TheSleepingThreadIsNotWokenBeforeItsEnd) {
    // An idle application sleeps a day between its update checks: its thread must stay
    // asleep, not wake every second to look at the clock.
    std::stop_source stop;
    std::atomic<pid_t> sleeper{0};
    std::latch started(1);
    auto result = std::async(std::launch::async, [&] {
        sleeper = ::gettid();
        started.count_down();
        return sleepContinuously(86400, stop.get_token());
    });
    const StopOnExit stopAtTheEnd{stop};  // whatever fails below, the sleep ends before the test
    started.wait();
    const pid_t tid = sleeper;
    // Wait until the thread has gone to sleep.
    const auto asleep = [&] { return taskField(tid, "status", "State:").find("S (sleeping)") != std::string::npos; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!asleep() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(asleep());
    const std::string before = taskField(tid, "status", "voluntary_ctxt_switches:");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(taskField(tid, "status", "voluntary_ctxt_switches:"), before) << "the sleeping thread woke";
    stop.request_stop();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

TEST(SerialQueue, ZeroAndNegativeDelaysFireAtOnce) {
    SerialQueue queue("test-timer-zero");
    std::promise<void> a, b;
    queue.after(0, [&] { a.set_value(); });
    queue.after(-5, [&] { b.set_value(); });
    EXPECT_EQ(a.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(b.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(ThreadPool, GrowsWhenEveryThreadIsBlocked) {
    // Jobs that wait for each other finish only when the pool runs them all at once.
    constexpr int jobs = 8;
    std::atomic<int> arrived{0};
    std::mutex mutex;
    std::condition_variable cv;
    std::unique_ptr<ThreadPool> pool = std::make_unique<ThreadPool>(16, std::chrono::milliseconds(100));
    for (int i = 0; i < jobs; ++i)
        pool->post([&] {
            std::unique_lock lock(mutex);
            if (++arrived == jobs) cv.notify_all();
            cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == jobs; });
        });
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == jobs; }));
    }
    pool.reset();  // waits for every job before the state they share goes away
}

TEST(SerialQueue, AnyNumberOfPoolTasksWaitingOnAQueueNeverStarveIt) {
    // Several times more waiters than the pool has threads: a queue that needed a pool thread
    // to run would never get one, and every waiter would wait for ever.
    struct Shared {
        SerialQueue queue{"test-burst"};
        std::atomic<int> ran{0};
    };
    auto shared = std::make_shared<Shared>();
    std::vector<TaskHandle> waiters;
    for (int i = 0; i < 4 * 128; ++i)
        waiters.push_back(Task::detached([shared] {
            shared->queue.sync([&] {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                ++shared->ran;
            });
        }));
    for (auto& waiter : waiters) ASSERT_TRUE(waiter.waitFor(120)) << "a waiter is stuck";
    EXPECT_EQ(shared->ran.load(), 4 * 128);
}

TEST(ThreadPool, AThreadWaitingInABlockingRegionLeavesRoomForWhatItWaitsFor) {
    auto pool = std::make_unique<ThreadPool>(1, std::chrono::milliseconds(100));
    ThreadPool* raw = pool.get();
    auto done = std::make_shared<std::promise<bool>>();
    pool->post([raw, done] {
        auto inner = std::make_shared<std::promise<void>>();
        auto innerDone = inner->get_future();
        raw->post([inner] { inner->set_value(); });
        ThreadPool::BlockingRegion blocking;  // the pool's only thread now waits on the pool
        done->set_value(innerDone.wait_for(std::chrono::seconds(30)) == std::future_status::ready);
    });
    auto result = done->get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(result.get());
    pool.reset();  // waits for both jobs before the pool goes
}

TEST(ThreadPool, AThreadThatCannotBeMadeLeavesTheCountTrueAndTellsTheCaller) {
    // The third thread the pool asks for is refused, as a user at a thread limit is.
    std::atomic<int> asked{0};
    const ThreadPool::TestHooks hooks{.beforeThread = [&] {
        if (++asked == 3) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    }};
    ThreadPool::setTestHooks(&hooks);
    auto pool = std::make_unique<ThreadPool>(16, std::chrono::milliseconds(100));
    std::latch release(1);
    std::atomic<int> ran{0};
    auto holding = [&] {
        release.wait();
        ++ran;
    };
    pool->post(holding);
    pool->post(holding);
    EXPECT_EQ(pool->threadCount(), 2u);
    try {
        pool->post([&] { ran += 100; });
        ADD_FAILURE() << "the refused thread was not reported";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EAGAIN);
    }
    EXPECT_EQ(pool->threadCount(), 2u);
    pool->post(holding);  // the fourth thread is made
    EXPECT_EQ(pool->threadCount(), 3u);
    ThreadPool::setTestHooks(nullptr);
    release.count_down();
    pool.reset();  // waits for every job it kept
    EXPECT_EQ(ran.load(), 3) << "the job of the refused thread was kept, or another was lost";
}

TEST(SerialQueue, AJobNoThreadCanRunIsRefusedEachTimeNeverLeftBehind) {
    // In a child that can make no thread: neither the queue's own thread nor one of the pool's.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!Testing::refuseThreads()) ::_exit(3);
        SerialQueue queue("test-no-thread");
        int refused = 0;
        for (int i = 0; i < 2; ++i) {
            try {
                queue.async([] {});
            } catch (const std::system_error& error) {
                if (error.code().value() == EAGAIN) ++refused;
            }
        }
        ::_exit(refused == 2 ? 0 : 1);  // the second, too: not queued behind a drainer that never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TaskLocal<int>& number() {
    static TaskLocal<int> local;
    return local;
}

TEST(TaskLocal, BindingsNestAndEndWithTheirBody) {
    EXPECT_FALSE(number().get());
    number().withValue(1, [] {
        EXPECT_EQ(number().get(), 1);
        number().withValue(2, [] { EXPECT_EQ(number().get(), 2); });
        EXPECT_EQ(number().get(), 1);
        number().withValue(std::nullopt, [] { EXPECT_FALSE(number().get()); });
        EXPECT_EQ(number().get(), 1);
    });
    EXPECT_FALSE(number().get());
}

TEST(TaskLocal, ChildTasksInheritTheBindingAtSpawnDetachedTasksNone) {
    std::optional<int> inChild, inDetached;
    TaskHandle child, detached;
    number().withValue(5, [&] {
        child = Task::spawn([&] { inChild = number().get(); });
        detached = Task::detached([&] { inDetached = number().get(); });
    });
    child.wait();
    detached.wait();
    EXPECT_EQ(inChild, 5);
    EXPECT_FALSE(inDetached);
}

TEST(NativeDiagnosticScope, ContextIsTaskLocal) {
    EXPECT_FALSE(NativeDiagnosticScope::context());
    NativeDiagnosticContext outer;
    outer.operation = "outer";
    NativeDiagnosticContext inner;
    inner.operation = "inner";
    NativeDiagnosticScope::withContext(outer, [&] {
        EXPECT_EQ(NativeDiagnosticScope::context(), outer);
        NativeDiagnosticScope::withContext(inner, [&] { EXPECT_EQ(NativeDiagnosticScope::context(), inner); });
        EXPECT_EQ(NativeDiagnosticScope::context(), outer);
    });
    EXPECT_FALSE(NativeDiagnosticScope::context());
}

TEST(Task, CancellationReachesTheBodyThroughItsStopToken) {
    std::promise<void> started;
    TaskHandle task = Task::detached([&] {
        started.set_value();
        while (!Task::isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    started.get_future().wait();
    EXPECT_FALSE(task.isFinished());
    task.cancel();
    EXPECT_TRUE(task.waitFor(10));
    EXPECT_TRUE(task.isCancelled());
    EXPECT_FALSE(Task::isCancelled());  // the test's own thread is no task
}

TEST(MainExecutor, RunsPostedJobsInOrderOnTheRunningThreadUntilStopped) {
    MainExecutor& main = MainExecutor::shared();
    std::vector<int> order;
    std::atomic<bool> onMain{true};
    for (int i = 0; i < 3; ++i)
        main.post([&, i] {
            order.push_back(i);
            if (!main.isMainThread()) onMain = false;
        });
    main.post([&] { main.stop(); });
    std::thread loop([&] { main.run(); });
    loop.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(main.isRunning());
}

TEST(ShortTimeSlices, ShortenTheThreadsSliceForTheirLifeAndThoseOfThreadsStartedMeanwhile) {
    const std::optional<std::uint64_t> before = ShortTimeSlices::currentSlice();
    ASSERT_TRUE(before.has_value());
    std::optional<std::uint64_t> during, started;
    {
        const ShortTimeSlices shortened;
        during = ShortTimeSlices::currentSlice();
        std::thread([&] { started = ShortTimeSlices::currentSlice(); }).join();
    }
    if (during != ShortTimeSlices::sliceNanoseconds)
        GTEST_SKIP() << "this kernel keeps no time slice of a thread's own (Linux 6.12 and later do), or refuses one";
    EXPECT_EQ(started, ShortTimeSlices::sliceNanoseconds);
    EXPECT_EQ(ShortTimeSlices::currentSlice(), before);

    // A thread of the deadline policy, whose runtime is its budget, not a slice, is left as it is.
    struct DeadlineAttributes {
        std::uint32_t size = sizeof(DeadlineAttributes);
        std::uint32_t policy = 6;  // SCHED_DEADLINE
        std::uint64_t flags = 0;
        std::int32_t nice = 0;
        std::uint32_t priority = 0;
        std::uint64_t runtime = 10'000'000;
        std::uint64_t deadline = 30'000'000;
        std::uint64_t period = 30'000'000;
    };
    std::optional<std::uint64_t> deadlineDuring;
    bool deadlineTaken = false;
    std::thread([&] {
        DeadlineAttributes attributes;
        if (::syscall(SYS_sched_setattr, 0, &attributes, 0) != 0) return;
        deadlineTaken = true;
        const ShortTimeSlices shortened;
        deadlineDuring = ShortTimeSlices::currentSlice();
    }).join();
    if (!deadlineTaken) GTEST_SKIP() << "this process may not give a thread the deadline policy (it takes CAP_SYS_NICE)";
    EXPECT_EQ(deadlineDuring, DeadlineAttributes{}.runtime);
}

// A worker that a thread in short slices starts (as a command connection grows the shared pool
// when it blocks) lives on to run anyone's jobs: it runs them in the usual slices.
TEST(ShortTimeSlices, APoolWorkerStartedFromAThreadInShortSlicesRunsItsJobsInTheUsualOnes) {
    const std::optional<std::uint64_t> usual = ShortTimeSlices::currentSlice();
    ASSERT_TRUE(usual.has_value());
    ThreadPool pool(1);
    std::promise<std::optional<std::uint64_t>> inJob;
    std::optional<std::uint64_t> caller;
    {
        const ShortTimeSlices shortened;
        caller = ShortTimeSlices::currentSlice();
        pool.post([&] { inJob.set_value(ShortTimeSlices::currentSlice()); });
    }
    if (caller != ShortTimeSlices::sliceNanoseconds)
        GTEST_SKIP() << "this kernel keeps no time slice of a thread's own (Linux 6.12 and later do), or refuses one";
    EXPECT_EQ(inJob.get_future().get(), usual);
}

}  // namespace
}  // namespace TessivaneSensors
