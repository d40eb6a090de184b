#pragma once

// Pure parsers for the per-process text files of /proc that complement the status line:
// "status" (owner and memory) and "io" (storage traffic), and the executable identity taken
// from the status of the "exe" link's target.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace TessivaneSensors {

/// The fields of /proc/<pid>/status that this program uses.
struct ProcessStatus {
    /// The one-letter state of the "State:" line ('?' when the line is missing or empty).
    char state = '?';
    uid_t realUid = 0;
    uid_t effectiveUid = 0;
    /// The process that traces it (a debugger), 0 when none; absent when the line is missing.
    std::optional<pid_t> tracerPid;
    /// Resident anonymous memory and swapped-out memory, in bytes; absent for kernel threads
    /// (which have no memory map) and zombies.
    std::optional<std::uint64_t> residentAnonymousBytes;
    std::optional<std::uint64_t> swappedBytes;
    /// The resident set in bytes ("VmRSS", the same count as "statm" and `ps`); absent for
    /// kernel threads and zombies.
    std::optional<std::uint64_t> residentBytes;

    /// The memory the process alone is charged for: its resident anonymous pages plus what it
    /// has in swap. Absent when either figure is missing.
    std::optional<std::uint64_t> physicalFootprint() const;
    /// True for a zombie or a dead task: the process has exited.
    bool exited() const { return state == 'Z' || state == 'X'; }

    /// Parses the text of /proc/<pid>/status; absent when the "Uid:" line is missing or
    /// malformed, or a memory line that is present is malformed.
    static std::optional<ProcessStatus> parse(std::string_view text);
};

/// The storage traffic of /proc/<pid>/io: bytes the process made the kernel fetch from and send
/// to storage.
struct ProcessIO {
    std::uint64_t readBytes = 0;
    std::uint64_t writeBytes = 0;

    /// Absent unless both "read_bytes:" and "write_bytes:" are present and numeric.
    static std::optional<ProcessIO> parse(std::string_view text);
};

/// A stable 128-bit identity of an executable file: the same file (device, inode, size and
/// modification time) always gives the same 16 bytes; a replaced or rebuilt file gives others.
struct ExecutableIdentity {
    std::array<std::uint8_t, 16> bytes{};

    friend bool operator==(const ExecutableIdentity&, const ExecutableIdentity&) = default;

    /// The first 16 bytes of SHA-256 over the file's device, inode, size and modification time;
    /// absent only when the digest itself fails.
    static std::optional<ExecutableIdentity> of(std::uint64_t device, std::uint64_t inode, std::uint64_t size,
                                 std::int64_t modifiedSeconds, std::int64_t modifiedNanoseconds);

    /// 32 lower-case hexadecimal digits, two per byte in byte order.
    std::string hex() const;
};

}  // namespace TessivaneSensors
