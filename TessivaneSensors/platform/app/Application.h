#pragma once

// The application object: the stand-in of the shared application of a desktop program. It
// lives on the main run loop (`MainExecutor`, run by `run()` on the process's main thread),
// passes launch and termination to its delegate, and runs the slow-quit alert modally through a
// `QuitPrompt`.
//
// Termination follows the desktop protocol: `terminate()` asks the delegate whether the
// application may terminate; "now" terminates at once, "cancel" keeps running, and "later"
// keeps running until `replyToApplicationShouldTerminate` gives the verdict. Terminating tells
// the delegate, posts `willTerminateNotification` on the default notification centre, stops
// the run loop and lets `run()` return 0.
//
// Every member is for the main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/app/ApplicationClock.h"
#include "TessivaneSensors/platform/app/QuitPrompt.h"

namespace TessivaneSensors {

class Application {
public:
    /// The answer to "may the application terminate?" (the platform's values).
    enum class TerminateReply { cancel = 0, now = 1, later = 2 };

    /// The response a modal alert gives when the program ends it without a choice.
    static constexpr long abortResponse = -1000;

    /// Posted on the default notification centre (on the main thread) as the application
    /// terminates, after the delegate was told; the object is empty.
    static constexpr const char* willTerminateNotification = "NSApplicationWillTerminateNotification";

    class Delegate {
    public:
        virtual ~Delegate() = default;
        virtual void applicationDidFinishLaunching(Application&) {}
        virtual TerminateReply applicationShouldTerminate(Application&) { return TerminateReply::now; }
        virtual void applicationWillTerminate(Application&) {}
    };

    static Application& shared();

    void setDelegate(std::shared_ptr<Delegate> delegate);
    /// The prompt of modal alerts; a `HeadlessQuitPrompt` until another is set.
    void setQuitPrompt(std::shared_ptr<QuitPrompt> prompt);
    /// The clock of run-loop timers; the system clock until another is set (tests).
    void setClock(std::shared_ptr<ApplicationClock> clock);
    ApplicationClock& clock() const;

    /// Finishes launching (tells the delegate) and runs the main run loop until the application
    /// terminates; returns the exit status, 0.
    int run();

    /// Asks the delegate whether to terminate and acts on the answer.
    void terminate();
    /// The verdict after a "later" answer: true terminates, false cancels the termination.
    /// Without a pending "later" it does nothing.
    void replyToApplicationShouldTerminate(bool shouldTerminate);
    /// Whether the application has terminated.
    bool hasTerminated() const;
    /// Whether a "later" answer awaits its verdict.
    bool isAwaitingTerminationReply() const;

    /// Shows `alert` modally through the prompt; `completion` runs on the main thread with the
    /// chosen response, or `abortResponse` after `abortModal`. Returns the alert's session.
    std::uint64_t runModal(const QuitPrompt::Alert& alert, std::function<void(long)> completion);
    /// The session of the alert running modally now, if any.
    std::optional<std::uint64_t> modalWindow() const;
    /// Ends the modal alert without a choice (its completion gets `abortResponse`).
    void abortModal();
    /// Takes the alert of `session` off the screen.
    void orderOut(std::uint64_t session);

    /// Back to a fresh application: no delegate, headless prompt, system clock (tests).
    void resetForTesting();

    struct State;

private:
    friend class NeverDestroyed<Application>;
    Application();
    void terminateNow();
    std::shared_ptr<State> state_;
};

}  // namespace TessivaneSensors
