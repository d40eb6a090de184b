#include "TessivaneSensors/platform/codesign/RunningCode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors::RunningCode {

namespace {

constexpr std::string_view deletedMark = " (deleted)";
constexpr std::size_t maximumMapsBytes = 16u << 20;
constexpr std::size_t maximumRemembered = 4096;

constexpr std::string_view systemLibraryFolders[] = {
    "/usr/lib/", "/usr/lib64/", "/usr/lib32/", "/usr/libx32/", "/lib/",
    "/lib64/",   "/lib32/",     "/libx32/",    "/usr/local/lib/",
};

bool hex(std::string_view token, std::uint64_t& out) {
    if (token.empty()) return false;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out, 16);
    return error == std::errc() && end == token.data() + token.size();
}

bool decimal(std::string_view token, std::uint64_t& out) {
    if (token.empty()) return false;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), out);
    return error == std::errc() && end == token.data() + token.size();
}

/// Splits off the next space-separated field of `line`.
std::string_view field(std::string_view& line) {
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    const std::size_t end = line.find(' ');
    const std::string_view out = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return out;
}

CodeSigningResult fail(CodeSigningError error, std::string message) {
    return CodeSigningResult::failure(error, std::move(message));
}

/// Folders and libraries already judged sound. Only root can change either, so a verdict stays.
struct Remembered {
    std::mutex mutex;
    std::set<std::string> folders;
    std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> libraries;
};

Remembered& remembered() {
    static Remembered& state = *new Remembered;  // never destroyed: work still running at exit may use it
    return state;
}

/// Whether `folder` (absolute, without a final slash) and every folder above it are owned by
/// root and not writable by group or others, walked without following a link.
bool rootOnlyFolder(const std::string& folder) {
    {
        std::lock_guard lock(remembered().mutex);
        if (remembered().folders.count(folder)) return true;
    }
    UniqueFd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!current || ::fstat(current.get(), &st) != 0) return false;
    std::string_view rest(folder);
    for (;;) {
        if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        if (rest.empty()) break;
        const std::size_t slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash);
        if (name == "." || name == "..") return false;
        UniqueFd next(::openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next || ::fstat(next.get(), &st) != 0) return false;
        current = std::move(next);
    }
    std::lock_guard lock(remembered().mutex);
    if (remembered().folders.size() >= maximumRemembered) remembered().folders.clear();
    remembered().folders.insert(folder);
    return true;
}

bool soundLibrary(const Mapping& mapping) {
    if (!inSystemLibraryFolder(mapping.path)) return false;
    const auto key = std::make_tuple(mapping.path, mapping.device, mapping.inode);
    {
        std::lock_guard lock(remembered().mutex);
        if (remembered().libraries.count(key)) return true;
    }
    if (!rootOnlyFolder(mapping.path.substr(0, mapping.path.rfind('/')))) return false;
    struct stat st {};
    if (!mapping.deleted && ::lstat(mapping.path.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_dev) == mapping.device && st.st_ino == mapping.inode) {
        // The very file mapped: it must be a regular file only root can change.
        if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    }
    // Otherwise the file at the path was replaced since it was mapped, which in a folder only
    // root can change only root can have done.
    std::lock_guard lock(remembered().mutex);
    if (remembered().libraries.size() >= maximumRemembered) remembered().libraries.clear();
    remembered().libraries.insert(key);
    return true;
}

}  // namespace

std::optional<std::vector<Region>> regions(std::string_view smaps) {
    std::vector<Region> out;
    std::size_t position = 0;
    while (position < smaps.size()) {
        std::size_t end = smaps.find('\n', position);
        if (end == std::string_view::npos) end = smaps.size();
        std::string_view line = smaps.substr(position, end - position);
        position = end + 1;
        if (line.empty()) continue;
        std::string_view rest = line;
        const std::string_view first = field(rest);
        if (!first.empty() && first.back() == ':') {
            // "Key:   value kB" below a region's line (smaps only); the two counts that matter.
            if (out.empty()) return std::nullopt;
            if (first != "Anonymous:" && first != "Private_Dirty:") continue;
            std::uint64_t kilobytes = 0;
            if (!decimal(field(rest), kilobytes) || field(rest) != "kB") return std::nullopt;
            (first == "Anonymous:" ? out.back().anonymousKilobytes : out.back().privateDirtyKilobytes) = kilobytes;
            continue;
        }
        // "start-end perms offset major:minor inode   path"
        const std::string_view range = first, permissions = field(rest), offset = field(rest),
                               device = field(rest), inodeText = field(rest);
        std::uint64_t ignored = 0, major = 0, minor = 0;
        Region region;
        const std::size_t dash = range.find('-'), colon = device.find(':');
        if (dash == std::string_view::npos || !hex(range.substr(0, dash), region.start) ||
            !hex(range.substr(dash + 1), region.end) || permissions.size() != 4 || !hex(offset, ignored) ||
            colon == std::string_view::npos || !hex(device.substr(0, colon), major) ||
            !hex(device.substr(colon + 1), minor) || !decimal(inodeText, region.file.inode))
            return std::nullopt;
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        region.executable = permissions[2] == 'x';
        region.file.device = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
        std::string_view path = rest;
        if (path.size() > deletedMark.size() && path.substr(path.size() - deletedMark.size()) == deletedMark) {
            path.remove_suffix(deletedMark.size());
            region.file.deleted = true;
        }
        region.file.path = std::string(path);
        out.push_back(std::move(region));
    }
    return out;
}

std::optional<std::vector<Mapping>> executableMappings(std::string_view maps) {
    const auto all = regions(maps);
    if (!all) return std::nullopt;
    std::vector<Mapping> out;
    std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> seen;
    for (const Region& region : *all) {
        if (!region.executable || region.file.inode == 0) continue;  // not executable, or no file behind it
        if (seen.emplace(region.file.path, region.file.device, region.file.inode).second) out.push_back(region.file);
    }
    return out;
}

bool inSystemLibraryFolder(std::string_view path) {
    if (path.find("/../") != std::string_view::npos || path.find("/./") != std::string_view::npos) return false;
    for (std::string_view folder : systemLibraryFolders)
        if (path.size() > folder.size() && path.substr(0, folder.size()) == folder) return true;
    return false;
}

CodeSigningResult check(const std::vector<Mapping>& mappings, std::string_view mainExecutable,
                        std::uint64_t mainInode) {
    for (const Mapping& mapping : mappings) {
        // The main executable is known by path and inode; its device is left aside because an
        // overlay file system shows its lower layer's device in the maps.
        if (!mapping.deleted && mapping.path == mainExecutable && mapping.inode == mainInode) continue;
        if (soundLibrary(mapping)) continue;
        return fail(CodeSigningError::peerForeignCode, "the peer runs code from " + mapping.path +
                                                           (mapping.deleted ? " (deleted)" : ""));
    }
    return {};
}

CodeSigningResult checkRegions(const std::vector<Region>& all, std::string_view mainExecutable,
                               std::uint64_t mainInode, std::uint64_t startCode, std::uint64_t endCode) {
    std::vector<Mapping> files;
    std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> seen;
    for (const Region& region : all) {
        if (!region.executable) continue;
        if (region.file.inode == 0) {
            if (region.file.path == "[vdso]" || region.file.path == "[vsyscall]") continue;
            return fail(CodeSigningError::peerForeignCode,
                        "the peer runs anonymous executable memory" +
                            (region.file.path.empty() ? std::string() : " (" + region.file.path + ")"));
        }
        // A write to a private file mapping (a ptrace poke, /proc/<pid>/mem, mprotect and
        // write) leaves an anonymous copy of the page. Private_Dirty is no such sign: it also
        // counts page-cache pages written but not yet written back, every page of a program on
        // tmpfs among them.
        if (region.anonymousKilobytes > 0)
            return fail(CodeSigningError::peerForeignCode,
                        "the peer runs changed code in its mapping of " + region.file.path + " (" +
                            std::to_string(region.anonymousKilobytes) + " kB private)");
        if (seen.emplace(region.file.path, region.file.device, region.file.inode).second) files.push_back(region.file);
    }
    if (CodeSigningResult r = check(files, mainExecutable, mainInode); !r) return r;

    // The code range recorded at exec must be covered, without a gap, by executable mappings of
    // the main executable itself.
    if (startCode == 0 || endCode <= startCode)
        return fail(CodeSigningError::peerForeignCode, "the peer's code range is not known");
    std::uint64_t covered = startCode;
    bool progress = true;
    while (covered < endCode && progress) {
        progress = false;
        for (const Region& region : all) {
            if (region.executable && region.file.inode == mainInode && !region.file.deleted &&
                region.file.path == mainExecutable && region.start <= covered && covered < region.end) {
                covered = region.end;
                progress = true;
            }
        }
    }
    if (covered < endCode)
        return fail(CodeSigningError::peerForeignCode, "the peer does not run the code of its sealed executable");
    return {};
}

namespace {

/// Counts, into each executable file-backed region, the pages that are private copies rather
/// than the file's own pages, from /proc/<pid>/pagemap (open at `pagemap`): a page present (or
/// swapped out, or being moved) that is not a file page. Only executable pages are read, so the
/// cost follows the code mapped, not the whole address space as smaps would.
bool countPrivatePages(int pagemap, std::vector<Region>& all) {
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return false;
    constexpr std::uint64_t present = 1ull << 63, swapped = 1ull << 62, filePage = 1ull << 61;
    constexpr std::uint64_t maximumPages = 1ull << 20;  // 4 GiB of code at 4 KiB pages
    std::uint64_t pages = 0;
    std::vector<std::uint64_t> entries(4096);
    for (Region& region : all) {
        if (!region.executable || region.file.inode == 0 || region.end <= region.start) continue;
        const std::uint64_t first = region.start / static_cast<std::uint64_t>(pageSize);
        const std::uint64_t count = (region.end - region.start) / static_cast<std::uint64_t>(pageSize);
        if ((pages += count) > maximumPages) return false;
        std::uint64_t privatePages = 0;
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t batch = std::min<std::uint64_t>(entries.size(), count - done);
            const ssize_t n = ::pread(pagemap, entries.data(), batch * sizeof(std::uint64_t),
                                      static_cast<off_t>((first + done) * sizeof(std::uint64_t)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || n % static_cast<ssize_t>(sizeof(std::uint64_t)) != 0) return false;
            const std::uint64_t got = static_cast<std::uint64_t>(n) / sizeof(std::uint64_t);
            for (std::uint64_t i = 0; i < got; ++i)
                if ((entries[i] & (present | swapped)) != 0 && (entries[i] & filePage) == 0) ++privatePages;
            done += got;
        }
        region.anonymousKilobytes = privatePages * static_cast<std::uint64_t>(pageSize) / 1024;
    }
    return true;
}

}  // namespace

CodeSigningResult checkProcess(int procPidDirectory, std::string_view mainExecutable, std::uint64_t mainInode,
                               std::uint64_t startCode, std::uint64_t endCode) {
    UniqueFd fd(::openat(procPidDirectory, "maps", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail(CodeSigningError::peerUnavailable, "the peer's memory map cannot be read");
    std::string text(64 * 1024, '\0');
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (text.size() >= maximumMapsBytes)
                return fail(CodeSigningError::peerUnavailable, "the peer's memory map is too large");
            text.resize(text.size() * 2);
        }
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(CodeSigningError::peerUnavailable, "the peer's memory map cannot be read");
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    text.resize(used);
    auto all = regions(text);
    if (!all) return fail(CodeSigningError::peerUnavailable, "the peer's memory map is malformed");
    const UniqueFd pagemap(::openat(procPidDirectory, "pagemap", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!pagemap || !countPrivatePages(pagemap.get(), *all))
        return fail(CodeSigningError::peerUnavailable, "the peer's code pages cannot be examined");
    return checkRegions(*all, mainExecutable, mainInode, startCode, endCode);
}

}  // namespace TessivaneSensors::RunningCode
