#pragma once

// Quitting another application of the same user on the main application's behalf ("quitapp1\n").
// The quit is asked for only when every check passes: the request is well formed, it does not
// name the companion itself, the live process has the requested identity (pid and start time)
// and belongs to this user, and it is a regular, running application with exactly the requested
// bundle identifier. The identity is read a second time just before the quit, so a process that
// ended or was replaced meanwhile is left alone.
//
// The operating system is reached through `AppQuitOperatingSystem` and the application through
// `AppQuitApplication`, so the decision can be tested against any implementation; the machine's
// own is `SystemAppQuitOperatingSystem`.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "TessivaneSensors/platform/process/RunningApplication.h"
#include "TessivaneSensors/wire/AppQuitRequest.h"
#include "TessivaneSensors/wire/ProcessDetailRequest.h"

namespace TessivaneSensors {

/// Who a live process is: its pid with its start time, and the user that owns it.
struct AppQuitProcessIdentity {
    ProcessDetailRequest process;
    std::uint32_t userID = 0;

    bool operator==(const AppQuitProcessIdentity&) const = default;
};

/// A running application as the quit decision sees it.
class AppQuitApplication {
public:
    virtual ~AppQuitApplication() = default;
    virtual std::int32_t processIdentifier() const = 0;
    /// Absent when the application has no bundle identifier.
    virtual std::optional<std::string> bundleIdentifier() const = 0;
    virtual ApplicationActivationPolicy activationPolicy() const = 0;
    virtual bool isTerminated() const = 0;
    /// Asks the application to quit normally (never a forced quit); true when the request was
    /// delivered.
    virtual bool terminate() = 0;
};

/// The operating-system facts the quit decision needs.
class AppQuitOperatingSystem {
public:
    virtual ~AppQuitOperatingSystem() = default;
    /// The companion's effective user.
    virtual std::uint32_t currentUserID() const = 0;
    /// The companion's own pid.
    virtual std::int32_t currentProcessID() const = 0;
    /// The identity of the live process `pid`; absent when there is none (or it has exited).
    virtual std::optional<AppQuitProcessIdentity> process(std::int32_t pid) const = 0;
    /// The running application with pid `pid`; absent when that process is no application.
    virtual std::shared_ptr<AppQuitApplication> application(std::int32_t pid) const = 0;
};

namespace AppQuitHandler {

/// Decides on one request and, when every check passes, asks the application to quit. True only
/// when the quit was requested (what `terminate()` returned); a refusal is false, without a
/// reason and without logging. Does not wait for the application to end. Never throws.
/// `cancellation` is the calling task's, when there is one: a requested stop refuses.
bool request(const AppQuitRequest& request, const AppQuitOperatingSystem& system,
             std::stop_token cancellation = {});

}  // namespace AppQuitHandler

}  // namespace TessivaneSensors
