#pragma once

// The machine behind the app-quit decision: this process's user and pid, process identities
// from /proc (the same start-time conversion, with the same boot time, that the process readers
// use, so an identity read twice always compares equal) and running applications from the
// running-application stand-in.

#include "TessivaneSensors/companion/AppQuitHandler.h"

namespace TessivaneSensors {

class SystemAppQuitOperatingSystem final : public AppQuitOperatingSystem {
public:
    SystemAppQuitOperatingSystem() = default;

    std::uint32_t currentUserID() const override;
    std::int32_t currentProcessID() const override;
    /// Absent for a negative or unknown pid and for a process that has exited but was not yet
    /// reaped.
    std::optional<AppQuitProcessIdentity> process(std::int32_t pid) const override;
    std::shared_ptr<AppQuitApplication> application(std::int32_t pid) const override;
};

}  // namespace TessivaneSensors
