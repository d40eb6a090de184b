#pragma once

// The first step of a program that peers trust by its seal (the companion, a main application,
// the example client): it makes sure that no other process shares its descriptor table, so that
// the connections it opens or accepts later are reachable through its own descriptors only.
//
// A process shares its table only through code that ran in it since its last exec: a library
// that the loader put in at start (LD_PRELOAD, LD_AUDIT, a module found through
// LD_LIBRARY_PATH) can clone a child with CLONE_FILES in its constructor and then make its own
// code unexecutable, so that nothing of it shows to the peer check, while the child reads and
// writes every connection the program opens. Two things close that:
//
//  - When the environment holds a variable through which the C library loads code the program
//    did not ask for ("LD_*", "GCONV_PATH"), the program executes its own file again
//    (/proc/self/exe) with the same arguments and without those variables. The exec gives it a
//    descriptor table of its own and no preloaded code. When the environment holds none but
//    the loader still searches a folder outside the root-only system library folders for
//    libraries loaded by name (a preload that removed LD_LIBRARY_PATH from the environment
//    after the loader read it, or a run path into the user's folders), the program refuses to
//    start: such a search could later bring in code that shares its table again.
//  - Then it dissolves any table it still shares (unshare(CLONE_FILES)). A preload that hid its
//    variables from the environment made its child before this point, so the child keeps the
//    old table and never sees a descriptor the program makes from here on.
//
// With the loader's search confined to root's folders, every library loaded later (the C
// library's name-service modules, libgcc_s, the program's own late libraries, which it opens by
// absolute path) is root's, and its constructor is no stranger's code.
//
// Call it first in main(), on the main thread, before anything starts a thread or opens a
// connection: unshare(CLONE_FILES) in a process with threads gives a table of its own to the
// calling thread alone. A main application built on this library must do the same for the
// peer check of the companion to hold.

#include <string>
#include <string_view>
#include <vector>

namespace TessivaneSensors::SealedProgramStart {

/// Whether the environment entry `entry` ("NAME=value") is one through which the C library or
/// its loader loads code: every "LD_" variable, and "GCONV_PATH".
bool loadsCode(std::string_view entry);

/// The folders that the loader searches for a library this program loads by name (in the order
/// it searches them) that lie outside the root-only system library folders; empty when every
/// one is such a folder, or does not exist below one. A folder that cannot be examined counts as
/// outside.
std::vector<std::string> foreignSearchFolders();

/// Takes the first step described above. Returns when this process's descriptor table is its
/// own; otherwise it executes the program again, or writes one line naming the cause to
/// standard error and ends the process with status 1.
void begin(char** argv);

}  // namespace TessivaneSensors::SealedProgramStart
