/*
 * All application state lives in one shared State object, so resetForTesting can replace it
 * wholesale and modal callbacks need hold it only weakly. run marks the loop running, tells the
 * delegate about launch, and enters the main executor unless the delegate already terminated.
 * terminate routes the delegate's answer to terminateNow or to a pending reply. runModal records
 * one modal session and hands the alert to the prompt, whose answer comes back through the main
 * executor.
 */
#include "TessivaneSensors/platform/app/Application.h"

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/platform/runtime/NotificationCenter.h"

namespace TessivaneSensors {

struct Application::State {
    std::shared_ptr<Delegate> delegate;
    std::shared_ptr<QuitPrompt> prompt = std::make_shared<HeadlessQuitPrompt>();
    std::shared_ptr<ApplicationClock> clock;
    bool awaitingReply = false;
    bool terminated = false;
    bool running = false;
    // Sessions start at 1 and only grow, so a late answer for an earlier session can be recognised
    // and dropped.
    std::uint64_t nextSession = 1;
    struct Modal {
        std::uint64_t session;
        std::function<void(long)> completion;
    };
    std::optional<Modal> modal;
};

Application& Application::shared() {
    static NeverDestroyed<Application> instance;
    return *instance;
}

Application::Application() : state_(std::make_shared<State>()) {}

void Application::setDelegate(std::shared_ptr<Delegate> delegate) { state_->delegate = std::move(delegate); }

void Application::setQuitPrompt(std::shared_ptr<QuitPrompt> prompt) { state_->prompt = std::move(prompt); }

void Application::setClock(std::shared_ptr<ApplicationClock> clock) { state_->clock = std::move(clock); }

ApplicationClock& Application::clock() const { return state_->clock ? *state_->clock : ApplicationClock::system(); }

int Application::run() {
    state_->running = true;
    state_->terminated = false;
    if (auto delegate = state_->delegate) delegate->applicationDidFinishLaunching(*this);
    // A delegate that terminated during launch leaves the loop unentered, so run returns 0 at
    // once.
    if (!state_->terminated) MainExecutor::shared().run();
    state_->running = false;
    return 0;
}

void Application::terminate() {
    if (state_->terminated) return;
    auto delegate = state_->delegate;
    TerminateReply reply = delegate ? delegate->applicationShouldTerminate(*this) : TerminateReply::now;
    switch (reply) {
        case TerminateReply::now:
            terminateNow();
            break;
        case TerminateReply::later:
            state_->awaitingReply = true;
            break;
        case TerminateReply::cancel:
            break;
    }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
    if (!state_->awaitingReply) return;
    state_->awaitingReply = false;
    if (shouldTerminate) terminateNow();
}

void Application::terminateNow() {
    if (state_->terminated) return;
    state_->terminated = true;
    if (auto delegate = state_->delegate) delegate->applicationWillTerminate(*this);
    NotificationCenter::defaultCenter().post(willTerminateNotification, std::any());
    // The loop is stopped only while run is inside it; terminating before run, or in a test that
    // never runs, stops nothing.
    if (state_->running) MainExecutor::shared().stop();
}

bool Application::hasTerminated() const { return state_->terminated; }

bool Application::isAwaitingTerminationReply() const { return state_->awaitingReply; }

std::uint64_t Application::runModal(const QuitPrompt::Alert& alert, std::function<void(long)> completion) {
    std::uint64_t session = state_->nextSession++;
    state_->modal = State::Modal{session, std::move(completion)};
    std::weak_ptr<State> weak = state_;
    auto prompt = state_->prompt;
    // The prompt may answer on any thread, so the answer is moved onto the main executor. The weak
    // pointer and the session check drop answers that arrive after abortModal, after a newer
    // runModal or after resetForTesting.
    prompt->show(session, alert, [weak, session](long response) {
        MainExecutor::shared().post([weak, session, response] {
            auto state = weak.lock();
            if (!state || !state->modal || state->modal->session != session) return;
            // The completion is moved out and the modal cleared before it runs, so a completion
            // that opens another modal does not have that modal undone.
            auto completion = std::move(state->modal->completion);
            state->modal.reset();
            if (completion) completion(response);
        });
    });
    return session;
}

std::optional<std::uint64_t> Application::modalWindow() const {
    if (!state_->modal) return std::nullopt;
    return state_->modal->session;
}

void Application::abortModal() {
    if (!state_->modal) return;
    auto completion = std::move(state_->modal->completion);
    state_->modal.reset();
    // The modal run returns after the caller has unwound, as a modal loop does.
    if (completion) MainExecutor::shared().post([completion] { completion(abortResponse); });
}

void Application::orderOut(std::uint64_t session) { state_->prompt->close(session); }

void Application::resetForTesting() { state_ = std::make_shared<State>(); }

}  // namespace TessivaneSensors
