#include "TessivaneSensors/platform/runtime/SerialQueue.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/runtime/BlockingCall.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/TestHooks.h"
#include "TessivaneSensors/platform/runtime/ThreadPool.h"

namespace TessivaneSensors {

// ---- timers ----

struct QueueTimer::State {
    std::atomic<bool> cancelled{false};
    std::unique_ptr<asio::steady_timer> timer;  // touched only on the timer thread
};

namespace QueueTimers {
namespace {
constinit GlobalTestHooks<TestHooks> testHooks;
}  // namespace

void setTestHooks(const TestHooks* hooks) { testHooks.set(hooks); }
}  // namespace QueueTimers

namespace {

// One thread runs every timer of the process; handlers only hand work on to its target.
//
// The event loop's descriptors (epoll, its timer and its wake-up) are made here, on the thread
// that asks for the first timer: when the process has none left, that call throws the
// `std::system_error` (EMFILE, ENFILE) to a caller that can report it, and a later call tries
// again, instead of a handler on the timer thread throwing where nothing can catch it.
class TimerThread {
public:
    static TimerThread& shared() {
        static NeverDestroyed<TimerThread> instance;
        return *instance;
    }
    asio::io_context& context() { return context_; }

private:
    friend class NeverDestroyed<TimerThread>;
    TimerThread() : guard_(asio::make_work_guard(context_)) {
        if (const auto* hooks = QueueTimers::testHooks.get(); hooks && hooks->beforeDescriptors)
            hooks->beforeDescriptors();
        { const asio::steady_timer ready(context_); }  // makes the loop's descriptors now
        std::thread([this] {
            for (;;) {
                try {
                    context_.run();
                    return;
                } catch (const std::exception& e) {
                    SystemLog::write(std::string("Timer handler failed: ") + e.what());
                }
            }
        }).detach();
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

namespace {

double continuousSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A wait on the continuous clock, in steady slices of at most a second: the steady clock stops
// while the machine sleeps, so the end is judged on the boot-time clock after every slice.
struct ContinuousWait : std::enable_shared_from_this<ContinuousWait> {
    std::shared_ptr<QueueTimer::State> state;
    double end = 0;
    std::function<void(const QueueTimer&)> fire;
    asio::io_context* context = nullptr;

    void arm() {  // on the timer thread
        if (state->cancelled) return;
        const double left = end - continuousSeconds();
        if (left <= 0) {
            fire(QueueTimer(state));
            return;
        }
        auto slice = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(std::min(left, 1.0)));
        state->timer = std::make_unique<asio::steady_timer>(*context, slice);
        state->timer->async_wait([self = shared_from_this()](const std::error_code& ec) {
            auto finished = std::move(self->state->timer);
            if (ec || self->state->cancelled) return;
            self->arm();
        });
    }
};

}  // namespace

QueueTimer scheduleContinuousTimer(double seconds, std::function<void(const QueueTimer&)> fire) {
    auto wait = std::make_shared<ContinuousWait>();
    wait->state = std::make_shared<QueueTimer::State>();
    wait->end = continuousSeconds() + (seconds > 0 ? seconds : 0.0);
    wait->fire = std::move(fire);
    wait->context = &TimerThread::shared().context();
    QueueTimer handle(wait->state);
    asio::post(*wait->context, [wait] { wait->arm(); });
    return handle;
}

// ---- serial queues ----

// Each queue drains on a thread of its own, never on the shared pool: a pool thread that waits
// for a queue (`sync`) must not be waiting for a pool thread, or a burst of such waits would
// fill the pool and stop everything. The thread starts when work arrives and goes after it has
// been idle for a while, so a quiet queue costs nothing.
struct SerialQueue::State : std::enable_shared_from_this<SerialQueue::State> {
    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool draining = false;  // a thread is draining (or about to)
};

namespace {

constexpr auto drainerLinger = std::chrono::seconds(2);

thread_local const SerialQueue::State* currentQueue = nullptr;

void runQueueJob(const SerialQueue::State& state, std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        SystemLog::write("Queue " + state.name + " job failed: " + e.what());
    } catch (...) {
        SystemLog::write("Queue " + state.name + " job failed with an unknown exception");
    }
    job = nullptr;  // release captures before taking the lock again
}

// Runs the queue's jobs in order until it has been idle for `linger`, then lets the thread go.
void drainLoop(const std::shared_ptr<SerialQueue::State>& state, std::chrono::milliseconds linger) {
    const SerialQueue::State* previous = currentQueue;
    currentQueue = state.get();
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (state->jobs.empty() &&
            !state->wake.wait_for(lock, linger, [&] { return !state->jobs.empty(); })) {
            state->draining = false;
            break;
        }
        std::function<void()> job = std::move(state->jobs.front());
        state->jobs.pop_front();
        lock.unlock();
        runQueueJob(*state, job);
        lock.lock();
    }
    currentQueue = previous;
}

void startDrainer(const std::shared_ptr<SerialQueue::State>& state) {
    try {
        std::thread([state] {
            std::string label = state->name.substr(0, 15);  // the kernel keeps 15 bytes
            pthread_setname_np(pthread_self(), label.c_str());
            drainLoop(state, drainerLinger);
        }).detach();
    } catch (const std::system_error& e) {
        // No thread to be had: drain on the pool rather than lose the work. Waiting for this
        // queue from a pool thread can stall then, but only while threads cannot be made.
        SystemLog::write("Queue " + state->name + " has no thread of its own: " + e.what());
        ThreadPool::shared().post([state] { drainLoop(state, std::chrono::milliseconds(0)); });
    }
}

/// Queues `job`. When the queue needs a thread to drain it and none can be had (not even one of
/// the pool's), the job is taken back and the failure reaches the caller, and the queue is left
/// as it was: the next job tries again.
void schedule(const std::shared_ptr<SerialQueue::State>& state, std::function<void()> job) {
    std::unique_lock lock(state->mutex);
    state->jobs.push_back(std::move(job));
    if (state->draining) {
        lock.unlock();
        state->wake.notify_one();
        return;
    }
    // Started with the lock held (the drainer waits for it), so the job taken back on a failure
    // is this one.
    state->draining = true;
    try {
        startDrainer(state);
    } catch (...) {
        state->draining = false;
        state->jobs.pop_back();
        throw;
    }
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
