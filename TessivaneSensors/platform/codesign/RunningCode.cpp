#include "TessivaneSensors/platform/codesign/RunningCode.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/SmallFile.h"
#include "TessivaneSensors/platform/SystemLibrary.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors::RunningCode {

namespace {

constexpr std::string_view deletedMark = " (deleted)";
constexpr std::size_t maximumMapsBytes = 16u << 20;
constexpr std::size_t maximumRemembered = 4096;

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

/// For files whose mapping shows another device and inode than their status (overlayfs on
/// older kernels): what a mapping of them shows, by everything their status says.
struct Remembered {
    using FileStatus = std::array<std::int64_t, 7>;  // device, inode, size, modification and change times
    std::mutex mutex;
    std::map<FileStatus, std::pair<std::uint64_t, std::uint64_t>> mapped;
};

Remembered& remembered() {
    static NeverDestroyed<Remembered> state;
    return *state;
}

/// The device and inode a memory mapping of the file open at `fd` (whose status is `st`) shows:
/// its own, but on overlayfs those of the file in the layer beneath, which no status call
/// reports. Learnt by mapping its first page here and reading this process's own maps.
std::optional<std::pair<std::uint64_t, std::uint64_t>> identityAsMapped(int fd, const struct stat& st) {
    const Remembered::FileStatus key{static_cast<std::int64_t>(st.st_dev), static_cast<std::int64_t>(st.st_ino),
                                     st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                                     st.st_ctim.tv_nsec};
    {
        std::lock_guard lock(remembered().mutex);
        if (const auto it = remembered().mapped.find(key); it != remembered().mapped.end()) return it->second;
    }
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (st.st_size <= 0 || pageSize <= 0) return std::nullopt;
    void* page = ::mmap(nullptr, static_cast<std::size_t>(pageSize), PROT_READ, MAP_PRIVATE, fd, 0);
    if (page == MAP_FAILED) return std::nullopt;
    const auto maps = SmallFile::read("/proc/self/maps", maximumMapsBytes);
    ::munmap(page, static_cast<std::size_t>(pageSize));
    const auto all = maps ? regions(*maps) : std::nullopt;
    if (!all) return std::nullopt;
    const auto start = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(page));
    const auto region = std::find_if(all->begin(), all->end(), [&](const Region& r) { return r.start == start; });
    if (region == all->end() || region->file.inode == 0) return std::nullopt;
    const std::pair<std::uint64_t, std::uint64_t> shown{region->file.device, region->file.inode};
    std::lock_guard lock(remembered().mutex);
    if (remembered().mapped.size() >= maximumRemembered) remembered().mapped.clear();
    remembered().mapped.emplace(key, shown);
    return shown;
}

/// Whether the file open at `fd`, whose status is `st`, is what `mapping` shows.
bool sameFileAsMapped(int fd, const struct stat& st, const Mapping& mapping) {
    if (static_cast<std::uint64_t>(st.st_dev) == mapping.device && st.st_ino == mapping.inode) return true;
    const auto shown = identityAsMapped(fd, st);
    return shown && shown->first == mapping.device && shown->second == mapping.inode;
}

/// Why `mapping` is not a system library this process can vouch for; empty when it is one.
std::string libraryRefusal(const Mapping& mapping) {
    const std::string refused = "the peer runs code from " + mapping.path;
    if (mapping.deleted) return refused + " (deleted), a file removed or replaced since it was mapped";
    struct stat st {};
    if (!SystemLibrary::isRootOnlyFile(mapping.path, st)) return refused;
    if (static_cast<std::uint64_t>(st.st_dev) == mapping.device && st.st_ino == mapping.inode) return {};
    // Another device or inode: the file at the path was replaced since it was mapped, or the
    // mapping process shows a file of its own there from a mount namespace of its own; unless
    // it is overlayfs, whose mappings show the layer beneath.
    const UniqueFd fd(::open(mapping.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {};
    if (fd && ::fstat(fd.get(), &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino &&
        sameFileAsMapped(fd.get(), opened, mapping))
        return {};
    return refused + ", which is not the file at that path (replaced since it was mapped, or shown there from "
                     "another mount namespace)";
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
            // "Key:   value kB" below a region's line (smaps only); the one count that matters.
            if (out.empty()) return std::nullopt;
            if (first != "Anonymous:") continue;
            std::uint64_t kilobytes = 0;
            if (!decimal(field(rest), kilobytes) || field(rest) != "kB") return std::nullopt;
            out.back().anonymousKilobytes = kilobytes;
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

CodeSigningResult check(const std::vector<Mapping>& mappings, std::string_view mainExecutable,
                        std::uint64_t mainDevice, std::uint64_t mainInode) {
    for (const Mapping& mapping : mappings) {
        if (!mapping.deleted && mapping.path == mainExecutable && mapping.device == mainDevice &&
            mapping.inode == mainInode)
            continue;
        if (std::string refusal = libraryRefusal(mapping); !refusal.empty())
            return fail(CodeSigningError::peerForeignCode, std::move(refusal));
    }
    return {};
}

CodeSigningResult checkRegions(const std::vector<Region>& all, std::string_view mainExecutable,
                               std::uint64_t mainDevice, std::uint64_t mainInode, std::uint64_t startCode,
                               std::uint64_t endCode) {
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
    if (CodeSigningResult r = check(files, mainExecutable, mainDevice, mainInode); !r) return r;

    // The recorded code range must be covered, without a gap, by executable mappings of the main
    // executable itself.
    if (startCode == 0 || endCode <= startCode)
        return fail(CodeSigningError::peerForeignCode, "the peer's code range is not known");
    std::uint64_t covered = startCode;
    bool progress = true;
    while (covered < endCode && progress) {
        progress = false;
        for (const Region& region : all) {
            if (region.executable && region.file.inode == mainInode && region.file.device == mainDevice &&
                !region.file.deleted && region.file.path == mainExecutable && region.start <= covered &&
                covered < region.end) {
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
    constexpr std::size_t batchEntries = 4096;
    const auto entries = std::make_unique_for_overwrite<std::uint64_t[]>(batchEntries);  // filled by each read
    for (Region& region : all) {
        if (!region.executable || region.file.inode == 0 || region.end <= region.start) continue;
        const std::uint64_t first = region.start / static_cast<std::uint64_t>(pageSize);
        const std::uint64_t count = (region.end - region.start) / static_cast<std::uint64_t>(pageSize);
        if ((pages += count) > maximumPages) return false;
        std::uint64_t privatePages = 0;
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t batch = std::min<std::uint64_t>(batchEntries, count - done);
            const ssize_t n = ::pread(pagemap, entries.get(), batch * sizeof(std::uint64_t),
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

/// The executable regions parsed from the last few maps texts read. A process looked at again
/// with its maps unchanged (a warm check, and the look after its request) is not parsed again:
/// parsing is a function of the text alone, so only the parse is saved. Every library is still
/// looked up at its path, the code pages' pagemap read and every rule applied afresh.
class ParsedMaps {
public:
    static ParsedMaps& shared() {
        static NeverDestroyed<ParsedMaps> maps;
        return *maps;
    }

    /// The executable regions of `text` (private page counts 0), or absent when it is malformed.
    std::optional<std::vector<Region>> executableRegions(std::string_view text) {
        {
            std::lock_guard lock(mutex_);
            for (const auto& [seen, parsed] : recent_)
                if (seen == text) return parsed;
        }
        auto all = regions(text);
        if (!all) return std::nullopt;
        std::erase_if(*all, [](const Region& r) { return !r.executable; });  // no rule looks at them
        if (text.size() <= largest) {
            std::lock_guard lock(mutex_);
            if (recent_.size() == kept) recent_.pop_back();
            recent_.emplace_front(std::string(text), *all);
        }
        return all;
    }

private:
    static constexpr std::size_t kept = 8;
    static constexpr std::size_t largest = 256 * 1024;
    std::mutex mutex_;
    std::deque<std::pair<std::string, std::vector<Region>>> recent_;
};

}  // namespace

CodeSigningResult checkProcess(int procPidDirectory, std::string_view mainExecutable, std::uint64_t mainDevice,
                               std::uint64_t mainInode, std::uint64_t startCode, std::uint64_t endCode) {
    UniqueFd fd(::openat(procPidDirectory, "maps", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return fail(CodeSigningError::peerUnavailable, "the peer's memory map cannot be read");
    // Read into a buffer left uninitialised: every byte used is one the read wrote.
    std::size_t capacity = 64 * 1024;
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t used = 0;
    for (;;) {
        if (used == capacity) {
            if (capacity >= maximumMapsBytes)
                return fail(CodeSigningError::peerUnavailable, "the peer's memory map is too large");
            auto larger = std::make_unique_for_overwrite<char[]>(capacity * 2);
            std::memcpy(larger.get(), buffer.get(), used);
            buffer = std::move(larger);
            capacity *= 2;
        }
        const ssize_t n = ::read(fd.get(), buffer.get() + used, capacity - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(CodeSigningError::peerUnavailable, "the peer's memory map cannot be read");
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // Every process that runs has mappings; none are left to one whose address space is gone as
    // it exits, which is no verdict on its code.
    if (used == 0) return fail(CodeSigningError::peerChanged, "the peer process is exiting");
    auto all = ParsedMaps::shared().executableRegions(std::string_view(buffer.get(), used));
    if (!all) return fail(CodeSigningError::peerUnavailable, "the peer's memory map is malformed");
    const UniqueFd pagemap(::openat(procPidDirectory, "pagemap", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!pagemap || !countPrivatePages(pagemap.get(), *all))
        return fail(CodeSigningError::peerUnavailable, "the peer's code pages cannot be examined");

    // The main executable as its mappings show it: its own device and inode, unless no mapping
    // shows those (overlayfs shows the layer beneath), and then what a mapping of that very file
    // (opened through the exe link) shows.
    const bool shownAsItself = std::any_of(all->begin(), all->end(), [&](const Region& r) {
        return r.executable && !r.file.deleted && r.file.path == mainExecutable && r.file.device == mainDevice &&
               r.file.inode == mainInode;
    });
    if (!shownAsItself) {
        const UniqueFd executable(::openat(procPidDirectory, "exe", O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (executable && ::fstat(executable.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == mainDevice &&
            st.st_ino == mainInode) {
            if (const auto shown = identityAsMapped(executable.get(), st)) {
                mainDevice = shown->first;
                mainInode = shown->second;
            }
        }
    }
    return checkRegions(*all, mainExecutable, mainDevice, mainInode, startCode, endCode);
}

}  // namespace TessivaneSensors::RunningCode
