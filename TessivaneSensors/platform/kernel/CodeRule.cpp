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
        if (parseLine(workspace.bytes + at, end - at, line) && line.kind == Line::Kind::region &&
            line.start == start && line.inode != 0) {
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
/// vector, read once (any thread may read it first; all find the same).
std::uint64_t systemPageSize() {
    static unsigned long known = 0;
    if (const unsigned long size = __atomic_load_n(&known, __ATOMIC_RELAXED)) return size;
    const unsigned long size = auxiliaryValue(AT_PAGESZ);
    if (size != 0) __atomic_store_n(&known, size, __ATOMIC_RELAXED);
    return size;
}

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

bool parseLine(const char* text, std::size_t n, Line& line) {
    line.kind = Line::Kind::region;
    line.start = line.end = line.device = line.inode = line.kilobytes = 0;
    line.executable = line.deleted = false;
    line.path = nullptr;
    line.pathLength = 0;
    const char* at = text;
    const char* end = text + n;
    const char* first;
    std::size_t firstLength;
    field(at, end, first, firstLength);
    if (firstLength > 0 && first[firstLength - 1] == ':') {
        // "Key:   value kB" below a region's line (smaps only); the one count that matters.
        if (!same(first, firstLength, "Anonymous:", 10)) {
            line.kind = Line::Kind::otherKey;
            return true;
        }
        const char* value;
        std::size_t valueLength;
        field(at, end, value, valueLength);
        const char* unit;
        std::size_t unitLength;
        field(at, end, unit, unitLength);
        line.kind = Line::Kind::anonymousCount;
        return number(value, valueLength, 10, line.kilobytes) && same(unit, unitLength, "kB", 2);
    }
    // "start-end perms offset major:minor inode   path"
    const char *permissions, *offset, *device, *inode;
    std::size_t permissionsLength, offsetLength, deviceLength, inodeLength;
    field(at, end, permissions, permissionsLength);
    field(at, end, offset, offsetLength);
    field(at, end, device, deviceLength);
    field(at, end, inode, inodeLength);
    std::size_t dash = 0, colon = 0;
    while (dash < firstLength && first[dash] != '-') ++dash;
    while (colon < deviceLength && device[colon] != ':') ++colon;
    std::uint64_t ignored, major, minor;
    if (dash == firstLength || !number(first, dash, 16, line.start) ||
        !number(first + dash + 1, firstLength - dash - 1, 16, line.end) || permissionsLength != 4 ||
        !number(offset, offsetLength, 16, ignored) || colon == deviceLength || !number(device, colon, 16, major) ||
        !number(device + colon + 1, deviceLength - colon - 1, 16, minor) || !number(inode, inodeLength, 10, line.inode))
        return false;
    while (at < end && *at == ' ') ++at;
    line.kind = Line::Kind::region;
    line.executable = permissions[2] == 'x';
    line.device = deviceNumber(major, minor);
    line.path = at;
    line.pathLength = static_cast<std::size_t>(end - at);
    constexpr std::size_t markLength = sizeof deletedMark - 1;
    if (line.pathLength > markLength &&
        same(line.path + line.pathLength - markLength, markLength, deletedMark, markLength)) {
        line.pathLength -= markLength;
        line.deleted = true;
    }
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
        const char saved = text[end == 0 ? 1 : end];
        text[end == 0 ? 1 : end] = '\0';
        struct statx st;
        const bool sound = status(AT_FDCWD, text, AT_SYMLINK_NOFOLLOW, st) && rootOnlyFolderStatus(st);
        text[end == 0 ? 1 : end] = saved;
        if (!sound) return false;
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

Verdict judgeLines(const Line* lines, std::size_t count, const MainExecutable& main, std::uint64_t startCode,
                   std::uint64_t endCode, Workspace workspace, const Memo* memo) {
    // Anonymous and changed code, region by region. A region's private pages are counted in its
    // own `kilobytes` (judgeProcess) or in the "Anonymous:" line below it (smaps).
    for (std::size_t i = 0; i < count; ++i) {
        const Line& line = lines[i];
        if (line.kind != Line::Kind::region || !line.executable) continue;
        if (line.inode == 0) {
            if (isKernelCode(line)) continue;
            return verdict(Finding::anonymousCode, &line);
        }
        // A write to a private file mapping (a ptrace poke, /proc/<pid>/mem, mprotect and write)
        // leaves an anonymous copy of the page. smaps' Private_Dirty is no such sign: it also
        // counts page-cache pages written but not yet written back, every page of a program on
        // tmpfs among them.
        if (line.kilobytes > 0) return verdict(Finding::changedCode, &line, line.kilobytes);
        for (std::size_t j = i + 1; j < count && lines[j].kind != Line::Kind::region; ++j)
            if (lines[j].kind == Line::Kind::anonymousCount && lines[j].kilobytes > 0)
                return verdict(Finding::changedCode, &line, lines[j].kilobytes);
    }
    // Each file, once where it appears first in a row.
    const Line* previous = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const Line& line = lines[i];
        if (line.kind != Line::Kind::region || !line.executable || line.inode == 0) continue;
        if (previous && previous->device == line.device && previous->inode == line.inode &&
            same(previous->path, previous->pathLength, line.path, line.pathLength))
            continue;
        previous = &line;
        if (const Finding f = judgeFile(line, main, workspace, memo); f != Finding::byTheRule) return verdict(f, &line);
    }
    const Finding range = judgeCodeRange(
        [&](auto visit) {
            for (std::size_t i = 0; i < count; ++i)
                if (lines[i].kind == Line::Kind::region) visit(lines[i]);
        },
        main, startCode, endCode);
    return verdict(range);
}

Verdict judgeProcess(int procDirectory, MainExecutable main, std::uint64_t startCode, std::uint64_t endCode,
                     Workspace workspace, const Memo* memo) {
    const Fd maps(openAt(procDirectory, "maps", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!maps) return verdict(Finding::mapsUnreadable);
    const long read = readWhole(maps.get(), workspace.bytes, workspace.size);
    if (read < 0) return verdict(Finding::mapsUnreadable);
    if (read > static_cast<long>(workspace.size) || static_cast<std::size_t>(read) > workspace.size / 2)
        return verdict(Finding::needsLargerWorkspace);
    // Every process that runs has mappings; none are left to one whose address space is gone as
    // it exits, which is no verdict on its code.
    if (read == 0) return verdict(Finding::exiting);
    const char* text = workspace.bytes;
    const auto used = static_cast<std::size_t>(read);

    // Every line parsed once; the executable regions kept in the workspace after the text, and
    // what is left of it after them for a look at an overlayfs file.
    const auto base = reinterpret_cast<unsigned long>(workspace.bytes);
    std::size_t offset = static_cast<std::size_t>(((base + used + alignof(Line) - 1) & ~(alignof(Line) - 1)) - base);
    auto* regions = reinterpret_cast<Line*>(workspace.bytes + offset);
    std::size_t count = 0;
    if (offset > workspace.size) return verdict(Finding::needsLargerWorkspace);
    for (std::size_t at = 0; at < used;) {
        std::size_t end = at;
        while (end < used && text[end] != '\n') ++end;
        if (end > at) {
            if (offset + (count + 1) * sizeof(Line) > workspace.size) return verdict(Finding::needsLargerWorkspace);
            Line& line = regions[count];
            if (!parseLine(text + at, end - at, line) || line.kind != Line::Kind::region) return verdict(Finding::malformed);
            if (line.executable) ++count;
        }
        at = end + 1;
    }
    offset += count * sizeof(Line);
    const Workspace spare{workspace.bytes + offset, workspace.size - offset};

    // The private pages of each executable file mapping, counted from the pagemap: a page present
    // (or swapped out, or being moved) that is not a file page. Only executable pages are read, so
    // the cost follows the code mapped, not the whole address space. Every count is taken before
    // any verdict.
    const Fd pagemap(openAt(procDirectory, "pagemap", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    const std::uint64_t pageSize = systemPageSize();
    if (!pagemap || pageSize == 0) return verdict(Finding::pagesUnreadable);
    constexpr std::uint64_t present = 1ull << 63, swapped = 1ull << 62, filePage = 1ull << 61;
    constexpr std::uint64_t maximumPages = 1ull << 20;
    std::uint64_t pages = 0;
    std::uint64_t entries[512];
    bool shownAsItself = false;
    for (std::size_t r = 0; r < count; ++r) {
        Line& line = regions[r];
        if (line.inode == 0 || line.end <= line.start) continue;
        shownAsItself = shownAsItself || isMainExecutable(line, main);
        const std::uint64_t firstPage = line.start / pageSize, pageCount = (line.end - line.start) / pageSize;
        if ((pages += pageCount) > maximumPages) return verdict(Finding::pagesUnreadable);
        std::uint64_t privatePages = 0;
        for (std::uint64_t done = 0; done < pageCount;) {
            const std::uint64_t batch = pageCount - done < 512 ? pageCount - done : 512;
            const long n = readAt(pagemap.get(), entries, batch * sizeof(std::uint64_t),
                                  (firstPage + done) * sizeof(std::uint64_t));
            if (n <= 0 || n % static_cast<long>(sizeof(std::uint64_t)) != 0) return verdict(Finding::pagesUnreadable);
            const auto got = static_cast<std::uint64_t>(n) / sizeof(std::uint64_t);
            for (std::uint64_t i = 0; i < got; ++i)
                if ((entries[i] & (present | swapped)) != 0 && (entries[i] & filePage) == 0) ++privatePages;
            done += got;
        }
        line.kilobytes = privatePages * pageSize / 1024;
    }

    // The main executable as its mappings show it: its own device and inode, unless no mapping
    // shows those (overlayfs shows the layer beneath), and then what a mapping of that very file
    // (opened through the exe link) shows.
    if (!shownAsItself) {
        const Fd executable(openAt(procDirectory, "exe", O_RDONLY | O_CLOEXEC));
        struct statx st;
        if (executable && status(executable.get(), "", AT_EMPTY_PATH, st) && deviceOf(st) == main.device &&
            st.stx_ino == main.inode) {
            std::uint64_t device = 0, inode = 0;
            const Finding shown = identityAsMapped(executable.get(), st, spare, memo, device, inode);
            if (shown == Finding::needsLargerWorkspace) return verdict(shown);
            if (shown == Finding::byTheRule) {
                main.device = device;
                main.inode = inode;
            }
        }
    }
    return judgeLines(regions, count, main, startCode, endCode, spare, memo);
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
