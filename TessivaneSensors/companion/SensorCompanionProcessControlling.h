#pragma once

// The seam between the companion application and the server child it supervises: starting a
// child in one of the two server modes, stopping it, and the failures the caller must handle.
//
// Both operations are asynchronous: they return at once and report their end through a
// completion, called exactly once on a thread of the supervisor's choosing with no failure
// (success) or the failure that ended the operation.

#include <exception>
#include <functional>
#include <stop_token>

#include "TessivaneSensors/native/errors/NativeError.h"

namespace TessivaneSensors {

/// The supervisor's own failures. Described like the platform's thrown enumerations: domain
/// "TessivaneSensors.SensorCompanionProcessError", code the case's position.
class SensorCompanionProcessError : public NativeErrorException {
public:
    enum class Code {
        unavailable,   ///< a start while a child is still recorded
        notReady,      ///< no acceptable ready line from a live child within the wait
        couldNotStop,  ///< the kill signal failed, or the child outlived the last wait
    };

    explicit SensorCompanionProcessError(Code code);
    Code code() const { return code_; }
    bool operator==(const SensorCompanionProcessError& other) const { return code_ == other.code_; }

private:
    Code code_;
};

class SensorCompanionProcessControlling {
public:
    /// The end of an operation: empty on success, else its failure.
    using Completion = std::function<void(std::exception_ptr)>;

    virtual ~SensorCompanionProcessControlling() = default;

    /// Starts one child ("--managed-server" when `persistent`, else "--on-demand-server") and
    /// completes once it has reported ready. `onExit` is called once when that child ends, for
    /// whatever reason, from any thread. Fails with `unavailable` while a child is recorded
    /// (call `stop` first), `notReady`, or the error of a failed launch, pipe close or parse;
    /// a child that failed to become ready has been stopped again.
    virtual void start(bool persistent, std::function<void()> onExit, Completion completion) = 0;

    /// Ends the recorded child, if any, and clears the record. Fails with `couldNotStop`, the
    /// error of a failed pipe close, or `CancellationError` when `cancellation` is requested
    /// while it waits for the child (the child then stays recorded).
    virtual void stop(std::stop_token cancellation, Completion completion) = 0;
};

}  // namespace TessivaneSensors
