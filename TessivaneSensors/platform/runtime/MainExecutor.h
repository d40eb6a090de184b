#pragma once

// The main run loop: the stand-in of the main thread's run loop and main actor. Work posted
// here runs one job at a time, in order, on the thread that calls `run()` (the process's main
// thread in the companion; a test may run it on a thread of its own).

#include <functional>
#include <memory>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"

namespace TessivaneSensors {

class MainExecutor {
public:
    static MainExecutor& shared();

    /// Posts `job` to the run loop and returns at once; it runs once the loop runs.
    void post(std::function<void()> job);

    /// Runs the loop on the calling thread until `stop()`; jobs posted before are run too.
    void run();
    /// Runs the loop for at most `seconds` (or until `stop()`), then returns.
    void runFor(double seconds);
    /// Makes `run()` return after the job in progress; a later `run()` starts again.
    void stop();

    /// Whether the calling thread is the main thread: the one running the loop, or, while
    /// no loop runs, the process's initial thread.
    bool isMainThread() const;
    /// Whether a thread is running the loop now.
    bool isRunning() const;

    /// Arms a one-shot timer whose handler runs on the loop after `seconds`.
    QueueTimer after(double seconds, std::function<void()> handler);

    /// Runs `job` on the loop and waits for it; runs it in place when already on the main
    /// thread. The loop must be running (or start running) for this to return.
    void sync(const std::function<void()>& job);

private:
    friend class NeverDestroyed<MainExecutor>;
    MainExecutor();
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace TessivaneSensors
