/*
 * Runs a coordinated quit through one main-thread state record. runShutdown starts a waiting,
 * which is a deadline plus a repeating warning timer, then posts the operation and funnels its
 * first completion back to the main thread. There, operationEnded reports any failure and ends the
 * deadline. It then refuses the quit at once, or waits for pending error reports before answering
 * true. Timer firings and alert responses check the waiting's random ID and a timer generation, so
 * those from an ended waiting do nothing. giveVerdict tears the waiting down through finishWaiting
 * before the answer goes out.
 */
#include "TessivaneSensors/native/lifecycle/NativeApplicationTermination.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/lifecycle/NativeOperationDeadline.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/platform/runtime/Task.h"
#include "TessivaneSensors/platform/UUID.h"

namespace TessivaneSensors {

namespace {

// The state of the shutdown; lives on the main thread and is touched only there.
struct TerminationState {
    // Set for the life of one waiting; callbacks compare it to recognise and ignore leftovers from
    // an earlier waiting.
    std::optional<std::string> waitingID;
    std::optional<ApplicationTimer> timer;
    std::uint64_t timerGeneration = 0;  // tells a stale firing from the armed timer's
    // The modal session of the shown alert; while it is present, warningStep shows no second
    // alert.
    std::optional<std::uint64_t> warning;
    bool quitRequested = false;
    std::shared_ptr<NativeOperationDeadline> deadline;
    // True from runShutdown until giveVerdict. Any runShutdown call in between answers "later" and
    // starts nothing.
    bool shutdownWork = false;
};

TerminationState& state() {
    static NeverDestroyed<TerminationState> instance;
    return *instance;
}

// The platform looks default texts up in the application's string table; this program ships
// no translations, so the English text stands.
std::string localized(const char* text) { return text; }

// Immutable alert texts shared by timer firings and alert responses. seconds is the deadline's
// limit in force, so a refused timeout gives 5.
struct WarningTexts {
    std::string waitingID;
    std::string message;
    std::optional<std::string> title;
    std::optional<std::string> keepWaitingTitle;
    std::optional<std::string> forceQuitTitle;
    double seconds;
};

void warningStep(const WarningTexts& texts);

// Arms the warning timer to fire `delay` seconds from now and every `texts.seconds` after.
void armWarningTimer(double delay, std::shared_ptr<const WarningTexts> texts) {
    auto& s = state();
    if (s.timer) s.timer->cancel();
    // Each arming takes a new generation number. For example, a firing captured at 3 finds 4 after
    // a re-arm and returns.
    std::uint64_t generation = ++s.timerGeneration;
    s.timer = Application::shared().clock().after(delay, [generation, texts] {
        // The clock's callback thread is not assumed, so the state is touched only after posting
        // to the main executor.
        MainExecutor::shared().post([generation, texts] {
            auto& s = state();
            if (!s.timer || s.timerGeneration != generation) return;
            // Re-arming first keeps the ticks coming every limit. While an alert is up,
            // warningStep returns, so those ticks do nothing.
            armWarningTimer(texts->seconds, texts);
            warningStep(*texts);
        });
    });
}

void warningStep(const WarningTexts& texts) {
    auto& s = state();
    if (s.waitingID != texts.waitingID) return;
    if (s.warning) return;
    QuitPrompt::Alert alert;
    alert.messageText = texts.title ? *texts.title : localized(NativeApplicationTermination::defaultTitle);
    alert.informativeText = texts.message;
    alert.warningStyle = true;
    alert.buttons = {texts.keepWaitingTitle ? *texts.keepWaitingTitle
                                            : localized(NativeApplicationTermination::defaultKeepWaitingTitle),
                     texts.forceQuitTitle ? *texts.forceQuitTitle
                                          : localized(NativeApplicationTermination::defaultForceQuitTitle)};
    // The first button (keep waiting) takes Return; the second has no key.
    alert.keyEquivalents = {"\r", ""};
    auto shared = std::make_shared<const WarningTexts>(texts);
    // Force Quit ends the process through _exit, skipping destructors and exit handlers. Keep
    // Waiting re-arms the timer, so the next alert comes one full limit after the answer.
    s.warning = Application::shared().runModal(alert, [shared](long response) {
        auto& s = state();
        if (s.waitingID != shared->waitingID) return;
        s.warning.reset();
        if (response == QuitPrompt::secondButtonResponse) _exit(1);
        if (s.timer) armWarningTimer(shared->seconds, shared);
    });
}

NativeDiagnosticContext shutdownContext(const std::optional<NativeDiagnosticContext>& given) {
    if (given) return *given;
    NativeDiagnosticContext context;
    context.operation = "shutdown";
    return context;
}

// Ending the waiting first closes any alert before the answer leaves. Clearing shutdownWork lets a
// later runShutdown start afresh.
void giveVerdict(bool verdict, const std::function<void(bool)>& reply) {
    NativeApplicationTermination::finishWaiting();
    state().shutdownWork = false;
    if (reply)
        reply(verdict);
    else
        Application::shared().replyToApplicationShouldTerminate(verdict);
}

void operationEnded(NativeApplicationTermination::Outcome outcome, const NativeApplicationTermination::Request& request,
                    const NativeDiagnosticContext& context, const NativeClientConfig& configuration) {
    bool verdict = false;
    if (auto value = std::get_if<bool>(&outcome)) {
        verdict = *value;
    } else {
        // Stays the reported error when the failure pointer is empty or holds something not
        // derived from std::exception.
        NativeError error("TessivaneSensors.NativeApplicationTermination", 1, "Shutdown failed.");
        try {
            if (auto failure = std::get<std::exception_ptr>(outcome)) std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            error = nativeError(e);
        } catch (...) {
        }
        logError(error, request.location, request.filename, context, std::nullopt, configuration);
    }
    // An overrun is reported here if the limit passed. The later finish from finishWaiting is
    // ignored by the deadline.
    if (auto& deadline = state().deadline) deadline->finish(false);
    if (!verdict) {
        giveVerdict(false, request.reply);
        return;
    }
    auto reply = request.reply;
    // A successful quit waits up to shutdownReport (5 s) for in-flight reports. The answer is then
    // posted back to the main thread.
    NativeErrorDelivery::shared().wait(NativeOperationTimeout::shutdownReport.count(), [reply] {
        MainExecutor::shared().post([reply] { giveVerdict(true, reply); });
    });
}

}  // namespace

Application::TerminateReply NativeApplicationTermination::runShutdown(Request request, Operation operation) {
    auto& s = state();
    // The first request's verdict is the one that answers the application.
    if (s.shutdownWork) return Application::TerminateReply::later;
    NativeClientConfig configuration = clientConfig();
    NativeDiagnosticContext context = shutdownContext(request.context);
    beginWaiting({request.message, request.title, request.keepWaitingTitle, request.forceQuitTitle, request.timeout,
                  request.location, request.filename, context});
    s.shutdownWork = true;
    auto shared = std::make_shared<const Request>(std::move(request));
    MainExecutor::shared().post([shared, context, configuration, operation = std::move(operation)] {
        // The flag is atomic because completion may come from any thread; exchange lets only the
        // first call through.
        auto ended = std::make_shared<std::atomic<bool>>(false);
        Completion completion = [shared, context, configuration, ended](Outcome outcome) {
            if (ended->exchange(true)) return;
            MainExecutor::shared().post([shared, context, configuration, outcome = std::move(outcome)] {
                operationEnded(outcome, *shared, context, configuration);
            });
        };
        try {
            operation(completion);
        } catch (...) {
            // A synchronous throw becomes a failure, or is dropped if the completion already ran.
            completion(std::current_exception());
        }
    });
    return Application::TerminateReply::later;
}

Application::TerminateReply NativeApplicationTermination::runShutdown(Request request,
                                                                        std::function<bool()> operation) {
    return runShutdown(std::move(request), Operation([operation = std::move(operation)](Completion done) {
                           // The blocking work runs on a spawned task, so the main run loop keeps
                           // turning. Its return value or exception becomes the outcome.
                           Task::spawn([operation, done] {
                               try {
                                   done(operation());
                               } catch (...) {
                                   done(std::current_exception());
                               }
                           });
                       }));
}

void NativeApplicationTermination::beginWaiting(const Waiting& waiting) {
    auto& s = state();
    // While a waiting runs, a second call keeps the first call's texts and limit.
    if (s.waitingID) return;
    s.waitingID = UUID::random().uuidString();
    NativeDiagnosticContext context = shutdownContext(waiting.context);
    s.deadline = NativeOperationDeadline::make(waiting.location, waiting.timeout, waiting.filename, context,
                                               clientConfig(), Application::shared().clock());
    auto texts = std::make_shared<const WarningTexts>(WarningTexts{*s.waitingID, waiting.message, waiting.title,
                                                                   waiting.keepWaitingTitle, waiting.forceQuitTitle,
                                                                   s.deadline->seconds()});
    // The first alert can come only after one full limit.
    armWarningTimer(texts->seconds, texts);
}

void NativeApplicationTermination::finishWaiting() {
    auto& s = state();
    s.waitingID.reset();
    if (s.deadline) {
        s.deadline->finish(false);
        s.deadline.reset();
    }
    if (s.timer) {
        s.timer->cancel();
        s.timer.reset();
        // The bump turns any firing already posted into a no-op.
        ++s.timerGeneration;
    }
    if (!s.warning) return;
    std::uint64_t session = *s.warning;
    s.warning.reset();
    Application& application = Application::shared();
    // The modal is aborted only if this alert is the current modal window; it is ordered out in
    // either case.
    if (application.modalWindow() == session) application.abortModal();
    application.orderOut(session);
}

void NativeApplicationTermination::requestQuit() {
    auto& s = state();
    if (s.quitRequested) return;
    s.quitRequested = true;
    // Calls made before the posted terminate returns collapse into this one.
    MainExecutor::shared().post([] {
        Application::shared().terminate();
        state().quitRequested = false;
    });
}

bool NativeApplicationTermination::isIdle() {
    auto& s = state();
    return !s.shutdownWork && !s.waitingID && !s.deadline && !s.timer && !s.warning;
}

}  // namespace TessivaneSensors
