#pragma once

// The code a process runs, as the kernel lists it in /proc/<pid>/maps, with its executable
// pages looked up in /proc/<pid>/pagemap:
// - every file-backed executable mapping must be the process's sealed main executable or a
//   library of the system (SystemLibrary.h: a file only root can change in a system library
//   folder only root can change) that is, as this process finds it at that path now, the very
//   file mapped (device and inode). A library the user could have written, a
//   preload from the user's folders, a memfd or any other file refuses the process, and so does
//   a mapping whose file was removed or replaced since it was mapped ("(deleted)", or another
//   file at its path): the maps name a file by its path in the mapping process's own mount
//   namespace, where a user namespace of its own lets it mount any file of the user's over a
//   system path, so the path alone vouches for nothing;
// - no executable memory may be anonymous, but the kernel's own [vdso] and [vsyscall] pages
//   (code copied into anonymous memory, or a moved mapping of a library, carries no file);
// - no executable mapping may hold private copies of its pages (what smaps counts as
//   "Anonymous:", read here from the pagemap of the executable pages alone, which costs in
//   proportion to the code mapped rather than the whole address space): a copy-on-write copy
//   of a code page is code no file vouches for, which is how ptrace pokes, /proc/<pid>/mem
//   writes and mprotect-and-write patches show. A library with user-space probes (uprobes) set
//   shows the same way, and is refused too. (smaps' "Private_Dirty:" is no such sign: it also
//   counts file pages written but not yet written back, such as every page of a freshly
//   installed program, or of one on tmpfs.);
// - the main executable's own file (path, device and inode) must be mapped executable, and the
//   process's recorded code range (start_code..end_code of /proc/<pid>/stat) must lie inside
//   those mappings: a process that repointed its exe link at a sealed file it does not map is
//   refused. (A process with a user namespace of its own can set both the exe link and the code
//   range, PR_SET_MM_MAP; what it can point them at is still only files these rules accept.)
//
// On overlayfs, older kernels show a mapping as the file of the layer beneath, not as the overlay
// file that stat reports; a file whose mapping shows another device or inode than its status is
// therefore compared as a mapping of it shows it, which this process learns by mapping it once
// itself.
//
// Every library is looked up at its path on every check (only the verdicts on system folders are
// kept), so a warm check costs one read of the maps, one of the executable pages' pagemap
// entries and a stat per library; maps that read exactly as one of the last few read are not
// parsed again.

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
