#include "TessivaneSensors/platform/SystemLibrary.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors::SystemLibrary {

namespace {

constexpr std::size_t maximumRemembered = 4096;

constexpr std::string_view systemLibraryFolders[] = {
    "/usr/lib/", "/usr/lib64/", "/usr/lib32/", "/usr/libx32/", "/lib/",
    "/lib64/",   "/lib32/",     "/libx32/",    "/usr/local/lib/",
};

/// Folders already judged sound. Only root can change them, so a verdict stays.
struct Remembered {
    std::mutex mutex;
    std::set<std::string> folders;
};

Remembered& remembered() {
    static NeverDestroyed<Remembered> state;
    return *state;
}

/// Whether `folder` (absolute, without a final slash) and every folder above it are folders
/// owned by root and not writable by group or others, none of them a link. Each is looked at by
/// its path once the one above it has passed: only root could swap an entry of a folder only
/// root can change, so the walk needs no descriptors (a program out of them can still load a
/// library), and it takes no lock and no memory (it may run inside dlopen, in any state).
bool rootOnlyWalk(std::string_view folder) noexcept {
    if (folder.empty() || folder.front() != '/' || folder.size() >= PATH_MAX) return false;
    char prefix[PATH_MAX];
    std::memcpy(prefix, folder.data(), folder.size());
    prefix[folder.size()] = '\0';
    // Whether the first `length` bytes of `folder` name a sound folder.
    const auto sound = [&prefix](std::size_t length) {
        const char kept = prefix[length];
        prefix[length] = '\0';
        struct stat st {};
        const bool ok = ::lstat(prefix, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
                        (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        prefix[length] = kept;
        return ok;
    };
    if (!sound(1)) return false;  // "/"
    for (std::size_t at = 1; at < folder.size();) {
        std::size_t end = folder.find('/', at);
        if (end == std::string_view::npos) end = folder.size();
        const std::string_view name = folder.substr(at, end - at);
        if (name.empty() || name == "." || name == ".." || !sound(end)) return false;
        at = end + 1;
    }
    return true;
}

/// `rootOnlyWalk`, with the verdicts on sound folders remembered.
bool rootOnlyFolder(const std::string& folder) {
    {
        std::lock_guard lock(remembered().mutex);
        if (remembered().folders.count(folder)) return true;
    }
    if (!rootOnlyWalk(folder)) return false;
    std::lock_guard lock(remembered().mutex);
    if (remembered().folders.size() >= maximumRemembered) remembered().folders.clear();
    remembered().folders.insert(folder);
    return true;
}

/// Whether `path` names, without following a link, a regular file owned by root and writable by
/// no one else; `st` then holds its status.
bool rootOnlyRegularFile(const char* path, struct stat& st) noexcept {
    return ::lstat(path, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

bool inFolder(std::string_view path) {
    if (path.find("/../") != std::string_view::npos || path.find("/./") != std::string_view::npos) return false;
    for (std::string_view folder : systemLibraryFolders)
        if (path.size() > folder.size() && path.substr(0, folder.size()) == folder) return true;
    return false;
}

bool isRootOnlyFolder(const std::string& folder) { return inFolder(folder + "/x") && rootOnlyFolder(folder); }

bool isRootOnlyFile(const std::string& path, struct stat& st) {
    return inFolder(path) && rootOnlyFolder(path.substr(0, path.rfind('/'))) && rootOnlyRegularFile(path.c_str(), st);
}

bool isRootOnlyFileAfresh(const char* path, struct stat& st) noexcept {
    const std::string_view text(path);
    return inFolder(text) && rootOnlyWalk(text.substr(0, text.rfind('/'))) && rootOnlyRegularFile(path, st);
}

bool isRootsFile(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash == path.size() - 1) return false;
    struct stat st {};
    return rootOnlyFolder(slash == 0 ? "/" : path.substr(0, slash)) && rootOnlyRegularFile(path.c_str(), st);
}

bool isLibraryFile(const std::string& path, std::string* resolved) {
    struct stat st {};
    if (!inFolder(path) || ::lstat(path.c_str(), &st) != 0) return false;
    std::string file = path;
    if (S_ISLNK(st.st_mode)) {
        // A link in a folder only root can change is root's to set; the file it leads to must
        // pass on its own.
        if (st.st_uid != 0 || !rootOnlyFolder(path.substr(0, path.rfind('/')))) return false;
        char buffer[PATH_MAX];
        if (!::realpath(path.c_str(), buffer)) return false;
        file = buffer;
    }
    if (!isRootOnlyFile(file, st)) return false;
    if (resolved) *resolved = std::move(file);
    return true;
}

}  // namespace TessivaneSensors::SystemLibrary
