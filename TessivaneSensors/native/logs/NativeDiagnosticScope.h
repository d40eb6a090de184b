#pragma once

// The diagnostic context of the running task, held as a task-local value: code deep inside an
// operation reports under that operation's context without having it passed along. Child
// tasks (`Task::spawn`) see the binding in force where they were spawned; detached tasks
// (`Task::detached`) start without one.

#include <optional>
#include <utility>

#include "TessivaneSensors/native/errors/NativeDiagnosticContext.h"
#include "TessivaneSensors/platform/runtime/TaskLocal.h"

namespace TessivaneSensors {

struct NativeDiagnosticScope {
    /// The task-local key, created once.
    static const TaskLocal<NativeDiagnosticContext>& key();

    /// The context bound for the current task, or absent outside every binding.
    static std::optional<NativeDiagnosticContext> context() { return key().get(); }

    /// Runs `body` with `context` bound (absent binds "no context"); the binding ends with the
    /// body and the outer one is back in force.
    template <class F>
    static decltype(auto) withContext(std::optional<NativeDiagnosticContext> context, F&& body) {
        return key().withValue(std::move(context), std::forward<F>(body));
    }

    /// Announces the start of an operation on "NativeLogs.operation": an object with exactly
    /// "epochMs", "pageId", "operation" and "requestId" (absent fields as null). Waits until
    /// the diagnostics log has taken the announcement.
    static void begin(const NativeDiagnosticContext& context, std::optional<double> epochMs = std::nullopt);
};

}  // namespace TessivaneSensors
