#pragma once

// One blocking hand-off shared by the executors: run a job on another executor and wait for
// it, passing any exception it throws back to the caller.

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>

namespace TessivaneSensors {

/// Hands `job` to `schedule` (which must run what it is given exactly once, on another thread)
/// and blocks until it has run; rethrows what the job threw.
template <class Schedule>
void runAndWait(Schedule&& schedule, const std::function<void()>& job) {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr failure;
    schedule([&] {
        try {
            job();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(mutex);
        finished = true;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
    if (failure) std::rethrow_exception(failure);
}

}  // namespace TessivaneSensors
