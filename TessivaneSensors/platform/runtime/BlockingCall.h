#pragma once

// One blocking hand-off shared by the executors: run a job on another executor and wait for
// it, passing any exception it throws back to the caller.

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace TessivaneSensors {

/// Hands `job` to `schedule` (which must run what it is given exactly once, on another thread)
/// and blocks until it has run; rethrows what the job threw.
template <class Schedule>
void runAndWait(Schedule&& schedule, const std::function<void()>& job) {
    // Shared with the job, which wakes the caller once the lock is let go: a thread switched out
    // right after the wake would otherwise hold the caller back at the lock until it runs again.
    struct Hand {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::exception_ptr failure;
    };
    auto hand = std::make_shared<Hand>();
    schedule([hand, &job] {
        std::exception_ptr failure;
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(hand->mutex);
            hand->failure = failure;
            hand->finished = true;
        }
        hand->done.notify_all();
    });
    std::unique_lock lock(hand->mutex);
    hand->done.wait(lock, [&] { return hand->finished; });
    if (hand->failure) std::rethrow_exception(hand->failure);
}

}  // namespace TessivaneSensors
