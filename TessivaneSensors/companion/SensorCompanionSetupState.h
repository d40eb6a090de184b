#pragma once

// The companion application's one owner of the server child's lifecycle and of the stored
// sensors-enabled setting "sensorsEnabled.v1".
//
// It lives on the main run loop: every member is for the main thread, and every asynchronous
// operation calls its completion there. The supervisor's completions and exit notices arrive
// on other threads and are posted back to the main run loop before they touch anything.
//
// Interleavings are resolved by a revision counter and the `busy` flag: every start, disable
// and shutdown takes a new revision before it touches the child, so the exit of a child that a
// newer operation stopped is ignored, and a start overtaken by a newer operation drops its
// result; a start or a disable that finds `busy` set returns without effect.
//
// The state is observable: observers are told before any published property is set.

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "TessivaneSensors/companion/SensorCompanionLoginControlling.h"
#include "TessivaneSensors/companion/SensorCompanionProcessControlling.h"

namespace TessivaneSensors {

class SettingPreferences;

class SensorCompanionSetupState : public std::enable_shared_from_this<SensorCompanionSetupState> {
public:
    /// The settings key of the stored Bool: a persistent server child is wanted.
    static constexpr std::string_view enabledKey = "sensorsEnabled.v1";

    using Done = std::function<void()>;
    using Failable = std::function<void(std::exception_ptr)>;

    /// Reads the flag from `defaults` (only a stored Boolean counts; anything else is false)
    /// and the login item's status. `defaults` must outlive the state.
    static std::shared_ptr<SensorCompanionSetupState> make(SettingPreferences& defaults,
                                                            std::shared_ptr<SensorCompanionProcessControlling> process,
                                                            std::shared_ptr<SensorCompanionLoginControlling> login);

    // Published properties.
    bool enabled() const { return enabled_; }
    bool running() const { return running_; }
    bool busy() const { return busy_; }
    bool loginBusy() const { return loginBusy_; }
    SensorCompanionLoginControlling::Status loginStatus() const { return loginStatus_; }
    bool sensorFailed() const { return sensorFailed_; }
    const std::optional<std::string>& loginError() const { return loginError_; }
    /// Whether the running or starting child is a transient one.
    bool transient() const { return transient_; }
    /// Why the last start of a child failed (null when it did not fail, or none was made).
    std::exception_ptr startFailure() const { return startFailure_; }

    /// Calls `willChange` before every change of a published property; the token removes it.
    std::uint64_t addWillChangeObserver(std::function<void()> willChange);
    void removeWillChangeObserver(std::uint64_t token);

    /// Called when a transient child ends on its own; set by the application delegate.
    std::function<void()> onDemandFinished;

    /// The launch decision: the persistent child when the flag is set, else a transient one
    /// when `onDemand`, else nothing.
    void restore(bool onDemand, Done done);
    /// Turns the persistent child on or off and stores the flag (only when it changes).
    void setEnabled(bool value, Done done);
    /// Stops the child for an update relaunch or a quit; the failure of the stop is passed on
    /// and the state still shows the child as running.
    void shutdown(std::stop_token cancellation, Failable done);
    /// Registers or unregisters the login item; a failure leaves its description in
    /// `loginError`.
    void setLogin(bool value, Done done);
    /// Reads the login item's status again.
    void refreshLogin();
    /// Shows the system's login-item settings.
    void openLoginSettings();

    SensorCompanionSetupState(SettingPreferences& defaults, std::shared_ptr<SensorCompanionProcessControlling> process,
                              std::shared_ptr<SensorCompanionLoginControlling> login);

private:
    void start(bool persistent, Done done);
    void startEnded(std::int64_t revision, bool failed, Done done);
    void childEnded(std::int64_t revision, bool persistent);
    std::function<void()> exitCallback(std::int64_t revision, bool persistent);
    /// The stored flag when it is a Boolean.
    std::optional<bool> storedFlag() const;
    void storeFlag(bool value);

    template <class T>
    void publish(T& field, T value) {
        willChange();
        field = std::move(value);
    }
    void willChange();

    bool enabled_ = false;
    bool running_ = false;
    bool busy_ = false;
    bool loginBusy_ = false;
    SensorCompanionLoginControlling::Status loginStatus_ = SensorCompanionLoginControlling::Status::notRegistered;
    bool sensorFailed_ = false;
    std::exception_ptr startFailure_;
    std::optional<std::string> loginError_;
    SettingPreferences& defaults_;
    std::shared_ptr<SensorCompanionProcessControlling> process_;
    std::shared_ptr<SensorCompanionLoginControlling> login_;
    std::int64_t revision_ = 0;
    std::optional<std::int64_t> exitedRevision_;
    bool transient_ = false;
    std::map<std::uint64_t, std::function<void()>> observers_;
    std::uint64_t nextObserver_ = 1;
};

/// The localized description of a failure, as log lines and the login error show it.
std::string describeFailure(std::exception_ptr failure);

}  // namespace TessivaneSensors
