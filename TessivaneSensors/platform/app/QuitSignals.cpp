/*
 * Catches SIGTERM, SIGINT and SIGHUP with an asio signal set served by its own io_context thread.
 * Each delivery posts onQuit to the main executor and waits again. The destructor cancels the
 * wait, stops the context and joins the thread.
 */
#include "TessivaneSensors/platform/app/QuitSignals.h"

#include <signal.h>

#include <thread>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "TessivaneSensors/platform/runtime/MainExecutor.h"

namespace TessivaneSensors {

struct QuitSignals::State {
    asio::io_context context;
    asio::signal_set signals{context, SIGTERM, SIGINT, SIGHUP};
    std::function<void()> onQuit;
    std::thread thread;

    void arm() {
        // Waiting again after each signal makes onQuit run once per signal, not only for the
        // first.
        signals.async_wait([this](const std::error_code& error, int) {
            if (error) return;  // cancelled: the object is going away
            MainExecutor::shared().post(onQuit);
            arm();
        });
    }
};

QuitSignals::QuitSignals(std::function<void()> onQuit) : state_(std::make_shared<State>()) {
    state_->onQuit = std::move(onQuit);
    state_->arm();
    // The thread holds its own reference to the State, so the context it runs stays alive as long
    // as the thread does.
    auto state = state_;
    state_->thread = std::thread([state] { state->context.run(); });
}

QuitSignals::~QuitSignals() {
    std::error_code ignored;
    state_->signals.cancel(ignored);
    state_->signals.clear(ignored);
    state_->context.stop();
    if (state_->thread.joinable()) state_->thread.join();
}

}  // namespace TessivaneSensors
