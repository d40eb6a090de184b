#include "TessivaneSensors/account/NativeBillingReadOnlyQuery.h"

#include <condition_variable>
#include <exception>
#include <stop_token>

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/native/http/NativeURLError.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"
#include "TessivaneSensors/platform/runtime/Task.h"

namespace TessivaneSensors {

NativeBillingQueryAdmission& NativeBillingQueryAdmission::shared() {
    static NeverDestroyed<NativeBillingQueryAdmission> instance;
    return *instance;
}

void NativeBillingQueryAdmission::reserve() {
    std::lock_guard guard(lock_);
    if (running_ >= limit) {
        throw NativeErrorException(NativeError("NativeBillingReadOnlyQuery.capacity", 1, NativeDetailValue::Map{}));
    }
    ++running_;
}

void NativeBillingQueryAdmission::release() {
    std::lock_guard guard(lock_);
    --running_;
}

int NativeBillingQueryAdmission::running() const {
    std::lock_guard guard(lock_);
    return running_;
}

namespace NativeBillingQueryRunner {
namespace {

/// One query: answered exactly once, by whoever delivers first.
struct Query {
    std::mutex lock;
    std::condition_variable answered;
    bool delivered = false;
    std::exception_ptr error;  ///< null for the operation's value
    TaskHandle operation;
    QueueTimer deadline;
};

void finish(Query& query, std::exception_ptr error) {
    TaskHandle operation;
    QueueTimer deadline;
    {
        std::lock_guard guard(query.lock);
        if (query.delivered) return;
        query.delivered = true;
        query.error = std::move(error);
        operation = std::move(query.operation);
        deadline = std::move(query.deadline);
        query.answered.notify_all();
    }
    // Outside the lock: the timer's own handler may be the one delivering.
    operation.cancel();
    deadline.cancel();
}

}  // namespace

void run(std::function<void()> operation, double deadlineSeconds) {
    if (Task::isCancelled()) throw CancellationError();
    NativeBillingQueryAdmission& admission = NativeBillingQueryAdmission::shared();
    admission.reserve();
    if (Task::isCancelled()) {
        admission.release();
        throw CancellationError();
    }

    auto query = std::make_shared<Query>();
    const std::weak_ptr<Query> weak = query;
    {
        // Both handles are stored before anything can deliver: a delivery waits for this lock.
        std::lock_guard guard(query->lock);
        query->operation = Task::detached([weak, operation = std::move(operation)] {
            std::exception_ptr error;
            try {
                operation();
            } catch (...) {
                error = std::current_exception();
            }
            NativeBillingQueryAdmission::shared().release();
            if (std::shared_ptr<Query> alive = weak.lock()) finish(*alive, std::move(error));
        });
        // The deadline counts time the machine spends asleep, as the platform's continuous
        // clock does: a query begun before a sleep does not outlive its limit after waking.
        query->deadline = scheduleContinuousTimer(deadlineSeconds, [weak](const QueueTimer&) {
            if (std::shared_ptr<Query> alive = weak.lock())
                finish(*alive, std::make_exception_ptr(NativeURLError(NativeURLError::timedOut)));
        });
    }

    std::exception_ptr error;
    {
        // The caller's cancellation answers at once (the callback runs in place when the task
        // is already cancelled).
        std::stop_callback onCancel(Task::currentStopToken(),
                                    [query] { finish(*query, std::make_exception_ptr(CancellationError())); });
        std::unique_lock guard(query->lock);
        query->answered.wait(guard, [&] { return query->delivered; });
        error = query->error;
    }
    if (error) std::rethrow_exception(error);
}

}  // namespace NativeBillingQueryRunner
}  // namespace TessivaneSensors
