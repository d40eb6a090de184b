#pragma once

// A process handle that cannot be confused with a later process that reuses the pid: a pidfd
// (pidfd_open) pins the process it was opened for, so signals sent through it reach that process
// or fail, never a stranger.
//
// Proving that a pid still belongs to a process seen earlier:
//     auto handle = PidFd::openIdentified(pid, startTime);   // pinned and proven
//     ... read /proc/<pid>/... ...
//     if (!handle->running()) discard what was read;         // the pid may have moved on

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "TessivaneSensors/platform/process/ProcessStat.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors {

class PidFd {
public:
    /// Opens a handle on whatever process holds `pid` now; absent when there is none (or the
    /// kernel has no pidfds).
    static std::optional<PidFd> open(pid_t pid);

    /// Opens a handle on `pid` only when the process holding it started at `expected` (the
    /// conversion of `ProcessStat::startTime`). The handle is opened first, the start time read
    /// next, and the process is then checked to be still unreaped through the handle, so the
    /// start time read is the pinned process's own. Absent on any mismatch or failure.
    static std::optional<PidFd> openIdentified(pid_t pid, const ProcessStartTime& expected);

    pid_t pid() const { return pid_; }
    int get() const { return fd_.get(); }

    /// Sends `signal` to the pinned process. False when it has been reaped already or the
    /// signal could not be sent; never reaches another process.
    bool sendSignal(int signal) const;

    /// True while the pinned process has not been reaped (a zombie still counts), so its pid
    /// cannot have been given to another process.
    bool running() const;

    /// True once the pinned process has exited (zombie or reaped).
    bool exited() const;

    /// Waits up to `timeout` for the process to exit; true when it has.
    bool waitForExit(std::chrono::milliseconds timeout) const;

private:
    PidFd(pid_t pid, UniqueFd fd) : pid_(pid), fd_(std::move(fd)) {}

    pid_t pid_ = 0;
    UniqueFd fd_;
};

}  // namespace TessivaneSensors
