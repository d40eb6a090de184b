#pragma once

// Standard input, output and error are never a file of the program's own. A program started with
// one of descriptors 0, 1 and 2 closed (`>&-`, as some launchers and supervisors start programs)
// would otherwise get that number for the first file, socket or pipe it opens, and every line
// meant for the closed stream would go there: a lock file would fill with diagnostic lines, a
// socket would carry them to a peer. So each program makes sure the three are open before it
// opens anything, with /dev/null in place of a closed one: write-only in place of standard input,
// read-only in place of standard output or error, so that a read of the closed input and a write
// to a closed output still fail (EBADF), as they would have, and the program notices as before.
//
// The sealed programs do this as the first act of their first step, with system calls of their
// own (platform/process/FirstLook.h); every other program calls `openStandardDescriptors` first
// thing in main().

#include <string_view>

namespace TessivaneSensors {

/// The refusal of a program whose descriptor `fd` is closed and cannot be given /dev/null, after
/// "<program>: refusing to start: ": `closedStandardStream[fd]`, then `withoutDevNull`, then ": "
/// and the error. The sealed programs' first look writes the same line with system calls of its
/// own, from these words.
inline constexpr const char* closedStandardStream[] = {"standard input", "standard output", "standard error"};
inline constexpr char withoutDevNull[] = " is closed and /dev/null cannot be opened in its place";

/// Opens /dev/null in place of each of descriptors 0, 1 and 2 that is closed (as above). When a
/// closed one cannot be given /dev/null, the program would write into whatever it opens next: it
/// writes one line naming the descriptor and the error to standard error (lost when that is the
/// closed one) and ends with status 1. `program` introduces the line ("tessivane-update").
/// Call it before anything opens a descriptor, while the process has one thread.
void openStandardDescriptors(std::string_view program) noexcept;

}  // namespace TessivaneSensors
