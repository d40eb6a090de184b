#pragma once

// A runner for read-only service queries. A query is any blocking operation that returns a value
// or throws; the runner never looks inside it. It adds three promises:
//  - at most 64 queries of the whole process run at once (`NativeBillingQueryAdmission`); the
//    65th caller is refused at once with an error of domain "NativeBillingReadOnlyQuery.capacity",
//    code 1, rather than queued;
//  - the caller is answered within 30 seconds: past that it gets a timed-out `NativeURLError`;
//  - a caller whose task is cancelled is answered at once with `CancellationError`.
// Whichever of the operation's own result, the deadline and the cancellation comes first is the
// answer; the others are dropped. The operation runs as a detached task (none of the caller's
// task-local values or cancellation); once the caller is answered otherwise, its task is asked
// to cancel, and its admission place is given back only when it has really ended. The deadline
// is a timer, not a sleeping thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace TessivaneSensors {

/// The process-wide admission counter of read-only queries.
class NativeBillingQueryAdmission {
public:
    static constexpr int limit = 64;

    static NativeBillingQueryAdmission& shared();

    /// Takes a place; throws `NativeErrorException` (domain "NativeBillingReadOnlyQuery.capacity",
    /// code 1, no user information) when `limit` places are held.
    void reserve();
    /// Gives a place back.
    void release();
    /// The places held now.
    int running() const;

private:
    mutable std::mutex lock_;
    int running_ = 0;
};

namespace NativeBillingQueryRunner {
/// Runs `operation` under the runner's promises and returns when it delivered first, or throws
/// what was delivered first (its error, the deadline's, the cancellation).
void run(std::function<void()> operation, double deadlineSeconds);
}  // namespace NativeBillingQueryRunner

template <class T>
struct NativeBillingReadOnlyQuery {
    static constexpr double deadlineSeconds = 30;

    /// Runs `operation` and returns its value, or throws as described above. `deadline` is the
    /// answer limit in seconds (tests shorten it).
    static T perform(std::function<T()> operation, double deadline = deadlineSeconds) {
        auto value = std::make_shared<std::optional<T>>();
        NativeBillingQueryRunner::run([operation = std::move(operation), value] { value->emplace(operation()); },
                                      deadline);
        return std::move(**value);
    }
};

}  // namespace TessivaneSensors
