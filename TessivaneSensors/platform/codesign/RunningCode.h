#pragma once

// The code a process runs, as the kernel lists it in /proc/<pid>/maps: every file-backed
// executable mapping must be the process's sealed main executable or a library of the system,
// root-owned and not writable by group or others, in a system library folder (/usr/lib, /lib,
// their 32- and 64-bit siblings, /usr/local/lib) whose folders only root can change. A library
// the user could have written, a preload from the user's folders, a memfd or any other file
// refuses the process. Anonymous executable memory carries no file and is not judged here.
//
// A library that was replaced on disk after it was mapped (a package upgrade while the program
// runs) shows as deleted or as another file at its path; it passes when its system folder does,
// since only root can have put a file there.
//
// Verdicts on libraries are kept for the life of the process, by path, device and inode: files
// that only root can change stay judged, so a warm check costs one read of the maps.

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

/// The file-backed executable mappings in the text of /proc/<pid>/maps, each file once, in the
/// order of first appearance. Absent when a line is malformed.
std::optional<std::vector<Mapping>> executableMappings(std::string_view maps);

/// Whether `path` names a file in a system library folder (by its text alone).
bool inSystemLibraryFolder(std::string_view path);

/// Judges the mappings of a process whose main executable is `mainExecutable` (the target of
/// its exe link) with inode `mainInode`. Fails with `peerForeignCode` naming the first mapping
/// that is neither that file nor a system library.
CodeSigningResult check(const std::vector<Mapping>& mappings, std::string_view mainExecutable,
                        std::uint64_t mainInode);

/// Reads the maps of the process whose /proc folder is open at `procPidDirectory` and judges
/// them; `peerUnavailable` when they cannot be read.
CodeSigningResult checkProcess(int procPidDirectory, std::string_view mainExecutable,
                               std::uint64_t mainInode);

}  // namespace TessivaneSensors::RunningCode
