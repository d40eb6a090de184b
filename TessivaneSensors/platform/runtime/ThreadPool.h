#pragma once

// The shared pool of background threads on which tasks run (serial queues have threads of
// their own).
//
/// The pool grows when every thread is busy (up to `maximumThreads`) and lets threads go after
/// they have been idle for a while, so work that blocks (a child process, an HTTP read, a wait
/// for a report) never starves the rest, as dispatch's pool does on the original platform.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "TessivaneSensors/platform/TestHooks.h"

namespace TessivaneSensors {

class ThreadPool {
public:
    struct State;

    /// The process-wide pool; never destroyed, so work still running at exit finds it alive.
    static ThreadPool& shared();

    explicit ThreadPool(std::size_t maximumThreads = 128,
                        std::chrono::milliseconds idleTimeout = std::chrono::seconds(10));
    /// Waits for queued and running jobs to finish before the threads go.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    /// Runs `job` on a pool thread as soon as one is free. A job that throws is caught and
    /// written to the system log; it never takes the process down. When the job needs a new
    /// thread and none can be made (the process or its user is at a thread limit), the job is
    /// dropped, the count of threads stays as it was, and what `std::thread` threw (a
    /// `std::system_error` with EAGAIN) reaches the caller.
    void post(std::function<void()> job);

    /// Where a test makes thread creation fail (platform/TestHooks.h). The pools share no
    /// object a test could give hooks to (the shared one is made on first use), so they are
    /// lent to every pool through `setTestHooks`.
    struct TestHooks {
        /// Called before each thread a pool makes, with its lock held; what it throws stands for
        /// the system's refusal to make the thread.
        std::function<void()> beforeThread = {};
    };
    static void setTestHooks(const TestHooks* hooks);

    /// Number of threads alive now (for tests and measurements).
    std::size_t threadCount() const;

    /// Marks the calling thread, when it is a thread of a pool, as blocked waiting for other
    /// work for the lifetime of the region: while it waits it does not count against that
    /// pool's maximum, so the work it waits for (a task it started, say) always finds a
    /// thread. Outside a pool thread it does nothing.
    class BlockingRegion {
    public:
        BlockingRegion();
        ~BlockingRegion();
        BlockingRegion(const BlockingRegion&) = delete;
        BlockingRegion& operator=(const BlockingRegion&) = delete;

    private:
        std::shared_ptr<State> state_;
    };

private:
    static GlobalTestHooks<TestHooks>& testHooks();
    /// Starts one more worker (counted by the caller); throws when no thread can be made.
    static void startWorker(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

/// Runs `body` on a fresh thread with a stack of at least `stackBytes` and waits for it; used by
/// the few recursive walks that must survive deep input. Exceptions pass through to the caller.
void runOnLargeStack(std::size_t stackBytes, const std::function<void()>& body);

}  // namespace TessivaneSensors
