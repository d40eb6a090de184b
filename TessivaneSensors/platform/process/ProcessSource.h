#pragma once

// The process-information service of this program: lists the processes of a user and reads one
// process at a time through its /proc/<pid> directory, opened once and kept open, so that every
// read of one process lands on that process or fails, even when its pid is reused meanwhile.
// The root is "/proc" on the machine and a fixture tree in tests.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TessivaneSensors/platform/process/ProcessStat.h"
#include "TessivaneSensors/platform/process/ProcessStatus.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors {

/// The status line together with the owner: who the process is.
struct ProcessRecord {
    ProcessStat stat;
    uid_t effectiveUid = 0;
};

/// One usage sample: what is needed to tell that two samples came from one unchanged process,
/// and the figures that go with it.
struct ProcessUsage {
    std::uint64_t startTicks = 0;
    bool exited = false;
    std::optional<ExecutableIdentity> executable;
    std::optional<std::uint64_t> physicalFootprint;
    std::optional<ProcessIO> io;
};

/// One process, pinned by its open /proc/<pid> directory.
class ProcessHandle {
public:
    pid_t pid() const { return pid_; }

    // These two read into `buffer` (kept by a caller that reads many processes), and the file
    // each reads stays open until the handle goes, and then closes together with the folder: a
    // walk over every process spares a call per file.
    /// The status line; absent once the process is gone, or when it is malformed or names
    /// another pid.
    std::optional<ProcessStat> stat(std::string& buffer);
    /// The parsed "status" file; absent once the process is gone or when it is malformed.
    std::optional<ProcessStatus> status(std::string& buffer);

    /// Status line and owner; absent once the process is gone or when either file is malformed.
    std::optional<ProcessRecord> record() const;
    /// A usage sample; absent when the status line or status cannot be read. `io` is read only
    /// when `withIO` is set (it is the most restricted file).
    std::optional<ProcessUsage> usage(bool withIO) const;
    /// Target of the "exe" link (absent for kernel threads, zombies and unreadable links).
    std::optional<std::string> executablePath() const;
    /// The exact resident set in pages, from "statm"; absent when the file is missing or
    /// malformed.
    std::optional<std::uint64_t> residentPages() const;
    /// Identity of the running executable file.
    std::optional<ExecutableIdentity> executableIdentity() const;

    ProcessHandle(ProcessHandle&&) noexcept = default;
    ProcessHandle& operator=(ProcessHandle&&) noexcept = default;
    ~ProcessHandle();

private:
    friend class ProcessSource;
    ProcessHandle(pid_t pid, UniqueFd directory) : pid_(pid), directory_(std::move(directory)) {}

    /// The contents of `name` in the folder, read into `buffer`; the file is kept open until
    /// the handle goes while there is room for it.
    std::optional<std::string_view> readKept(const char* name, std::string& buffer);
    /// The status line and the status, each file opened and closed again; absent when either
    /// cannot be read, as `stat` and `status` tell.
    std::optional<std::pair<ProcessStat, ProcessStatus>> statAndStatus() const;

    pid_t pid_;
    UniqueFd directory_;
    /// Files of the folder kept open, in the order they were opened.
    std::array<UniqueFd, 2> kept_;
};

class ProcessSource {
public:
    /// `procRoot` is "/proc" on the machine. The boot time comes from "<root>/stat": for the
    /// real root it is the run's one value (`ProcessStat::bootTime()`), for any other root it is
    /// read once here.
    explicit ProcessSource(std::string procRoot = "/proc");

    const std::string& root() const { return root_; }

    /// The boot time used for every start time of this source.
    std::optional<std::uint64_t> bootTime() const { return bootTime_; }

    /// The start time of a status line with this source's boot time and the run's tick rate.
    std::optional<ProcessStartTime> startTime(const ProcessStat& stat) const;

    /// Every pid listed under the root, ascending; absent when the root cannot be read.
    std::optional<std::vector<pid_t>> allPids() const;

    /// The pids whose effective uid is `uid`, ascending, at most `limit` of them (the lowest);
    /// `full` is set when `limit` were found, as the list may then be cut. Absent when the root
    /// cannot be read.
    struct Listing {
        std::vector<pid_t> pids;
        bool full = false;
    };
    std::optional<Listing> pidsOfUser(uid_t uid, std::size_t limit) const;

    /// Opens the process's directory; absent when there is no such process.
    std::optional<ProcessHandle> open(pid_t pid) const;

    /// The process `pid` opened when it is a process of `uid`, as the owner of its folder
    /// tells without reading anything: the kernel shows each /proc/<pid> folder as owned by the
    /// process's effective uid (whether it is dumpable or not; the files inside an undumpable
    /// process's folder are root's), and a kernel thread's as root's. Absent when there is no
    /// such process or it is someone else's. `root` is the descriptor of the root folder
    /// (`openRoot`), opened once for a whole walk.
    std::optional<ProcessHandle> openOfUser(int root, pid_t pid, uid_t uid) const;
    /// Whether `pid` is a process of `uid`, by the same test, without opening anything.
    bool ofUser(int root, pid_t pid, uid_t uid) const;

    /// The root folder, for `openOfUser`; none when it cannot be opened.
    UniqueFd openRoot() const;

private:
    std::string root_;
    std::optional<std::uint64_t> bootTime_;
};

}  // namespace TessivaneSensors
