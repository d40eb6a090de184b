/*
 * Runs posted jobs one at a time on whichever thread calls run() or runFor(), using an asio
 * io_context. A work guard keeps the loop waiting for work instead of returning when the queue is
 * empty. The state sits behind a shared_ptr so that timer callbacks can hold a weak reference to
 * it. RunMark records the running thread for the length of a run, and isMainThread() and sync()
 * use that record to choose between running a job in place and posting it.
 */
#include "TessivaneSensors/platform/runtime/MainExecutor.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/runtime/BlockingCall.h"
#include "TessivaneSensors/platform/SystemLog.h"

namespace TessivaneSensors {

struct MainExecutor::State {
    asio::io_context context;
    // Without the guard, run() would return as soon as the posted jobs ran out, instead of waiting
    // until stop().
    asio::executor_work_guard<asio::io_context::executor_type> guard{asio::make_work_guard(context)};
    std::atomic<std::thread::id> runner{};
    std::atomic<bool> running{false};
};

MainExecutor& MainExecutor::shared() {
    static NeverDestroyed<MainExecutor> instance;
    return *instance;
}

MainExecutor::MainExecutor() : state_(std::make_shared<State>()) {}

void MainExecutor::post(std::function<void()> job) {
    asio::post(state_->context, [job = std::move(job)] {
        // Catching here keeps a throwing job from escaping context.run(), which would end the loop
        // and leave later jobs unrun.
        try {
            job();
        } catch (const std::exception& e) {
            SystemLog::write(std::string("Main-thread job failed: ") + e.what());
        } catch (...) {
            SystemLog::write("Main-thread job failed with an unknown exception");
        }
    });
}

namespace {
struct RunMark {
    std::atomic<std::thread::id>& runner;
    std::atomic<bool>& running;
    RunMark(std::atomic<std::thread::id>& r, std::atomic<bool>& g) : runner(r), running(g) {
        runner = std::this_thread::get_id();
        running = true;
    }
    ~RunMark() {
        running = false;
        runner = std::thread::id{};
    }
};
}  // namespace

void MainExecutor::run() {
    RunMark mark(state_->runner, state_->running);
    // After stop() the context stays stopped and run() would return at once; restart() lets a
    // later run start again.
    if (state_->context.stopped()) state_->context.restart();
    state_->context.run();
}

void MainExecutor::runFor(double seconds) {
    RunMark mark(state_->runner, state_->running);
    if (state_->context.stopped()) state_->context.restart();
    state_->context.run_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
}

void MainExecutor::stop() { state_->context.stop(); }

bool MainExecutor::isRunning() const { return state_->running; }

bool MainExecutor::isMainThread() const {
    // While no loop runs, the kernel thread id equals the process id only on the process's initial
    // thread.
    if (state_->running) return state_->runner.load() == std::this_thread::get_id();
    return static_cast<pid_t>(syscall(SYS_gettid)) == getpid();
}

QueueTimer MainExecutor::after(double seconds, std::function<void()> handler) {
    std::weak_ptr<State> weak = state_;
    return scheduleTimer(seconds, [this, weak, handler = std::move(handler)](const QueueTimer& timer) {
        // If the executor's state is gone, the handler is dropped rather than posted.
        if (!weak.lock()) return;
        post([timer, handler] {
            // A cancel that lands between the timer firing and this job running still keeps the
            // handler from starting.
            if (!timer.isCancelled()) handler();
        });
    });
}

void MainExecutor::sync(const std::function<void()>& job) {
    if (isMainThread()) {
        job();
        return;
    }
    runAndWait([this](std::function<void()> step) { asio::post(state_->context, std::move(step)); }, job);
}

}  // namespace TessivaneSensors
