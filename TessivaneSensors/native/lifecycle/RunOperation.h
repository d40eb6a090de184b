#pragma once

// `runOperation`: runs one operation in a detached task under a deadline.
//
// The operation runs on a task of its own, never on the caller's thread, with the working
// diagnostic context bound (the given one, else the caller's task-local one, completed with
// the location as `operation` and a fresh UUID as `requestId` where those are absent). The
// start is announced on "NativeLogs.operation" when there is a context. The deadline only
// reports an overrun; the operation is never interrupted by it, and its result or error reaches
// the caller unchanged.
//
// Cancellation passes through: when the calling task is cancelled while it waits, the deadline
// ends without a report and the operation's task is cancelled (the operation sees it through
// `Task::isCancelled()`); the caller still waits for the operation to end.
//
// Two forms, chosen by the operation's type: an operation that may throw is not started at all
// when the caller or its task is already cancelled (`CancellationError`); an operation declared
// `noexcept` always runs and its value is always returned.

#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "TessivaneSensors/native/errors/NativeDiagnosticContext.h"
#include "TessivaneSensors/native/lifecycle/NativeOperationTimeout.h"

namespace TessivaneSensors {

/// Thrown when work does not run because its task was cancelled.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("The operation was cancelled.") {}
};

/// The priority a caller asks for. The shared thread pool runs every task alike; the value is
/// kept for callers' documentation and future use.
enum class TaskPriority { background, utility, low, medium, high, userInitiated };

struct RunOperationOptions {
    /// Type and member of the operation ("SensorInstallDownload.read"), for reports.
    std::string location{};
    NativeOperationTimeout::Duration timeout = NativeOperationTimeout::standard;
    std::optional<TaskPriority> priority{};
    /// The caller's source file, for reports.
    std::string filename{};
    std::optional<NativeDiagnosticContext> context{};
};

namespace RunOperationDetail {
/// Runs `body` as described above; `canFail` selects the form. `body` stores its own outcome.
void run(const RunOperationOptions& options, bool canFail, const std::function<void()>& body);
}  // namespace RunOperationDetail

template <class Operation>
auto runOperation(const RunOperationOptions& options, Operation&& operation) -> std::invoke_result_t<Operation&> {
    using Result = std::invoke_result_t<Operation&>;
    constexpr bool canFail = !std::is_nothrow_invocable_v<Operation&>;
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        RunOperationDetail::run(options, canFail, [&] {
            try {
                operation();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<Result> result;
        RunOperationDetail::run(options, canFail, [&] {
            try {
                result.emplace(operation());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
        if (!result) throw CancellationError();
        return std::move(*result);
    }
}

}  // namespace TessivaneSensors
