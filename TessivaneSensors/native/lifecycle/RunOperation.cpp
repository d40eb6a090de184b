/*
 * Runs a body on a detached task under a deadline and a diagnostic scope. The caller waits for the
 * task while cancellation is forwarded to it.
 */
#include "TessivaneSensors/native/lifecycle/RunOperation.h"

#include <stop_token>

#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/native/logs/NativeDiagnosticScope.h"
#include "TessivaneSensors/native/lifecycle/NativeOperationDeadline.h"
#include "TessivaneSensors/platform/runtime/Clock.h"
#include "TessivaneSensors/platform/runtime/Task.h"
#include "TessivaneSensors/platform/UUID.h"

namespace TessivaneSensors::RunOperationDetail {

void run(const RunOperationOptions& options, bool canFail, const std::function<void()>& body) {
    // Only a failable call throws on cancellation. It checks before and after gathering the
    // context and configuration.
    if (canFail && Task::isCancelled()) throw CancellationError();
    double startEpochMs = Clock::epochSeconds() * 1000.0;

    // An explicit context beats the scope's current one; missing fields get the location and a
    // fresh request ID.
    std::optional<NativeDiagnosticContext> context = options.context ? options.context : NativeDiagnosticScope::context();
    if (context) {
        if (!context->operation) context->operation = options.location;
        if (!context->requestId) context->requestId = UUID::random().uuidString();
    }
    NativeClientConfig configuration = clientConfig();
    if (canFail && Task::isCancelled()) throw CancellationError();

    auto deadline = NativeOperationDeadline::make(options.location, options.timeout, options.filename, context,
                                                  configuration);
    if (context) NativeDiagnosticScope::begin(*context, startEpochMs);

    bool cancelledBeforeStart = false;
    // The task captures locals by reference; work.wait() below keeps them alive until it ends.
    TaskHandle work = Task::detached([&] {
        struct FinishDeadline {
            NativeOperationDeadline& deadline;
            // The deadline ends on every exit, and work seen as cancelled never reports.
            ~FinishDeadline() { deadline.finish(Task::isCancelled()); }
        } finishDeadline{*deadline};
        if (canFail && Task::isCancelled()) {
            cancelledBeforeStart = true;
            return;
        }
        NativeDiagnosticScope::withContext(context, body);
    });
    {
        // Runs at once when the caller is already cancelled, else when it is cancelled while
        // waiting, on the cancelling thread.
        std::stop_callback onCancel(Task::currentStopToken(), [&] {
            // Runs first on cancellation; the task's later finish is then ignored.
            deadline->finish(true);
            work.cancel();
        });
        work.wait();
    }
    // Only the cancelled-before-start case throws here.
    if (cancelledBeforeStart) throw CancellationError();
}

}  // namespace TessivaneSensors::RunOperationDetail
