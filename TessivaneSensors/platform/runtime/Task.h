#pragma once

// Tasks: a body that runs once on the shared thread pool, with a handle that can wait for its
// end and request its cancellation. Cancellation is cooperative (`std::stop_token`): code that
// runs long asks `Task::isCancelled()` or hands `Task::currentStopToken()` to what it waits on.
//
// `Task::spawn` starts a child task: it sees the task-local bindings in force where it was
// spawned. `Task::detached` starts a task that inherits nothing: no task-local values and no
// cancellation of the caller.

#include <functional>
#include <memory>
#include <stop_token>

namespace TessivaneSensors {

class TaskHandle {
public:
    struct State;

    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

    /// Requests cancellation; the body sees it through its stop token.
    void cancel() const;
    bool isCancelled() const;
    /// Blocks until the body has returned (at once for an empty handle).
    void wait() const;
    /// Blocks at most `seconds`; answers whether the body has returned.
    bool waitFor(double seconds) const;
    bool isFinished() const;
    bool valid() const { return static_cast<bool>(state_); }

private:
    std::shared_ptr<State> state_;
};

namespace Task {

/// Starts `body` without the caller's task-local values or cancellation.
TaskHandle detached(std::function<void()> body);
/// Starts `body` with the task-local values in force at this call.
TaskHandle spawn(std::function<void()> body);

/// The stop token of the running task; a token that never stops outside a task.
std::stop_token currentStopToken();
/// Whether cancellation of the running task was requested.
bool isCancelled();

}  // namespace Task
}  // namespace TessivaneSensors
