/*
 * Watches one operation on the error-delivery serial queue. make validates the limit, then builds
 * and arms the deadline; arm starts a clock timer and hands its handle to the queue. finish
 * measures the elapsed time on the caller's thread and queues the end. finishOnQueue is reached
 * from either the timer or finish. It ends the watch once, cancels the timer and reports only an
 * uncancelled end at or past the limit.
 */
#include "TessivaneSensors/native/lifecycle/NativeOperationDeadline.h"

#include <cmath>

#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/errors/NativeDebugText.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"

namespace TessivaneSensors {

std::shared_ptr<NativeOperationDeadline> NativeOperationDeadline::make(std::string location,
                                                                       NativeOperationTimeout::Duration timeout,
                                                                       std::string filename,
                                                                       std::optional<NativeDiagnosticContext> context,
                                                                       NativeClientConfig configuration,
                                                                       ApplicationClock& clock) {
    double seconds = timeout.count();
    // Zero, negative, infinite or NaN limits are logged under this class's own location and
    // replaced; for example, 0 becomes 5.0.
    if (!std::isfinite(seconds) || seconds <= 0) {
        logError(NativeError("NativeOperationDeadline", 1,
                             "Native operation timeout must be positive and finite; using 5 seconds."),
                 "NativeOperationDeadline.init", "TessivaneSensors/utils", std::nullopt,
                 std::map<std::string, std::string>{{"location", location},
                                                    {"timeoutSeconds", NativeDebugText::number(seconds)}});
        seconds = 5.0;
    }
    // new is needed because the constructor is private. Arming waits until a shared_ptr owns the
    // object, since arm calls shared_from_this.
    std::shared_ptr<NativeOperationDeadline> deadline(new NativeOperationDeadline(
        std::move(location), seconds, std::move(filename), std::move(context), std::move(configuration), clock));
    deadline->arm();
    return deadline;
}

NativeOperationDeadline::NativeOperationDeadline(std::string location, double seconds, std::string filename,
                                                 std::optional<NativeDiagnosticContext> context,
                                                 NativeClientConfig configuration, ApplicationClock& clock)
    : clock_(clock),
      started_(clock.uptime()),
      seconds_(seconds),
      location_(std::move(location)),
      filename_(std::move(filename)),
      context_(std::move(context)),
      configuration_(std::move(configuration)) {}

void NativeOperationDeadline::arm() {
    // The timer holds only a weak pointer, so a pending timer keeps nothing alive. After release,
    // its firing does nothing.
    std::weak_ptr<NativeOperationDeadline> weak = weak_from_this();
    // Arming never waits for the queue (a burst of deadlines armed from pool threads must not
    // queue up behind it): the timer runs from now, and its handle is handed to the queue
    // afterwards. Whatever reaches the queue first decides; when the end got there before the
    // handle, the handle only cancels its timer.
    ApplicationTimer timer = clock_.after(seconds_, [weak] {
        NativeErrorDelivery::queue().async([weak] {
            if (auto deadline = weak.lock()) deadline->finishOnQueue(false, std::nullopt);
        });
    });
    // The strong pointer keeps the deadline alive until its handle is stored or cancelled.
    auto self = shared_from_this();
    NativeErrorDelivery::queue().async([self, timer] {
        if (self->finished_) {
            timer.cancel();
        } else {
            self->timer_ = timer;
        }
    });
}

void NativeOperationDeadline::finish(bool cancelled) {
    // Elapsed time is taken here, not on the queue, so queue delay is not counted. For example,
    // starting at uptime 10.0 and finishing at 16.2 gives 6200 ms against a limit of 5000.
    double elapsedMs = (clock_.uptime() - started_) * 1000.0;
    auto self = shared_from_this();
    NativeErrorDelivery::queue().async([self, cancelled, elapsedMs] { self->finishOnQueue(cancelled, elapsedMs); });
}

void NativeOperationDeadline::finishOnQueue(bool cancelled, std::optional<double> elapsedMs) {
    // Whichever of the timer and finish arrives second stops here.
    if (finished_) return;
    finished_ = true;
    if (timer_) timer_->cancel();
    timer_.reset();
    // A timer firing passes no time and is measured now, at or past the limit.
    double elapsed = elapsedMs ? *elapsedMs : (clock_.uptime() - started_) * 1000.0;
    // With a 5-second limit, 4999 ms is silent and 5000 ms is reported.
    if (!cancelled && elapsed >= seconds_ * 1000.0) report(elapsed);
}

std::string NativeOperationDeadline::overrunMessage(const std::string& location, double seconds) {
    return "Operation " + location + " exceeded " + NativeDebugText::number(seconds) + " seconds.";
}

void NativeOperationDeadline::report(double elapsedMs) const {
    // A given context is kept whole apart from elapsedMs. Without one, the operation field is the
    // location.
    NativeDiagnosticContext context = context_.value_or(NativeDiagnosticContext{});
    if (!context_) context.operation = location_;
    context.elapsedMs = elapsedMs;
    NativeError error("NativeOperationTimeout", 1,
                      NativeDetailValue::Map{
                          {NativeError::localizedDescriptionKey, overrunMessage(location_, seconds_)},
                          {"timeoutSeconds", seconds_},
                          {"elapsedMs", elapsedMs},
                      });
    logError(error, location_, filename_, context, std::nullopt, configuration_);
}

}  // namespace TessivaneSensors
