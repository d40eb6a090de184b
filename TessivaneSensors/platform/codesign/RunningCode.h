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
#include <string_view>

#include "TessivaneSensors/platform/codesign/CodeSigningResult.h"

namespace TessivaneSensors::RunningCode {

/// Reads the maps of the process whose /proc folder is open at `procPidDirectory`, counts the
/// private pages of its executable file mappings from its pagemap, and judges them by the rule
/// for the main executable at `mainExecutable` whose status (through the exe link) gave
/// `mainDevice` and `mainInode`: `peerForeignCode` naming what the rule refuses,
/// `peerUnavailable` when they cannot be read or are malformed, `peerChanged` when the peer is
/// exiting.
CodeSigningResult checkProcess(int procPidDirectory, std::string_view mainExecutable, std::uint64_t mainDevice,
                               std::uint64_t mainInode, std::uint64_t startCode, std::uint64_t endCode);

}  // namespace TessivaneSensors::RunningCode
