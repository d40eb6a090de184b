/*
 * Creates the process-wide task-local key for the diagnostic context, and announces the start of
 * an operation as a JSON object on the diagnostics log's operation notification.
 */
#include "TessivaneSensors/native/logs/NativeDiagnosticScope.h"

#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/native/logs/NativeLogs.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/runtime/Clock.h"

namespace TessivaneSensors {

const TaskLocal<NativeDiagnosticContext>& NativeDiagnosticScope::key() {
    // NeverDestroyed keeps the key from being destroyed at process exit, so tasks still running
    // then can read it.
    static const NeverDestroyed<TaskLocal<NativeDiagnosticContext>> key;
    return *key;
}

void NativeDiagnosticScope::begin(const NativeDiagnosticContext& context, std::optional<double> epochMs) {
    auto text = [](const std::optional<std::string>& value) {
        return value ? NativeAIValue::string(*value) : NativeAIValue::null();
    };
    NativeAIValue announcement = NativeAIValue::object({
        {"epochMs", NativeAIValue::number(epochMs.value_or(Clock::epochSeconds() * 1000.0))},
        {"pageId", text(context.pageId)},
        {"operation", text(context.operation)},
        {"requestId", text(context.requestId)},
    });
    NativeLogs::shared().publishAndWait(announcement, NativeLogs::operationNotification);
}

}  // namespace TessivaneSensors
