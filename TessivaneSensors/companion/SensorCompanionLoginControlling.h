#pragma once

// The seam over the login item: whether the companion application starts when the user logs
// in, and the operations to change that.

#include <exception>
#include <functional>

namespace TessivaneSensors {

class SensorCompanionLoginControlling {
public:
    /// The registration state, numbered as the platform's login-item service numbers it.
    enum class Status {
        notRegistered = 0,
        enabled = 1,
        requiresApproval = 2,  ///< registered, but switched off by the user
        notFound = 3,          ///< the program cannot be a login item (it runs from no bundle)
    };

    /// The end of `setEnabled`: empty on success, else its failure.
    using Completion = std::function<void(std::exception_ptr)>;

    virtual ~SensorCompanionLoginControlling() = default;

    /// The current state, asked afresh on every call.
    virtual Status status() = 0;
    /// Registers (true) or unregisters (false) the login item; the completion runs once the
    /// change is done or has failed. Nothing is stored besides the change itself.
    virtual void setEnabled(bool enabled, Completion completion) = 0;
    /// Shows the user where login items are managed.
    virtual void openSettings() = 0;
};

}  // namespace TessivaneSensors
