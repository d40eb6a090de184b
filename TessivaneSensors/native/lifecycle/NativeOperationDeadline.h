#pragma once

// A deadline watches one operation and never stops it: when the operation runs longer than its
// limit, the deadline files one error report through `logError` (domain
// "NativeOperationTimeout", code 1) naming the operation and how long it took.
//
// Its timer fires on the serial queue "native-error-delivery", and every state change happens
// there, so whichever of the timer and `finish` reaches the queue first decides: the deadline
// reports at most once, however the two race. `finish(true)` (a cancelled operation) never
// reports. A limit that is zero, negative or not finite is reported once (domain
// "NativeOperationDeadline", code 1) and replaced by 5 seconds.

#include <memory>
#include <optional>
#include <string>

#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/native/errors/NativeDiagnosticContext.h"
#include "TessivaneSensors/native/lifecycle/NativeOperationTimeout.h"
#include "TessivaneSensors/platform/app/ApplicationClock.h"

namespace TessivaneSensors {

class NativeOperationDeadline : public std::enable_shared_from_this<NativeOperationDeadline> {
public:
    /// Makes and arms a deadline at once. `clock` measures the elapsed time and arms the timer
    /// (tests pass a manual one).
    static std::shared_ptr<NativeOperationDeadline> make(std::string location, NativeOperationTimeout::Duration timeout,
                                                         std::string filename,
                                                         std::optional<NativeDiagnosticContext> context,
                                                         NativeClientConfig configuration,
                                                         ApplicationClock& clock = ApplicationClock::system());

    /// Ends the watch: measures the elapsed time now and hands the end to the queue; returns at
    /// once, from any thread. Without `cancelled`, a late end is reported with that time.
    void finish(bool cancelled = false);

    /// The limit in force, in seconds (5.0 when the given one was refused).
    double seconds() const { return seconds_; }

    /// "Operation <location> exceeded <limit> seconds." with the limit's shortest text ("5.0").
    static std::string overrunMessage(const std::string& location, double seconds);

    NativeOperationDeadline(const NativeOperationDeadline&) = delete;
    NativeOperationDeadline& operator=(const NativeOperationDeadline&) = delete;

private:
    NativeOperationDeadline(std::string location, double seconds, std::string filename,
                            std::optional<NativeDiagnosticContext> context, NativeClientConfig configuration,
                            ApplicationClock& clock);
    void arm();
    void finishOnQueue(bool cancelled, std::optional<double> elapsedMs);
    void report(double elapsedMs) const;

    ApplicationClock& clock_;
    // Both touched only on the queue.
    std::optional<ApplicationTimer> timer_;
    bool finished_ = false;
    const double started_;
    const double seconds_;
    const std::string location_;
    const std::string filename_;
    const std::optional<NativeDiagnosticContext> context_;
    const NativeClientConfig configuration_;
};

}  // namespace TessivaneSensors
