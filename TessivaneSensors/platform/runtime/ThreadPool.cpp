#include "TessivaneSensors/platform/runtime/ThreadPool.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/TestHooks.h"
#include "TessivaneSensors/platform/runtime/ShortTimeSlices.h"

namespace TessivaneSensors {

struct ThreadPool::State : std::enable_shared_from_this<ThreadPool::State> {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable drained;
    std::deque<std::function<void()>> jobs;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t running = 0;
    std::size_t blocked = 0;  // threads inside a BlockingRegion; not counted against the maximum
    std::size_t maximumThreads;
    std::chrono::milliseconds idleTimeout;
    bool stopping = false;
};

namespace {

void runJob(std::function<void()>& job) {
    try {
        job();
    } catch (const std::exception& e) {
        SystemLog::write(std::string("Background job failed: ") + e.what());
    } catch (...) {
        SystemLog::write("Background job failed with an unknown exception");
    }
}

void workerLoop(std::shared_ptr<ThreadPool::State> state);


thread_local ThreadPool::State* currentPool = nullptr;

// Whether one more thread is needed for the queued jobs, and allowed (call with the lock held).
// Threads blocked in a region are replaced, but never beyond this many threads in all.
constexpr std::size_t hardThreadCeiling = 1024;

bool needsThread(const ThreadPool::State& state) {
    return state.jobs.size() > state.idle && state.threads - state.blocked < state.maximumThreads &&
           state.threads < std::max(state.maximumThreads, hardThreadCeiling);
}

}  // namespace

ThreadPool& ThreadPool::shared() {
    static NeverDestroyed<ThreadPool> pool;
    return *pool;
}

ThreadPool::ThreadPool(std::size_t maximumThreads, std::chrono::milliseconds idleTimeout)
    : state_(std::make_shared<State>()) {
    state_->maximumThreads = maximumThreads == 0 ? 1 : maximumThreads;
    state_->idleTimeout = idleTimeout;
}

ThreadPool::~ThreadPool() {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_all();
    state_->drained.wait(lock, [&] { return state_->threads == 0; });
}

void ThreadPool::post(std::function<void()> job) {
    std::unique_lock lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    // Every queued job needs a thread of its own: idle threads that have not woken yet are
    // already spoken for by the jobs queued before this one.
    if (!needsThread(*state_)) {
        lock.unlock();
        state_->wake.notify_one();
        return;
    }
    // Made with the lock held (the new thread waits for it): a thread that cannot be made takes
    // its count and its job back before anything else sees them, and the caller learns of it.
    ++state_->threads;
    try {
        startWorker(state_);
    } catch (...) {
        --state_->threads;
        state_->jobs.pop_back();
        throw;
    }
}

auto ThreadPool::testHooks() -> GlobalTestHooks<TestHooks>& {
    static constinit GlobalTestHooks<TestHooks> hooks;
    return hooks;
}

void ThreadPool::setTestHooks(const TestHooks* hooks) { testHooks().set(hooks); }

void ThreadPool::startWorker(const std::shared_ptr<State>& state) {
    if (const TestHooks* hooks = testHooks().get(); hooks && hooks->beforeThread) hooks->beforeThread();
    std::thread(workerLoop, state).detach();
}

std::size_t ThreadPool::threadCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

ThreadPool::BlockingRegion::BlockingRegion() {
    if (!currentPool) return;
    state_ = currentPool->shared_from_this();
    bool spawn = false;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->blocked;
        if (needsThread(*state_)) {
            ++state_->threads;
            spawn = true;
        }
    }
    if (!spawn) return;
    try {
        startWorker(state_);
    } catch (...) {
        std::lock_guard lock(state_->mutex);  // no thread to be had: wait as before
        --state_->threads;
    }
}

ThreadPool::BlockingRegion::~BlockingRegion() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->blocked;
}

namespace {

void workerLoop(std::shared_ptr<ThreadPool::State> state) {
    // A worker started from a thread in short time slices (a command connection) got running at
    // once by them; the jobs it runs from now on, whoever posts them, run in the usual ones.
    ShortTimeSlices::dropInherited();
    currentPool = state.get();
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (!state->jobs.empty()) {
            std::function<void()> job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            runJob(job);
            job = nullptr;  // release captures outside the lock
            lock.lock();
            continue;
        }
        if (state->stopping) break;
        ++state->idle;
        bool woke = state->wake.wait_for(lock, state->idleTimeout,
                                         [&] { return !state->jobs.empty() || state->stopping; });
        --state->idle;
        if (!woke) break;
    }
    --state->threads;
    if (state->threads == 0) state->drained.notify_all();
}

struct LargeStackCall {
    const std::function<void()>* body;
    std::exception_ptr failure;
};

void* largeStackEntry(void* argument) {
    auto* call = static_cast<LargeStackCall*>(argument);
    try {
        (*call->body)();
    } catch (...) {
        call->failure = std::current_exception();
    }
    return nullptr;
}

}  // namespace

void runOnLargeStack(std::size_t stackBytes, const std::function<void()>& body) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) throw std::runtime_error("pthread_attr_init failed");
    pthread_attr_setstacksize(&attributes, stackBytes);
    LargeStackCall call{&body, nullptr};
    pthread_t thread;
    int rc = pthread_create(&thread, &attributes, largeStackEntry, &call);
    pthread_attr_destroy(&attributes);
    if (rc != 0) throw std::runtime_error("could not start a thread: " + std::to_string(rc));
    pthread_join(thread, nullptr);
    if (call.failure) std::rethrow_exception(call.failure);
}

}  // namespace TessivaneSensors
