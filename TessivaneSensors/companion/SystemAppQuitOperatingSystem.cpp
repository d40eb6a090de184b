/*
 * Answers the app-quit handler's questions about this machine from the effective user id, the
 * process id, the process table under /proc and the running-application list. process() identifies
 * a live process by its pid together with its start time, so a pid reused later gives a different
 * identity. application() wraps a running application so the handler sees it only through the
 * AppQuitApplication interface.
 */
#include "TessivaneSensors/companion/SystemAppQuitOperatingSystem.h"

#include <unistd.h>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/process/ProcessSource.h"

namespace TessivaneSensors {

namespace {

class SystemApplication final : public AppQuitApplication {
public:
    explicit SystemApplication(RunningApplication application) : application_(std::move(application)) {}

    std::int32_t processIdentifier() const override { return application_.processIdentifier(); }
    std::optional<std::string> bundleIdentifier() const override { return application_.bundleIdentifier(); }
    ApplicationActivationPolicy activationPolicy() const override { return application_.activationPolicy(); }
    bool isTerminated() const override { return application_.isTerminated(); }
    bool terminate() override { return application_.terminate(); }

private:
    RunningApplication application_;
};

}  // namespace

std::uint32_t SystemAppQuitOperatingSystem::currentUserID() const { return ::geteuid(); }

std::int32_t SystemAppQuitOperatingSystem::currentProcessID() const { return ::getpid(); }

std::optional<AppQuitProcessIdentity> SystemAppQuitOperatingSystem::process(std::int32_t pid) const {
    // Non-positive pids never name a single process, so they are refused before /proc is read.
    if (pid <= 0) return std::nullopt;
    // "/proc" with the run's one boot time.
    static const NeverDestroyed<ProcessSource> source;
    const std::optional<ProcessHandle> handle = source->open(pid);
    if (!handle) return std::nullopt;
    const std::optional<ProcessRecord> record = handle->record();
    // The record must be for the pid asked for and still running; an exited but unreaped process
    // gives no identity, like an unknown pid.
    if (!record || record->stat.pid != pid || record->stat.exited()) return std::nullopt;
    const std::optional<ProcessStartTime> start = source->startTime(record->stat);
    if (!start) return std::nullopt;
    // The effective uid is reported, the same kind of id that currentUserID returns through
    // geteuid.
    return AppQuitProcessIdentity{ProcessDetailRequest{pid, start->seconds, start->microseconds},
                                  static_cast<std::uint32_t>(record->effectiveUid)};
}

std::shared_ptr<AppQuitApplication> SystemAppQuitOperatingSystem::application(std::int32_t pid) const {
    std::optional<RunningApplication> application = RunningApplication::withProcessIdentifier(pid);
    if (!application) return nullptr;
    return std::make_shared<SystemApplication>(std::move(*application));
}

}  // namespace TessivaneSensors
