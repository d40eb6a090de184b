#include "TessivaneSensors/platform/codesign/RunningCode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <tuple>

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

std::optional<std::vector<Mapping>> executableMappings(std::string_view maps) {
    std::vector<Mapping> out;
    std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> seen;
    std::size_t position = 0;
    while (position < maps.size()) {
        std::size_t end = maps.find('\n', position);
        if (end == std::string_view::npos) end = maps.size();
        std::string_view line = maps.substr(position, end - position);
        position = end + 1;
        if (line.empty()) continue;
        // "start-end perms offset major:minor inode   path"
        const std::string_view range = field(line), permissions = field(line), offset = field(line),
                               device = field(line), inodeText = field(line);
        std::uint64_t ignored = 0, major = 0, minor = 0, inode = 0;
        const std::size_t dash = range.find('-'), colon = device.find(':');
        if (dash == std::string_view::npos || !hex(range.substr(0, dash), ignored) ||
            !hex(range.substr(dash + 1), ignored) || permissions.size() != 4 || !hex(offset, ignored) ||
            colon == std::string_view::npos || !hex(device.substr(0, colon), major) ||
            !hex(device.substr(colon + 1), minor) || !decimal(inodeText, inode))
            return std::nullopt;
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (permissions[2] != 'x' || inode == 0) continue;  // not executable, or no file behind it
        Mapping mapping;
        mapping.device = makedev(static_cast<unsigned>(major), static_cast<unsigned>(minor));
        mapping.inode = inode;
        std::string_view path = line;
        if (path.size() > deletedMark.size() && path.substr(path.size() - deletedMark.size()) == deletedMark) {
            path.remove_suffix(deletedMark.size());
            mapping.deleted = true;
        }
        mapping.path = std::string(path);
        if (seen.emplace(mapping.path, mapping.device, mapping.inode).second) out.push_back(std::move(mapping));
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

CodeSigningResult checkProcess(int procPidDirectory, std::string_view mainExecutable, std::uint64_t mainInode) {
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
    const auto mappings = executableMappings(text);
    if (!mappings) return fail(CodeSigningError::peerUnavailable, "the peer's memory map is malformed");
    return check(*mappings, mainExecutable, mainInode);
}

}  // namespace TessivaneSensors::RunningCode
