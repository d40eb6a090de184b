// The rule of running code (CodeRule.h). Compiled freestanding: this file calls no function it
// does not define itself but the system calls of SystemCalls.cpp, so that a sealed program can
// judge itself before it trusts the C library, and no function the compiler would add a call to
// (memcpy, memset, a stack guard's report) is used. Only the kernel's headers are included, for
// numbers and layouts.

#include "TessivaneSensors/platform/kernel/CodeRule.h"

#include <linux/auxvec.h>
#include <linux/fcntl.h>
#include <linux/stat.h>

#include "TessivaneSensors/platform/kernel/SystemCalls.h"

namespace TessivaneSensors::CodeRule {

using namespace Kernel;

namespace {

constexpr char deletedMark[] = " (deleted)";

// ---- The rule for one file --------------------------------------------------------------------

constexpr const char* systemLibraryFolders[] = {
    "/usr/lib/", "/usr/lib64/", "/usr/lib32/", "/usr/libx32/", "/lib/", "/lib64/", "/lib32/", "/libx32/",
    "/usr/local/lib/",
};

bool rootOnlyFolderStatus(const struct statx& st) {
    constexpr unsigned fileType = 0170000, folder = 0040000, writableByGroupOrOthers = 022;
    return (st.stx_mode & fileType) == folder && st.stx_uid == 0 && (st.stx_mode & writableByGroupOrOthers) == 0;
}

bool rootOnlyFileStatus(const struct statx& st) { return rootOnlyRegularFile(st.stx_mode, st.stx_uid); }

/// The device and inode a memory mapping of the file open at `fd` (whose status is `st`) shows:
/// its own, but on overlayfs those of the file in the layer beneath, which no status call
/// reports. Learnt by mapping its first page here and reading this process's own maps into the
/// workspace.
Finding identityAsMapped(int fd, const struct statx& st, Workspace workspace, const Memo* memo,
                         std::uint64_t& device, std::uint64_t& inode) {
    const std::int64_t key[7] = {static_cast<std::int64_t>(deviceOf(st)), static_cast<std::int64_t>(st.stx_ino),
                                 static_cast<std::int64_t>(st.stx_size), st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec,
                                 st.stx_ctime.tv_sec, st.stx_ctime.tv_nsec};
    if (memo && memo->knownMappedIdentity && memo->knownMappedIdentity(memo->context, key, device, inode))
        return Finding::byTheRule;
    if (st.stx_size == 0) return Finding::replacedFile;
    void* page = mapFirstPage(fd);
    if (!page) return Finding::replacedFile;
    const Fd maps(openAt(AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
    const long used = maps ? readWhole(maps.get(), workspace.bytes, workspace.size) : -1;
    unmap(page, 1);
    if (used > static_cast<long>(workspace.size)) return Finding::needsLargerWorkspace;
    if (used <= 0) return Finding::replacedFile;
    const auto start = static_cast<std::uint64_t>(reinterpret_cast<unsigned long>(page));
    for (std::size_t at = 0; at < static_cast<std::size_t>(used);) {
        std::size_t end = at;
        while (end < static_cast<std::size_t>(used) && workspace.bytes[end] != '\n') ++end;
        Line line;
        if (parseLine(workspace.bytes + at, end - at, line) && line.start == start && line.inode != 0) {
            device = line.device;
            inode = line.inode;
            if (memo && memo->rememberMappedIdentity) memo->rememberMappedIdentity(memo->context, key, device, inode);
            return Finding::byTheRule;
        }
        at = end + 1;
    }
    return Finding::replacedFile;
}

/// The page size, which the pagemap counts in: the kernel's word in this process's auxiliary
/// vector; 0 when the vector cannot be read, with `error` the errno value of the failure.
std::uint64_t systemPageSize(int& error) { return auxiliaryValue(AT_PAGESZ, &error); }

bool isMainExecutable(const Line& line, const MainExecutable& main) {
    return !line.deleted && line.device == main.device && line.inode == main.inode &&
           same(line.path, line.pathLength, main.path, main.pathLength);
}

bool isKernelCode(const Line& line) {
    return same(line.path, line.pathLength, "[vdso]", 6) || same(line.path, line.pathLength, "[vsyscall]", 10);
}

Verdict verdict(Finding finding, const Line* line = nullptr, std::uint64_t kilobytes = 0) {
    Verdict v;
    v.finding = finding;
    if (line) {
        v.path = line->path;
        v.pathLength = line->pathLength;
    }
    v.kilobytes = kilobytes;
    return v;
}

/// Whether [startCode, endCode) lies, without a gap, inside executable mappings of the main
/// executable, whose regions `regions(visit)` hands to `visit` one by one.
template <class Regions>
Finding judgeCodeRange(Regions regions, const MainExecutable& main, std::uint64_t startCode, std::uint64_t endCode) {
    if (startCode == 0 || endCode <= startCode) return Finding::codeRangeUnknown;
    std::uint64_t covered = startCode;
    for (bool progress = true; covered < endCode && progress;) {
        progress = false;
        regions([&](const Line& line) {
            if (line.executable && isMainExecutable(line, main) && line.start <= covered && covered < line.end) {
                covered = line.end;
                progress = true;
            }
        });
    }
    return covered < endCode ? Finding::outsideCodeRange : Finding::byTheRule;
}

}  // namespace

namespace {

/// Skips the spaces at `at`: false when there is none.
bool spaces(const char*& at, const char* end) {
    if (at == end || *at != ' ') return false;
    do ++at;
    while (at < end && *at == ' ');
    return true;
}

/// Each byte's value as a hexadecimal digit, 16 for a byte that is none.
struct HexDigits {
    unsigned char value[256];
    constexpr HexDigits() : value() {
        for (unsigned c = 0; c < 256; ++c)
            value[c] = c >= '0' && c <= '9'   ? static_cast<unsigned char>(c - '0')
                       : c >= 'a' && c <= 'f' ? static_cast<unsigned char>(c - 'a' + 10)
                       : c >= 'A' && c <= 'F' ? static_cast<unsigned char>(c - 'A' + 10)
                                              : 16;
    }
};
constexpr HexDigits hexDigits;

/// The hexadecimal number at `at`, which is left after its last digit: false when there is no
/// digit, or the number is beyond 64 bits.
[[gnu::always_inline]] inline bool hexadecimal(const char*& at, const char* end, std::uint64_t& out) {
    const char* const first = at;
    std::uint64_t value = 0;
    for (; at < end; ++at) {
        const unsigned digit = hexDigits.value[static_cast<unsigned char>(*at)];
        if (digit == 16) break;
        if (value >> 60 != 0) return false;
        value = value << 4 | digit;
    }
    out = value;
    return at != first;
}

/// The decimal number at `at`, as `hexadecimal`.
[[gnu::always_inline]] inline bool decimal(const char*& at, const char* end, std::uint64_t& out) {
    const char* const first = at;
    std::uint64_t value = 0;
    for (; at < end; ++at) {
        const unsigned digit = static_cast<unsigned char>(*at) - unsigned{'0'};
        if (digit > 9) break;
        if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) || __builtin_add_overflow(value, digit, &value))
            return false;
    }
    out = value;
    return at != first;
}

/// Reads the fields of the maps line that begins at `at`, up to its path, into `line`, in one
/// pass that ends at a line feed or at `end`: "start-end perms offset major:minor inode   path".
/// Gives where the path begins (after the spaces that follow the inode), or null when the line
/// is malformed. The path is left empty.
const char* readFields(const char* at, const char* end, Line& line) {
    line.path = nullptr;
    line.pathLength = 0;
    line.deleted = false;
    line.kilobytes = 0;
    std::uint64_t offset, major, minor;
    while (at < end && *at == ' ') ++at;
    if (!hexadecimal(at, end, line.start) || at == end || *at++ != '-' || !hexadecimal(at, end, line.end) ||
        !spaces(at, end))
        return nullptr;
    const char* const permissions = at;
    while (at < end && *at != ' ' && *at != '\n') ++at;
    if (at - permissions != 4 || !spaces(at, end) || !hexadecimal(at, end, offset) || !spaces(at, end) ||
        !hexadecimal(at, end, major) || at == end || *at++ != ':' || !hexadecimal(at, end, minor) ||
        !spaces(at, end) || !decimal(at, end, line.inode) || (at < end && *at != ' ' && *at != '\n'))
        return nullptr;
    while (at < end && *at == ' ') ++at;
    line.executable = permissions[2] == 'x';
    line.device = deviceNumber(major, minor);
    return at;
}

/// Gives `line` the path [at, end), less a final " (deleted)" mark, which it notes.
void setPath(Line& line, const char* at, const char* end) {
    line.path = at;
    line.pathLength = static_cast<std::size_t>(end - at);
    constexpr std::size_t markLength = sizeof deletedMark - 1;
    if (line.pathLength > markLength &&
        same(line.path + line.pathLength - markLength, markLength, deletedMark, markLength)) {
        line.pathLength -= markLength;
        line.deleted = true;
    }
}

}  // namespace

bool parseLine(const char* text, std::size_t n, Line& line) {
    const char* const end = text + n;
    const char* const path = readFields(text, end, line);
    if (!path) return false;
    setPath(line, path, end);
    return true;
}

bool inSystemFolder(const char* path) {
    const std::size_t n = length(path);
    if (contains(path, n, "/../") || contains(path, n, "/./")) return false;
    for (const char* folder : systemLibraryFolders)
        if (n > length(folder) && startsWith(path, n, folder)) return true;
    return false;
}

bool rootOnlyFolder(const char* folder, const Memo* memo) {
    const std::size_t n = length(folder);
    if (n == 0 || folder[0] != '/') return false;
    if (memo && memo->knownRootOnlyFolder && memo->knownRootOnlyFolder(memo->context, folder, n)) return true;
    PathCopy prefix(folder, n);
    if (!prefix) return false;
    char* text = prefix.mutableText();
    // Each folder is looked at by its path once the one above it has passed: only root could swap
    // an entry of a folder only root can change, so the walk needs no descriptors.
    for (std::size_t end = 0;;) {
        std::size_t next = end + 1;
        while (next < n && text[next] != '/') ++next;
        if (end > 0 || n == 1) {
            // The component between the previous slash and `end` must be a name.
            std::size_t start = end;
            while (start > 0 && text[start - 1] != '/') --start;
            const std::size_t nameLength = end - start;
            if (nameLength == 0 || same(text + start, nameLength, ".", 1) || same(text + start, nameLength, "..", 2))
                return false;
        }
        // A folder above this one that a walk found only root's before needs no second look (the
        // folders above it passed then too), and one found so now is remembered: the walks of
        // folders that share a path look at each folder on it once.
        const std::size_t size = end == 0 ? 1 : end;
        const bool above = size < n && memo;
        if (!above || !memo->knownRootOnlyFolder || !memo->knownRootOnlyFolder(memo->context, text, size)) {
            const char saved = text[size];
            text[size] = '\0';
            struct statx st;
            const bool sound = status(AT_FDCWD, text, AT_SYMLINK_NOFOLLOW, st) && rootOnlyFolderStatus(st);
            text[size] = saved;
            if (!sound) return false;
            if (above && memo->rememberRootOnlyFolder) memo->rememberRootOnlyFolder(memo->context, text, size);
        }
        if (end == n) break;
        end = next;
    }
    if (memo && memo->rememberRootOnlyFolder) memo->rememberRootOnlyFolder(memo->context, folder, n);
    return true;
}

bool rootOnlyLibrary(const char* path, std::uint64_t& device, std::uint64_t& inode, const Memo* memo) {
    if (!inSystemFolder(path)) return false;
    const std::size_t n = length(path);
    std::size_t slash = n;
    while (slash > 0 && path[slash - 1] != '/') --slash;
    PathCopy folder(path, slash - 1);
    struct statx st;
    if (!folder || !rootOnlyFolder(folder.get(), memo) || !status(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, st) ||
        !rootOnlyFileStatus(st))
        return false;
    device = deviceOf(st);
    inode = st.stx_ino;
    return true;
}

namespace {

/// Judges one file-backed executable mapping: the main executable, or a library of the system
/// that is the very file mapped. Gives `byTheRule`, `deletedFile`, `foreignFile`, `replacedFile`
/// or `needsLargerWorkspace` (the look at an overlayfs file reads this process's own maps into the
/// workspace).
Finding judgeFile(const Line& mapping, const MainExecutable& main, Workspace workspace, const Memo* memo) {
    if (isMainExecutable(mapping, main)) return Finding::byTheRule;
    if (mapping.deleted) return Finding::deletedFile;
    const PathCopy path(mapping.path, mapping.pathLength);
    std::uint64_t device = 0, inode = 0;
    if (!path || !rootOnlyLibrary(path.get(), device, inode, memo)) return Finding::foreignFile;
    if (device == mapping.device && inode == mapping.inode) return Finding::byTheRule;
    // Another device or inode: the file at the path was replaced since it was mapped, or the
    // mapping process shows a file of its own there from a mount namespace of its own; unless
    // it is overlayfs, whose mappings show the layer beneath.
    const Fd fd(openAt(AT_FDCWD, path.get(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct statx opened;
    if (!fd || !status(fd.get(), "", AT_EMPTY_PATH, opened) || deviceOf(opened) != device || opened.stx_ino != inode)
        return Finding::replacedFile;
    std::uint64_t shownDevice = 0, shownInode = 0;
    const Finding shown = identityAsMapped(fd.get(), opened, workspace, memo, shownDevice, shownInode);
    if (shown != Finding::byTheRule) return shown;
    return shownDevice == mapping.device && shownInode == mapping.inode ? Finding::byTheRule : Finding::replacedFile;
}

/// Judges the executable regions `regions` (their private pages counted) by the whole rule, for a
/// process whose code range is [`startCode`, `endCode`): anonymous and changed code first, then
/// each file, then the code range.
Verdict judgeRegions(const Line* regions, std::size_t count, const MainExecutable& main, std::uint64_t startCode,
                     std::uint64_t endCode, Workspace workspace, const Memo* memo) {
    for (std::size_t i = 0; i < count; ++i) {
        const Line& line = regions[i];
        if (line.inode == 0) {
            if (isKernelCode(line)) continue;
            return verdict(Finding::anonymousCode, &line);
        }
        // A write to a private file mapping (a ptrace poke, /proc/<pid>/mem, mprotect and write)
        // leaves an anonymous copy of the page, which the pagemap shows as no file page. The page
        // cache's dirty pages are no such sign: every page of a program on tmpfs is one.
        if (line.kilobytes > 0) return verdict(Finding::changedCode, &line, line.kilobytes);
    }
    // Each file, once where it appears first in a row.
    const Line* previous = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const Line& line = regions[i];
        if (line.inode == 0) continue;
        if (previous && previous->device == line.device && previous->inode == line.inode &&
            same(previous->path, previous->pathLength, line.path, line.pathLength))
            continue;
        previous = &line;
        if (const Finding f = judgeFile(line, main, workspace, memo); f != Finding::byTheRule) return verdict(f, &line);
    }
    return verdict(judgeCodeRange(
        [&](auto visit) {
            for (std::size_t i = 0; i < count; ++i) visit(regions[i]);
        },
        main, startCode, endCode));
}

/// The maps of the process whose /proc folder is open at `procDirectory`, read whole into the
/// workspace, which must hold them twice over: `used` bytes.
Finding readMaps(int procDirectory, Workspace workspace, std::size_t& used, int& error) {
    const Fd maps(openAt(procDirectory, "maps", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!maps) {
        error = -maps.get();
        return Finding::mapsUnreadable;
    }
    const long read = readWhole(maps.get(), workspace.bytes, workspace.size);
    if (read < 0) {
        error = static_cast<int>(-read);
        return Finding::mapsUnreadable;
    }
    if (read > static_cast<long>(workspace.size) || static_cast<std::size_t>(read) > workspace.size / 2)
        return Finding::needsLargerWorkspace;
    // Every process that runs has mappings; none are left to one whose address space is gone as
    // it exits, which is no verdict on its code.
    if (read == 0) return Finding::exiting;
    used = static_cast<std::size_t>(read);
    return Finding::byTheRule;
}

/// The executable regions of the maps text that fills the first `used` bytes of the workspace,
/// kept in the workspace after it (`regions`, `count`); `spare` is what is left after them. Every
/// line is read in one pass and must be well formed, but only an executable one is kept, and its
/// path looked at.
Finding readRegions(Workspace workspace, std::size_t used, Line*& regions, std::size_t& count, Workspace& spare) {
    const auto base = reinterpret_cast<unsigned long>(workspace.bytes);
    const auto offset =
        static_cast<std::size_t>(((base + used + alignof(Line) - 1) & ~(alignof(Line) - 1)) - base);
    if (offset > workspace.size) return Finding::needsLargerWorkspace;
    regions = reinterpret_cast<Line*>(workspace.bytes + offset);
    count = 0;
    const std::size_t room = (workspace.size - offset) / sizeof(Line);
    const char* at = workspace.bytes;
    const char* const end = workspace.bytes + used;
    while (at < end) {
        if (*at == '\n') {
            ++at;
            continue;
        }
        if (count == room) return Finding::needsLargerWorkspace;
        Line& line = regions[count];
        const char* const path = readFields(at, end, line);
        if (!path) return Finding::malformed;
        at = path;
        while (at < end && *at != '\n') ++at;
        if (line.executable) {
            setPath(line, path, at);
            ++count;
        }
    }
    const std::size_t taken = offset + count * sizeof(Line);
    spare = {workspace.bytes + taken, workspace.size - taken};
    return Finding::byTheRule;
}

/// Counts into each executable file mapping of `regions` its private pages, from the pagemap of
/// the process whose /proc folder is open at `procDirectory`: a page present (or swapped out, or
/// being moved) that is not a file page. Only executable pages are read, so the cost follows the
/// code mapped, not the whole address space. Every count is taken before any verdict.
Finding countPrivatePages(int procDirectory, Line* regions, std::size_t count, int& error) {
    const Fd pagemap(openAt(procDirectory, "pagemap", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    const std::uint64_t pageSize = systemPageSize(error);
    if (!pagemap) error = -pagemap.get();
    if (!pagemap || pageSize == 0) return Finding::pagesUnreadable;
    constexpr std::uint64_t present = 1ull << 63, swapped = 1ull << 62, filePage = 1ull << 61;
    constexpr std::uint64_t maximumPages = 1ull << 20;
    std::uint64_t pages = 0;
    std::uint64_t entries[512];
    for (std::size_t r = 0; r < count; ++r) {
        Line& line = regions[r];
        if (line.inode == 0 || line.end <= line.start) continue;
        const std::uint64_t firstPage = line.start / pageSize, pageCount = (line.end - line.start) / pageSize;
        if ((pages += pageCount) > maximumPages) return Finding::pagesUnreadable;
        std::uint64_t privatePages = 0;
        for (std::uint64_t done = 0; done < pageCount;) {
            const std::uint64_t batch = pageCount - done < 512 ? pageCount - done : 512;
            const long n = readAt(pagemap.get(), entries, batch * sizeof(std::uint64_t),
                                  (firstPage + done) * sizeof(std::uint64_t));
            if (n <= 0 || n % static_cast<long>(sizeof(std::uint64_t)) != 0) {
                if (n < 0) error = static_cast<int>(-n);
                return Finding::pagesUnreadable;
            }
            const auto got = static_cast<std::uint64_t>(n) / sizeof(std::uint64_t);
            for (std::uint64_t i = 0; i < got; ++i)
                if ((entries[i] & (present | swapped)) != 0 && (entries[i] & filePage) == 0) ++privatePages;
            done += got;
        }
        line.kilobytes = privatePages * pageSize / 1024;
    }
    return Finding::byTheRule;
}

/// The main executable as its mappings show it: its own device and inode, unless no mapping
/// shows those (overlayfs shows the layer beneath), and then what a mapping of that very file
/// (opened through the exe link) shows. Gives `needsLargerWorkspace` when the look needs more.
Finding mainAsMapped(int procDirectory, const Line* regions, std::size_t count, MainExecutable& main,
                     Workspace spare, const Memo* memo) {
    for (std::size_t r = 0; r < count; ++r)
        if (regions[r].inode != 0 && regions[r].end > regions[r].start && isMainExecutable(regions[r], main))
            return Finding::byTheRule;
    const Fd executable(openAt(procDirectory, "exe", O_RDONLY | O_CLOEXEC));
    struct statx st;
    if (!executable || !status(executable.get(), "", AT_EMPTY_PATH, st) || deviceOf(st) != main.device ||
        st.stx_ino != main.inode)
        return Finding::byTheRule;
    std::uint64_t device = 0, inode = 0;
    const Finding shown = identityAsMapped(executable.get(), st, spare, memo, device, inode);
    if (shown == Finding::byTheRule) {
        main.device = device;
        main.inode = inode;
    }
    return shown == Finding::needsLargerWorkspace ? shown : Finding::byTheRule;
}

}  // namespace

Verdict judgeProcess(int procDirectory, MainExecutable main, std::uint64_t startCode, std::uint64_t endCode,
                     Workspace workspace, const Memo* memo) {
    std::size_t used = 0, count = 0;
    Line* regions = nullptr;
    Workspace spare;
    int error = 0;
    Finding step = readMaps(procDirectory, workspace, used, error);
    if (step == Finding::byTheRule) step = readRegions(workspace, used, regions, count, spare);
    if (step == Finding::byTheRule) step = countPrivatePages(procDirectory, regions, count, error);
    if (step == Finding::byTheRule) step = mainAsMapped(procDirectory, regions, count, main, spare, memo);
    if (step != Finding::byTheRule) {
        Verdict v = verdict(step);
        v.error = error;
        return v;
    }
    return judgeRegions(regions, count, main, startCode, endCode, spare, memo);
}

std::size_t describe(const Verdict& v, const char* subject, char* out, std::size_t size) {
    if (size == 0) return 0;
    Text text(out, size);
    const auto path = [&] { text.add(v.path, v.pathLength); };
    // "its", not "it's"; "the peer's".
    const auto owner = [&]() -> Text& {
        if (same(subject, length(subject), "it", 2)) return text << "its";
        return text << subject << "'s";
    };
    switch (v.finding) {
        case Finding::byTheRule: text << subject << " runs only code the rule accepts"; break;
        case Finding::anonymousCode:
            text << subject << " runs anonymous executable memory";
            if (v.pathLength > 0) {
                text << " (";
                path();
                text << ")";
            }
            break;
        case Finding::changedCode:
            text << subject << " runs changed code in its mapping of ";
            path();
            text << " (" << v.kilobytes << " kB private)";
            break;
        case Finding::deletedFile:
            text << subject << " runs code from ";
            path();
            text << " (deleted), a file removed or replaced since it was mapped";
            break;
        case Finding::foreignFile:
            text << subject << " runs code from ";
            path();
            break;
        case Finding::replacedFile:
            text << subject << " runs code from ";
            path();
            text << ", which is not the file at that path (replaced since it was mapped, or shown there from another "
                    "mount namespace)";
            break;
        case Finding::codeRangeUnknown: owner() << " code range is not known"; break;
        case Finding::outsideCodeRange: text << subject << " does not run the code of its sealed executable"; break;
        case Finding::mapsUnreadable: owner() << " memory map cannot be read"; break;
        case Finding::exiting: text << subject << " is exiting"; break;
        case Finding::malformed: owner() << " memory map is malformed"; break;
        case Finding::pagesUnreadable: owner() << " code pages cannot be examined"; break;
        case Finding::needsLargerWorkspace: owner() << " memory map is too large"; break;
    }
    return text.size();
}

}  // namespace TessivaneSensors::CodeRule
