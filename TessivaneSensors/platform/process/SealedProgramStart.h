#pragma once

// The first step of a program that peers trust by its seal (the companion, a main application,
// the example client, the commands demonstration): it makes sure that no other process shares
// its descriptor table, and that no code but root's files enters it from then on, so that the
// connections it opens or accepts later are reachable through its own descriptors only.
//
// A process shares its table only through code that ran in it since its last exec: a library
// that the loader put in at start (LD_PRELOAD, LD_AUDIT, a module found through
// LD_LIBRARY_PATH) can clone a child with CLONE_FILES in its constructor and then make its own
// code unexecutable, so that nothing of it shows to the peer check, while the child reads and
// writes every connection the program opens. A library loaded later can do the same, and one
// that unloads itself leaves nothing for a later look to find: what code the program maps must be
// decided by root's files alone, at the moment of loading. And a preloaded library that hid its
// variable (removed it from the environment) stands in front of the C library's functions: it can
// answer the step's own calls, or wait in front of any call the program makes later (listen,
// connect) and clone such a child then. So:
//
//  - Before all else, by system calls of its own, it blocks every signal it can (the mask it was
//    started with kept), and makes sure that its thread's restartable sequence (rseq)
//    registration is the C library's, whose critical section it clears: no signal handler and no
//    restartable sequence can then turn it aside while it looks. Then it opens /dev/null in place
//    of each standard descriptor (0, 1, 2) it was started without, as every program of this
//    project does (platform/StandardDescriptors.h), so that nothing it opens takes a standard
//    stream's number.
//  - Then, before it trusts anything the C library tells it, the program reads its threads as the
//    kernel counts them (num_threads of /proc/self/stat, read just before its maps; a list of
//    /proc/self/task can leave out threads that still run, so it only names them in a line). With
//    one thread, no handler and no restartable sequence, nothing but the look runs in it while it
//    reads its maps and pagemap: nothing can map code after the maps are read, or move a mapping
//    between the look's reads. A child that code before main left sharing its memory without being
//    a thread, and io_uring work it queued, still can (docs/peer-check.md).
//  - Then the program judges its own executable memory by the rule the peer check applies to a
//    peer (kernel/CodeRule.h): only its own executable, root's system libraries and the kernel's
//    [vdso]/[vsyscall] pages may be executable, none of it anonymous or changed. That judgement, the start again and the unshare
//    below are system calls made by the program's own code, in files that call no library
//    (FirstLook.h and the rule's folder, kernel/; in a sanitizer build this holds for those files,
//    which are built without instrumentation; the sanitizers' own run-time has run before them, as
//    any code that runs before main does).
//  - When its memory is not by the rule, its restartable sequence registration is another than
//    the C library's, or it runs more than one thread (a thread started before main, even by
//    root's code, could copy each descriptor the program makes later with pidfd_getfd, which
//    needs no ptrace right inside one thread group, and the unshare below gives a table of its
//    own to the calling thread only), or its environment holds a variable through
//    which a library the program maps, at start or late, loads code or hands its secrets to a
//    file (the loader's "LD_*", "GCONV_PATH", OpenSSL's configuration and module folders,
//    "SSLKEYLOGFILE", ...: the list in FirstLook.cpp, with each decision and its reason),
//    the program executes its own file again (/proc/self/exe) with the same arguments and
//    without every such variable, and the programs it starts inherit none of them; every caught
//    signal has its default action back first, and then the started-with mask, so that no
//    handler runs before the exec. The exec ends every other thread, clears the registration and
//    gives it a descriptor table of its own, and its loader preloads nothing that a dropped
//    variable named (a preload that performs the start again itself keeps its variable, and is
//    refused as below when it leaves code or a thread). It starts again at most once: a program
//    started from /proc/self/exe (so, or by a preload that keeps its variable) whose memory is
//    still not by the rule, that still runs more than one thread or another registration, or
//    that still has a dropped variable refuses to start, in one line naming the mapping (code
//    that no variable brought in: a debugger's breakpoints, user-space probes on a system
//    library), the count of threads with the ones /proc/self/task lists and their likely causes
//    (a preload of its starter's whose variable it hid among them), the registration, or the
//    variable. After that start again it takes back its name (argv[0]'s last part): the kernel
//    names a program by the file it executed, "exe". A look that lets the program go on gives its
//    thread the mask it was started with back. When its loader still
//    searches a folder outside the root-only system library folders for libraries loaded by
//    name (a preload that removed LD_LIBRARY_PATH from the environment after the loader read it
//    and left no code of its own executable, or a run path into the user's folders), the
//    program refuses to start: such a search could later bring in code that shares its table
//    again.
//  - Then it dissolves any table, working folder, root folder and umask it still shares
//    (unshare(CLONE_FILES | CLONE_FS)): code that ran before main (a preload's constructor, which
//    left no executable memory behind) may have made a child that shares them, and that child
//    keeps the old ones and never sees a descriptor the program makes from here on.
//  - From then on a library opened by a path (with a "/") is loaded only when that path leads,
//    through folders only root can change, to a file only root can change in a system library
//    folder; and no library is loaded where its own calls of dlopen would not reach the wall: into
//    a link-map namespace of its own (dlmopen with any namespace but LM_ID_BASE), whose libraries
//    bind the C library's dlopen of that namespace, nor with RTLD_DEEPBIND, which binds a library
//    to its own dependencies (the C library among them) before the program. The load wall, the
//    program's own `dlopen`, `dlmopen` and `dlerror` (LoadWall.cpp, linked into the sealed
//    programs only and exported from them, so that every library's calls reach it), refuses any
//    other by `judgeLoad`, names the refusal to a caller that asks dlerror(), and names the file
//    in the system log (in a child forked since the step, on standard error). It stands in front
//    of every call that reaches dlopen by its name; code that takes the C library's own entry
//    (dlsym on the handle of libc.so.6) passes it, as code that already directs the process
//    can. That catches what any library opens by a path it read from anywhere:
//    OpenSSL's provider and engine modules, GSSAPI, SASL and p11-kit plugins. It cannot catch
//    what the C library opens for itself (name-service modules, character conversions,
//    libgcc_s), nor a library that a root library needs through its own run path: those the
//    loader finds through its search, confined to root's folders by the step above, or through a
//    root library's choice.
//
// Call it first in main(), on the main thread, before anything starts a thread or opens a
// connection: unshare(CLONE_FILES) in a process with threads gives a table of its own to the
// calling thread alone, and a program with another thread at its first step starts again, and
// refuses to start when it still has one. A main
// application built on this library must do the same: no code of it, and no constructor of a
// library it links, may start a thread before the step. It must also link the
// load wall (the CMake target TessivaneLoadWall, which brings the linker options), for the peer
// check of the companion to hold: a program that takes the step without the wall, or holds the
// wall without exporting it, refuses to start, in one line that names TessivaneLoadWall.

#include <dlfcn.h>

#include <climits>
#include <string>
#include <vector>

namespace TessivaneSensors::SealedProgramStart {

/// Where each of `folders` lies as the loader would search it: its path with every link resolved,
/// or for a folder that does not exist the nearest folder above it that does (for one behind a
/// link, above the place the link leads to); empty for a relative path and for a folder that
/// cannot be examined. A part of the way that several folders share is looked at once.
std::vector<std::string> searchedFolders(const std::vector<std::string>& folders);

/// The folders that the loader searches for a library this program loads by name (in the order
/// it searches them) that lie outside the root-only system library folders; empty when every
/// one is such a folder, or does not exist below one. A folder that cannot be examined counts as
/// outside.
std::vector<std::string> foreignSearchFolders();

enum class Load {
    /// Loaded as the caller asked: before the first step; a name without a "/", which the loader
    /// searches for in its folders; and a query (RTLD_NOLOAD), which loads nothing.
    asGiven,
    /// Loaded by the path it leads to (every link resolved, so that no link of anyone's can be
    /// turned elsewhere between this look and the load): a library only root can change in a
    /// system library folder.
    resolved,
    /// Not loaded (errno EACCES): a path that is relative, or does not lead to a library only root
    /// can change in a system library folder. A path that leads to a file is named with the file
    /// it leads to (in the system log, or on standard error: `judgeLoad`); a path that leads
    /// nowhere (a library probing for an optional module) is not.
    refused,
    /// Not loaded (errno EACCES), and named (in the system log, or on standard error: `judgeLoad`):
    /// a load into a namespace of its own or with RTLD_DEEPBIND, whose libraries' calls of dlopen
    /// would not reach the wall.
    outOfReach,
};

/// Whether the load wall is up: this process has taken the first step.
bool loadWallIsUp() noexcept;

/// How the load wall treats a library that the program asks to load by `file` (a path, a name,
/// or null for the program itself) with dlopen's `mode` into the link-map namespace `space`
/// (LM_ID_BASE for dlopen), while the wall is `up` or not yet; for `Load::resolved`, `resolved`
/// holds the path to load. Throws nothing, and takes memory within realpath for a path of over a
/// kilobyte (refused when there is none). A refusal it names takes, in the process that took the
/// first step, what a line in the system log takes (SystemLog's capture mutex, syslog(3)'s lock,
/// the socket syslog(3) opens at its first line and keeps, memory for the line, which is lost,
/// the refusal standing, when memory is short); in a child that fork() made since the step and
/// that has not executed another program, where a lock another thread held at the fork stays
/// held for ever, it writes its line to standard error with one write(2) instead ("<program>: "
/// and the line), taking no lock, no memory and no descriptor.
Load judgeLoad(const char* file, int mode, Lmid_t space, bool up, char (&resolved)[PATH_MAX]) noexcept;

/// The load wall's entries (LoadWall.cpp), as the program that links it holds them.
struct LoadWallEntries {
    void* open;
    void* openIn;
    void* error;
};

/// Defined by the load wall; absent (its address null) in a program that does not link it. Weak
/// and hidden, so that only the program's own link can supply it, never a library at run time.
[[gnu::weak, gnu::visibility("hidden")]] LoadWallEntries loadWallEntries() noexcept;

/// Takes the first step described above. Returns when this process's descriptor table is its
/// own; otherwise it executes the program again, or writes one line naming the cause to
/// standard error and ends the process with status 1.
void begin(char** argv);

}  // namespace TessivaneSensors::SealedProgramStart
