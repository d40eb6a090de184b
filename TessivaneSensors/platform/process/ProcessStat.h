#pragma once

// The kernel's per-process status line, /proc/<pid>/stat, and the one conversion of its start
// time into Unix seconds and microseconds that every part of the program compares process
// identities with. Parsing is pure; reading the file is a thin layer on top.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace TessivaneSensors {

/// When a process started, as Unix seconds plus microseconds (below 1000000).
struct ProcessStartTime {
    std::uint64_t seconds = 0;
    std::uint64_t microseconds = 0;

    friend bool operator==(const ProcessStartTime&, const ProcessStartTime&) = default;
};

/// The fields of /proc/<pid>/stat that this program uses.
struct ProcessStat {
    pid_t pid = 0;
    /// The command name between the parentheses (at most 15 bytes from the kernel, may hold
    /// spaces, parentheses and bytes that are not UTF-8).
    std::string name;
    /// One-letter state: R, S, D, T, t, Z (zombie: exited, not yet reaped), X (dead), I, ...
    char state = '?';
    pid_t parentPid = 0;
    /// The kernel's per-task flags (PF_KTHREAD marks a kernel thread).
    std::uint64_t flags = 0;
    /// CPU time in clock ticks (sysconf(_SC_CLK_TCK) per second).
    std::uint64_t userTicks = 0;
    std::uint64_t systemTicks = 0;
    std::int64_t threads = 0;
    /// Start time in clock ticks after boot.
    std::uint64_t startTicks = 0;
    std::uint64_t virtualBytes = 0;
    /// Resident set in pages.
    std::int64_t residentPages = 0;
    /// Where the program's code starts and ends and where its stack starts (fields 26 to 28):
    /// laid out afresh, at random places, by every exec. 0 when the kernel withholds them (a
    /// process the reader may not inspect) or the line ends before them.
    std::uint64_t startCode = 0;
    std::uint64_t endCode = 0;
    std::uint64_t startStack = 0;

    /// True for a zombie or a dead task: the process has exited.
    bool exited() const { return state == 'Z' || state == 'X'; }
    /// True for a kernel thread.
    bool kernelThread() const { return (flags & 0x00200000u) != 0; }
    /// True once the task has begun to exit (PF_EXITING): the kernel sets it before the task
    /// gives up its memory and descriptors, so a process found half gone can be told from one
    /// that changed.
    bool exiting() const { return (flags & 0x4u) != 0; }

    /// Parses the text of /proc/<pid>/stat. The name is taken up to the LAST ")" so that a
    /// process cannot forge the later fields through its own name. Absent for anything malformed
    /// (missing fields, non-numeric or out-of-range numbers).
    static std::optional<ProcessStat> parse(std::string_view text);

    /// Reads and parses `<procRoot>/<pid>/stat`; absent when the process is gone or the file is
    /// malformed.
    static std::optional<ProcessStat> read(pid_t pid, const std::string& procRoot = "/proc");
    /// The same, saying why when it gives absent: `error` is then the errno of the failing
    /// system call, or EINVAL for a malformed file (0 when it gives the fields).
    static std::optional<ProcessStat> read(pid_t pid, int& error, const std::string& procRoot = "/proc");

    /// Reads and parses the "stat" file inside an open /proc/<pid> directory descriptor, so that
    /// the read cannot land on a later process that reused the pid.
    static std::optional<ProcessStat> readAt(int procPidDirectory);

    /// The boot time (whole Unix seconds) from the "btime" line of /proc/stat text; absent when
    /// the line is missing or malformed.
    static std::optional<std::uint64_t> parseBootTime(std::string_view procStatText);

    /// The resident set in pages from the text of /proc/<pid>/statm (its second field), the
    /// kernel's exact count, which `ps` and "VmRSS" also show (the stat line's figure is a
    /// cached approximation that can be off by a fifth). Absent when the text is malformed.
    static std::optional<std::uint64_t> parseStatmResidentPages(std::string_view statmText);

    /// The boot time of this machine, read once per run from /proc/stat and then kept, so every
    /// identity compared during a run uses the same value. Absent when it cannot be read.
    static std::optional<std::uint64_t> bootTime();

    /// Ticks of the kernel's start-time clock per second (USER_HZ), read once per run.
    static long ticksPerSecond();

    /// The one conversion of a start time in ticks after boot into Unix time. Pure; absent when
    /// `ticksPerSecond` is not positive or the result overflows.
    static std::optional<ProcessStartTime> startTime(std::uint64_t startTicks, std::uint64_t bootSeconds,
                                                     long ticksPerSecond);

    /// This process's start time with this run's boot time and tick rate.
    std::optional<ProcessStartTime> startTime() const;

    /// The start time of `pid` on the real machine; absent when it is gone or unreadable.
    static std::optional<ProcessStartTime> startTimeOf(pid_t pid);
};

}  // namespace TessivaneSensors
