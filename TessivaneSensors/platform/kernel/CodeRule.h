#pragma once

// The rule of running code, which the peer check applies to a peer and every sealed program
// applies to itself as the first thing it does (process/FirstLook.h), in one implementation
// that calls no library: only the kernel, through system calls the freestanding code makes
// itself (SystemCalls.h). A sealed program judges itself before it trusts anything the C library
// tells it, since a library preloaded into it may stand in front of any function of the C library
// and answer as it pleases; code that calls no library cannot be answered so. This folder depends
// on nothing but the kernel's headers; its files are compiled freestanding, without the
// sanitizers' instrumentation, and the suite checks that their objects refer to no symbol the
// freestanding code does not define (FreestandingCode.cmake).
//
// The rule, for the code of a process as /proc/<pid>/maps lists it:
// - every file-backed executable mapping must be the process's main executable (its exe link's
//   target, the very file: path, device and inode) or a library of the system: a regular file
//   owned by root and writable by no one else, in a system library folder (/usr/lib, /lib, their
//   32- and 64-bit siblings, /usr/local/lib) that it and every folder above it are folders owned
//   by root and writable by no one else, none of them a link, which is, as the judging process
//   finds it at that path now, the very file mapped (device and inode). A mapping whose file was
//   removed or replaced since it was mapped (" (deleted)", or another file at its path) is
//   refused, and so is a file of the user's that a mount namespace of the process's own shows
//   at a system path. On overlayfs, whose mappings show the file of the layer beneath, a file
//   that shows another device or inode than its status is compared as a mapping of it shows it,
//   which the judging process learns by mapping its first page itself;
// - no executable memory may be anonymous, but the kernel's [vdso] and [vsyscall] pages;
// - no executable file mapping may hold private copies of its pages (read from
//   /proc/<pid>/pagemap for the executable pages alone: present or swapped, and not a file
//   page), which is what a write into code leaves: a ptrace poke, a /proc/<pid>/mem write, an
//   mprotect-and-write patch, a debugger's breakpoint, a user-space probe;
// - the process's recorded code range (start_code..end_code of /proc/<pid>/stat) must lie, without
//   a gap, inside executable mappings of its main executable.
//
// Every function here is safe to call before anything else has run in a process, from any
// thread, and allocates nothing: what it needs it takes from the caller's workspace or its own
// stack.

#include <cstddef>
#include <cstdint>

namespace TessivaneSensors::CodeRule {

/// A device number as the C library encodes one (makedev), from its major and minor numbers.
constexpr std::uint64_t deviceNumber(std::uint64_t major, std::uint64_t minor) {
    return ((major & 0xfffff000ull) << 32) | ((major & 0xfffull) << 8) | ((minor & 0xffffff00ull) << 12) |
           (minor & 0xffull);
}

/// One line of maps: "start-end perms offset major:minor inode   path".
struct Line {
    std::uint64_t start = 0, end = 0;
    bool executable = false;
    std::uint64_t device = 0;  ///< deviceNumber(major, minor)
    std::uint64_t inode = 0;   ///< 0 for anonymous memory, whose path then names it ("[vdso]") or is empty
    const char* path = nullptr;
    std::size_t pathLength = 0;  ///< without the " (deleted)" mark
    bool deleted = false;        ///< the file was removed or replaced since it was mapped
    std::uint64_t kilobytes = 0; ///< of private pages in an executable file mapping (judgeProcess counts them)
};

/// Parses one line (without its line feed). False when it is malformed.
bool parseLine(const char* text, std::size_t length, Line& line);

/// What the rule finds, with the mapping it names (`Verdict::path`).
enum class Finding {
    byTheRule,
    /// Anonymous executable memory; the path, when not empty, is the kernel's name for it.
    anonymousCode,
    /// Private copies of pages in an executable file mapping (`Verdict::kilobytes`).
    changedCode,
    /// A mapping of a file removed or replaced since it was mapped.
    deletedFile,
    /// A file that is neither the main executable nor a library of the system.
    foreignFile,
    /// A library of the system at that path, but not the very file mapped.
    replacedFile,
    /// The process's code range is not known (no range, or an empty one).
    codeRangeUnknown,
    /// The code range is not inside executable mappings of the main executable.
    outsideCodeRange,
    // The judgement could not be made:
    /// The maps could not be opened or read.
    mapsUnreadable,
    /// The maps are empty: the process is exiting.
    exiting,
    /// A line of the maps is malformed.
    malformed,
    /// The pagemap could not be read, or more than 4 GiB of code is mapped.
    pagesUnreadable,
    /// The workspace is too small for the maps (and what a look at an overlayfs file needs):
    /// give a larger one, up to `maximumWorkspace`.
    needsLargerWorkspace,
};

/// Where each Finding ends up: true for the findings that are verdicts on the code.
constexpr bool isVerdictOnCode(Finding finding) {
    return finding != Finding::byTheRule && finding < Finding::mapsUnreadable;
}

struct Verdict {
    Finding finding = Finding::byTheRule;
    /// The mapping named (into the caller's text or workspace); length 0 when none.
    const char* path = nullptr;
    std::size_t pathLength = 0;
    std::uint64_t kilobytes = 0;
    /// For `mapsUnreadable` and `pagesUnreadable`: the errno value of the open or read that
    /// failed, when one did (0 otherwise).
    int error = 0;
};

/// The main executable a process is expected to run: its exe link's target, and the device and
/// inode that link's file shows.
struct MainExecutable {
    const char* path = nullptr;  ///< need not end in a NUL
    std::size_t pathLength = 0;
    std::uint64_t device = 0, inode = 0;
};

/// Memory the judgement may use; the caller owns it.
struct Workspace {
    char* bytes = nullptr;
    std::size_t size = 0;
};
/// The largest workspace a judgement asks for (16 MiB of maps, and as much again).
inline constexpr std::size_t maximumWorkspace = std::size_t{32} << 20;

/// Verdicts the caller keeps between judgements, to spare system calls on warm checks; every
/// member may be null. Called only from the judging thread, with the texts given by length.
struct Memo {
    void* context = nullptr;
    /// Whether `folder` (absolute, no final slash) was found only root's before.
    bool (*knownRootOnlyFolder)(void* context, const char* folder, std::size_t length) = nullptr;
    void (*rememberRootOnlyFolder)(void* context, const char* folder, std::size_t length) = nullptr;
    /// What a mapping of the file whose status is `status` (device, inode, size, modification
    /// and change times in seconds and nanoseconds) shows, when known.
    bool (*knownMappedIdentity)(void* context, const std::int64_t (&status)[7], std::uint64_t& device,
                                std::uint64_t& inode) = nullptr;
    void (*rememberMappedIdentity)(void* context, const std::int64_t (&status)[7], std::uint64_t device,
                                   std::uint64_t inode) = nullptr;
};

/// Whether a file of this mode and owner is a regular file owned by root and writable by no one else.
constexpr bool rootOnlyRegularFile(std::uint32_t mode, std::uint32_t owner) {
    return (mode & 0170000) == 0100000 && owner == 0 && (mode & 022) == 0;
}

/// Whether `path` (NUL-terminated) names a file in a system library folder by its text alone: it
/// begins with one of those folders and holds no "." or ".." component.
bool inSystemFolder(const char* path);

/// Whether `folder` (absolute, NUL-terminated, no final slash) and every folder above it are
/// folders owned by root and writable by no one else, none of them a link. With `memo`, a folder
/// on the way that it knows is not looked at again, and each one found so is remembered.
bool rootOnlyFolder(const char* folder, const Memo* memo = nullptr);

/// Whether `path` (NUL-terminated) names, without following a link, a regular file owned by
/// root and writable by no one else in a system library folder only root can change; its device
/// and inode are then given.
bool rootOnlyLibrary(const char* path, std::uint64_t& device, std::uint64_t& inode, const Memo* memo = nullptr);

/// Reads the maps of the process whose /proc folder is open at `procDirectory` into the
/// workspace (which must hold them twice over: the executable regions and a look at an overlayfs
/// file take the rest), refusing the whole map when any line of it is malformed, counts the
/// private pages of its executable file mappings from its pagemap, and judges it by the whole
/// rule: anonymous and changed code first, then each file (once where it appears first in a row),
/// then the code range. When no executable mapping shows the main executable's own device and
/// inode (overlayfs), the main executable is compared as a mapping of the file behind the exe
/// link shows it.
Verdict judgeProcess(int procDirectory, MainExecutable main, std::uint64_t startCode, std::uint64_t endCode,
                     Workspace workspace, const Memo* memo = nullptr);

/// Writes what `verdict` finds, of `subject` ("the peer", "it"), into `out` (at most `size`
/// bytes, not NUL-terminated); gives the length.
std::size_t describe(const Verdict& verdict, const char* subject, char* out, std::size_t size);

}  // namespace TessivaneSensors::CodeRule
