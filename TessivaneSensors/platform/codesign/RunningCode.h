#pragma once

// The code a process runs, as the kernel lists it in /proc/<pid>/maps, with its executable
// pages looked up in /proc/<pid>/pagemap, judged by the rule of running code (kernel/CodeRule.h,
// which says the rule): only the process's sealed main executable, libraries of the system and the
// kernel's [vdso]/[vsyscall] pages may be executable, no executable memory may be anonymous or
// hold private copies of its pages, and the process's recorded code range must lie in its main
// executable. This is the peer check's face of that rule: the same judgement, with the peer's
// findings as CodeSigningResult failures ("the peer runs code from ...").
//
// Every library is looked up at its path on every check; only the verdicts on system folders
// and, on overlayfs, what a mapping of a file shows are kept. A warm check costs one read of the
// maps, one of the executable pages' pagemap entries and a status call per library.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/platform/codesign/CodeSigningResult.h"

namespace TessivaneSensors::RunningCode {

/// One file-backed executable mapping.
struct Mapping {
    std::string path;           ///< as the kernel prints it, without the " (deleted)" mark
    std::uint64_t device = 0;   ///< makedev(major, minor)
    std::uint64_t inode = 0;
    bool deleted = false;       ///< the file was removed or replaced since it was mapped

    friend bool operator==(const Mapping&, const Mapping&) = default;
};

/// One line of /proc/<pid>/maps, with the private page counts of smaps (or the pagemap).
struct Region {
    std::uint64_t start = 0, end = 0;
    bool executable = false;
    Mapping file;                  ///< inode 0 for anonymous memory; path then names it ("[vdso]")
    std::uint64_t anonymousKilobytes = 0;
};

/// Every region in the text of /proc/<pid>/smaps (or maps, whose regions then count no private
/// pages; of smaps' counts only "Anonymous:" is kept). Absent when a line is malformed.
std::optional<std::vector<Region>> regions(std::string_view smaps);

/// The file-backed executable mappings in the text of /proc/<pid>/maps or smaps, each file
/// once, in the order of first appearance. Absent when a line is malformed.
std::optional<std::vector<Mapping>> executableMappings(std::string_view maps);

/// Judges the mappings of a process whose main executable is the file at `mainExecutable` (the
/// target of its exe link) with `mainDevice` and `mainInode` as its mappings show them. Fails
/// with `peerForeignCode` naming the first mapping that is neither that file nor a system
/// library as this process finds it now.
CodeSigningResult check(const std::vector<Mapping>& mappings, std::string_view mainExecutable,
                        std::uint64_t mainDevice, std::uint64_t mainInode);

/// Judges every region of a process by all the rules above: `check` for its executable files,
/// then anonymous and private executable memory, then the main executable's code range
/// [`startCode`, `endCode`) from the process's stat.
CodeSigningResult checkRegions(const std::vector<Region>& regions, std::string_view mainExecutable,
                               std::uint64_t mainDevice, std::uint64_t mainInode, std::uint64_t startCode,
                               std::uint64_t endCode);

/// Reads the maps of the process whose /proc folder is open at `procPidDirectory`, counts the
/// private pages of its executable file mappings from its pagemap, and judges them
/// (`checkRegions`) for the main executable at `mainExecutable` whose status (through the exe
/// link) gave `mainDevice` and `mainInode`; `peerUnavailable` when they cannot be read.
CodeSigningResult checkProcess(int procPidDirectory, std::string_view mainExecutable, std::uint64_t mainDevice,
                               std::uint64_t mainInode, std::uint64_t startCode, std::uint64_t endCode);

}  // namespace TessivaneSensors::RunningCode
