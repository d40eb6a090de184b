#pragma once

// Coordinated shutdown: lets the application finish its shutdown work before it quits, without
// freezing and without trapping the user.
//
// The delegate's should-terminate handler returns what `runShutdown` returns: the
// terminate-later answer, at once. The shutdown work then runs, started on the main thread;
// when it succeeds, the quit waits up to `NativeOperationTimeout::shutdownReport` for error
// reports still in flight, and then the verdict goes to the `reply` callable, or else to the
// application (`replyToApplicationShouldTerminate`). A failing operation is reported and gives
// the verdict false at once, which cancels the termination.
//
// While the work runs past its limit, a deadline files one overrun report and a warning alert
// offers "Keep Waiting" (the next alert comes one limit later) and "Force Quit" (the process
// ends at once with exit status 1). The alert closes by itself when the work ends. A second
// `runShutdown` while the work runs changes nothing.
//
// Everything here is for the main thread; the operation's completion may come from any thread.

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "TessivaneSensors/native/errors/NativeDiagnosticContext.h"
#include "TessivaneSensors/native/lifecycle/NativeOperationTimeout.h"
#include "TessivaneSensors/platform/app/Application.h"

namespace TessivaneSensors {

class NativeApplicationTermination {
public:
    /// How shutdown work ends: its verdict (true: the application may terminate), or a failure.
    using Outcome = std::variant<bool, std::exception_ptr>;
    using Completion = std::function<void(Outcome)>;
    /// Shutdown work that finishes later: started on the main thread, it calls the completion
    /// exactly once (later calls are ignored), from any thread.
    using Operation = std::function<void(Completion)>;

    struct Request {
        /// The caller's type and member, for reports.
        std::string location{};
        /// The alert's informative text.
        std::string message{};
        NativeOperationTimeout::Duration timeout = NativeOperationTimeout::shutdown;
        /// The caller's source file, for reports.
        std::string filename{};
        /// Absent: a context whose only field is `operation` = "shutdown".
        std::optional<NativeDiagnosticContext> context{};
        /// The alert's message text and button titles; absent ones use the default texts.
        std::optional<std::string> title{};
        std::optional<std::string> keepWaitingTitle{};
        std::optional<std::string> forceQuitTitle{};
        /// Receives the verdict on the main thread instead of the application.
        std::function<void(bool)> reply{};
    };

    struct Waiting {
        std::string message{};
        std::optional<std::string> title{};
        std::optional<std::string> keepWaitingTitle{};
        std::optional<std::string> forceQuitTitle{};
        NativeOperationTimeout::Duration timeout = NativeOperationTimeout::shutdown;
        std::string location = "NativeApplicationTermination.beginWaiting";
        std::string filename{};
        std::optional<NativeDiagnosticContext> context{};
    };

    NativeApplicationTermination() = delete;

    /// Starts the shutdown work (unless it already runs) and answers "later".
    static Application::TerminateReply runShutdown(Request request, Operation operation);
    /// The same for work that blocks: it runs on a task of its own, so the main run loop keeps
    /// turning; a thrown exception is its failure.
    static Application::TerminateReply runShutdown(Request request, std::function<bool()> operation);

    /// Starts watching (deadline and warning timer) unless a waiting is under way.
    static void beginWaiting(const Waiting& waiting);
    /// Ends the waiting and closes the alert if it is shown.
    static void finishWaiting();
    /// Asks the application to terminate from the main run loop, one request at a time.
    static void requestQuit();

    /// Whether no shutdown work, waiting, timer or alert is present (tests).
    static bool isIdle();

    /// The alert's default texts.
    static constexpr const char* defaultTitle = "Quit is taking longer than expected.";
    static constexpr const char* defaultKeepWaitingTitle = "Keep Waiting";
    static constexpr const char* defaultForceQuitTitle = "Force Quit";
};

}  // namespace TessivaneSensors
