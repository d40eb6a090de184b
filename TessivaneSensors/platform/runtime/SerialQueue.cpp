#include "TessivaneSensors/platform/runtime/SerialQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "TessivaneSensors/platform/runtime/BlockingCall.h"
#include "TessivaneSensors/platform/app/SystemLog.h"
#include "TessivaneSensors/platform/runtime/ThreadPool.h"

namespace TessivaneSensors {

// ---- timers ----

struct QueueTimer::State {
    std::atomic<bool> cancelled{false};
    std::unique_ptr<asio::steady_timer> timer;  // touched only on the timer thread
};

namespace {

// One thread runs every timer of the process; handlers only hand work on to its target.
class TimerThread {
public:
    static TimerThread& shared() {
        static auto* instance = new TimerThread;
        return *instance;
    }
    asio::io_context& context() { return context_; }

private:
    TimerThread() : guard_(asio::make_work_guard(context_)) {
        std::thread([this] { context_.run(); }).detach();
    }
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

}  // namespace

void QueueTimer::cancel() const {
    if (!state_) return;
    if (state_->cancelled.exchange(true)) return;
    auto state = state_;
    asio::post(TimerThread::shared().context(), [state] {
        if (state->timer) state->timer->cancel();
    });
}

bool QueueTimer::isCancelled() const { return state_ && state_->cancelled.load(); }

QueueTimer scheduleTimer(double seconds, std::function<void(const QueueTimer&)> fire) {
    auto state = std::make_shared<QueueTimer::State>();
    QueueTimer handle(state);
    auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds > 0 ? seconds : 0.0));
    auto deadline = std::chrono::steady_clock::now() + delay;
    asio::io_context& context = TimerThread::shared().context();
    asio::post(context, [state, deadline, fire = std::move(fire), &context]() mutable {
        if (state->cancelled) return;
        state->timer = std::make_unique<asio::steady_timer>(context, deadline);
        state->timer->async_wait([state, fire = std::move(fire)](const std::error_code& ec) {
            auto timer = std::move(state->timer);
            if (ec || state->cancelled) return;
            fire(QueueTimer(state));
        });
    });
    return handle;
}

// ---- serial queues ----

struct SerialQueue::State : std::enable_shared_from_this<SerialQueue::State> {
    std::string name;
    std::mutex mutex;
    std::deque<std::function<void()>> jobs;
    bool draining = false;
};

namespace {

thread_local const SerialQueue::State* currentQueue = nullptr;

void drain(const std::shared_ptr<SerialQueue::State>& state);

void schedule(const std::shared_ptr<SerialQueue::State>& state, std::function<void()> job) {
    bool start = false;
    {
        std::lock_guard lock(state->mutex);
        state->jobs.push_back(std::move(job));
        if (!state->draining) {
            state->draining = true;
            start = true;
        }
    }
    if (start) ThreadPool::shared().post([state] { drain(state); });
}

void drain(const std::shared_ptr<SerialQueue::State>& state) {
    const SerialQueue::State* previous = currentQueue;
    currentQueue = state.get();
    // A bounded batch per turn keeps one busy queue from holding a pool thread for ever.
    for (int turn = 0; turn < 64; ++turn) {
        std::function<void()> job;
        {
            std::lock_guard lock(state->mutex);
            if (state->jobs.empty()) {
                state->draining = false;
                currentQueue = previous;
                return;
            }
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        try {
            job();
        } catch (const std::exception& e) {
            SystemLog::write("Queue " + state->name + " job failed: " + e.what());
        } catch (...) {
            SystemLog::write("Queue " + state->name + " job failed with an unknown exception");
        }
    }
    currentQueue = previous;
    ThreadPool::shared().post([state] { drain(state); });
}

}  // namespace

SerialQueue::SerialQueue(std::string name) : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
}

SerialQueue::~SerialQueue() = default;

const std::string& SerialQueue::name() const { return state_->name; }

void SerialQueue::async(std::function<void()> job) const { schedule(state_, std::move(job)); }

bool SerialQueue::isCurrent() const { return currentQueue == state_.get(); }

void SerialQueue::syncVoid(const std::function<void()>& job) const {
    if (isCurrent()) {
        job();
        return;
    }
    runAndWait([this](std::function<void()> step) { schedule(state_, std::move(step)); }, job);
}

QueueTimer SerialQueue::after(double seconds, std::function<void()> handler) const {
    std::weak_ptr<State> weak = state_;
    return scheduleTimer(seconds, [weak, handler = std::move(handler)](const QueueTimer& timer) {
        auto state = weak.lock();
        if (!state) return;
        schedule(state, [timer, handler] {
            if (!timer.isCancelled()) handler();
        });
    });
}

}  // namespace TessivaneSensors
