#pragma once

// Answers "appview1\n": the running processes of this program's effective user, each with its
// name, start time, CPU time, resident memory, footprint, parent and the application bundle
// whose icon stands for it. Bounded three ways: reading stops after half a second, at most 512
// readings are returned (chosen so the largest by resident memory and by footprint, and the
// asking process, stay in), and when the reply would exceed the inventory packet limit the icon
// paths are dropped. Every process left out sets `incomplete`. Keeps no state, logs nothing.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/platform/process/ProcessSource.h"
#include "TessivaneSensors/wire/ProcessInventoryReading.h"
#include "TessivaneSensors/wire/ProcessInventorySnapshot.h"

namespace TessivaneSensors {

class ProcessInventoryHardware {
public:
    /// Most pids listed, as one full listing buffer; a full listing marks the snapshot incomplete.
    static constexpr std::size_t maximumListedPids = 4096;
    /// Reading stops once this many seconds have passed since the call began.
    static constexpr double readingSeconds = 0.5;
    static constexpr std::size_t maximumReadings = 512;
    /// Places kept for the largest processes by resident memory and by footprint.
    static constexpr std::size_t residentQuota = 255;
    static constexpr std::size_t footprintQuota = 255;

    /// Reads the processes of the real machine; `preferredPID` is the asking peer's pid.
    static std::optional<ProcessInventorySnapshot> snapshot(std::int32_t preferredPID);

    /// A reader over `source` (a fixture tree in tests) with `uptime` as the clock (the system
    /// uptime when empty).
    explicit ProcessInventoryHardware(ProcessSource source = ProcessSource(), std::function<double()> uptime = {});

    /// The inventory; absent when the process list cannot be read or is empty, or when the
    /// finished snapshot fails its own validity test. The process `preferredPID` is read before
    /// the walk, so that the time budget never leaves the asker out.
    std::optional<ProcessInventorySnapshot> read(std::int32_t preferredPID) const;

    /// The process name from the kernel's name bytes: the longest of the whole text and the text
    /// without its last 1, 2 or 3 bytes that is valid UTF-8 (a name cut inside a character loses
    /// that character); absent when none is, or when it is empty.
    static std::optional<std::string> decodeName(std::string_view bytes);

    /// The readings to return, in ascending pid order: the preferred pid, the largest by
    /// resident bytes, the largest by footprint, then the rest by resident bytes, at most 512
    /// (ties by pid ascending). Sets `incomplete` when readings were left out.
    static std::vector<ProcessInventoryReading> select(std::vector<ProcessInventoryReading> readings,
                                                       std::int32_t preferredPID, bool& incomplete);

    /// `snapshot` unchanged when its encoding is at most `limit` bytes (or cannot be encoded),
    /// otherwise the same snapshot without any icon path; `incomplete` is not touched.
    static ProcessInventorySnapshot fitting(ProcessInventorySnapshot snapshot, std::size_t limit);

private:
    /// What the walk found at one pid: not a process of the user (or gone before it showed
    /// whose it was), a process of the user that could not be read, or its reading.
    enum class Found : std::uint8_t { notOfUser, lost, read };

    /// Reads `pid` into `reading` when it is a process of `uid`; `buffer` holds each file read
    /// (one buffer serves a whole walk).
    Found readCandidate(int root, pid_t pid, uid_t uid, std::string& buffer, ProcessInventoryReading& reading) const;

    /// The walk over the processes of `uid` that `read` makes from `start` (an uptime): their
    /// readings, the process `preferredPID` read first. Sets `incomplete` when a process of the
    /// user was left out. Absent when the process list cannot be read or shows none of the user's.
    std::optional<std::vector<ProcessInventoryReading>> walk(uid_t uid, std::int32_t preferredPID, double start,
                                                             bool& incomplete) const;
    /// Whether a pid in [`from`, `to`) other than `except` is a process of `uid`.
    bool anyOfUser(int root, std::vector<pid_t>::const_iterator from, std::vector<pid_t>::const_iterator to, uid_t uid,
                   pid_t except) const;

    /// What a reading takes from a process beside its status line.
    struct BeyondTheStatusLine;
    /// Reads the status and the executable path of `process`, whose status line is `stat`, while
    /// it is still a process of `uid`; absent when the reading ends there, with `found` saying how.
    static std::optional<BeyondTheStatusLine> readBeyondTheStatusLine(ProcessHandle& process, const ProcessStat& stat,
                                                                      uid_t uid, std::string& buffer, Found& found);

    ProcessSource source_;
    std::function<double()> uptime_;
};

}  // namespace TessivaneSensors
