#include "TessivaneSensors/platform/runtime/Task.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "TessivaneSensors/platform/runtime/TaskLocal.h"
#include "TessivaneSensors/platform/runtime/ThreadPool.h"

namespace TessivaneSensors {

struct TaskHandle::State {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};

void TaskHandle::cancel() const {
    if (state_) state_->stop.request_stop();
}

bool TaskHandle::isCancelled() const { return state_ && state_->stop.stop_requested(); }

void TaskHandle::wait() const {
    if (!state_) return;
    ThreadPool::BlockingRegion blocking;  // the body may need a thread of the pool we run on
    std::unique_lock lock(state_->mutex);
    state_->done.wait(lock, [&] { return state_->finished; });
}

bool TaskHandle::waitFor(double seconds) const {
    if (!state_) return true;
    ThreadPool::BlockingRegion blocking;
    std::unique_lock lock(state_->mutex);
    return state_->done.wait_for(lock, std::chrono::duration<double>(seconds),
                                 [&] { return state_->finished; });
}

bool TaskHandle::isFinished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->finished;
}

namespace {

thread_local std::stop_token currentToken;

/// Marks the task finished and wakes its waiters once the lock is let go, so that a thread
/// switched out right after the wake does not hold them back at the lock. The state is shared
/// with the handle, so it outlives the wake.
void finish(TaskHandle::State& state) {
    {
        std::lock_guard lock(state.mutex);
        state.finished = true;
    }
    state.done.notify_all();
}

TaskHandle start(std::function<void()> body, TaskLocalBindings::Pointer bindings) {
    auto state = std::make_shared<TaskHandle::State>();
    ThreadPool::shared().post([state, body = std::move(body), bindings = std::move(bindings)]() mutable {
        {
            TaskLocalBindings::Scope scope(std::move(bindings));
            std::stop_token previous = std::move(currentToken);
            currentToken = state->stop.get_token();
            struct Restore {
                std::stop_token& slot;
                std::stop_token previous;
                ~Restore() { slot = std::move(previous); }
            } restore{currentToken, std::move(previous)};
            try {
                body();
            } catch (...) {
                // The pool logs escaping failures; the handle still has to finish.
                body = nullptr;
                finish(*state);
                throw;
            }
            body = nullptr;
        }
        finish(*state);
    });
    return TaskHandle(state);
}

}  // namespace

namespace Task {

TaskHandle detached(std::function<void()> body) { return start(std::move(body), nullptr); }

TaskHandle spawn(std::function<void()> body) {
    return start(std::move(body), TaskLocalBindings::current());
}

std::stop_token currentStopToken() { return currentToken; }

bool isCancelled() { return currentToken.stop_requested(); }

}  // namespace Task
}  // namespace TessivaneSensors
