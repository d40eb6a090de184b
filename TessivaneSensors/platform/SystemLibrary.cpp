/*
 * Judges whether paths are system files or folders only root can change, on top of CodeRule's
 * checks. Folder verdicts are cached through folderMemo, whose two callbacks look up and add
 * folders in one mutex-guarded set shared by every caller; isRootOnlyFileAfresh bypasses that
 * memo.
 */
#include "TessivaneSensors/platform/SystemLibrary.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <set>

#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors::SystemLibrary {

namespace {

constexpr std::size_t maximumRemembered = 4096;

/// Folders already judged sound. Only root can change them, so a verdict stays.
struct Remembered {
    std::mutex mutex;
    // std::less<> lets the lookup take a string_view without building a std::string.
    std::set<std::string, std::less<>> folders;
};

Remembered& remembered() {
    static NeverDestroyed<Remembered> state;
    return *state;
}

// The folder is its first `length` bytes; the void* argument is ignored.
bool knownFolder(void*, const char* folder, std::size_t length) {
    std::lock_guard lock(remembered().mutex);
    return remembered().folders.count(std::string_view(folder, length)) != 0;
}

void rememberFolder(void*, const char* folder, std::size_t length) {
    std::lock_guard lock(remembered().mutex);
    // At the cap the whole set is cleared rather than one entry dropped, so memory stays bounded.
    if (remembered().folders.size() >= maximumRemembered) remembered().folders.clear();
    remembered().folders.emplace(folder, length);
}

bool rootOnlyFolder(const std::string& folder) { return CodeRule::rootOnlyFolder(folder.c_str(), &folderMemo()); }

bool rootOnlyFile(const char* path, struct stat& st) noexcept {
    return ::lstat(path, &st) == 0 && CodeRule::rootOnlyRegularFile(st.st_mode, st.st_uid);
}

}  // namespace

const CodeRule::Memo& folderMemo() {
    static const CodeRule::Memo memo = [] {
        CodeRule::Memo m;
        m.knownRootOnlyFolder = knownFolder;
        m.rememberRootOnlyFolder = rememberFolder;
        return m;
    }();
    return memo;
}

bool inFolder(std::string_view path) {
    // A path holding a NUL is refused, since the C string given to CodeRule would end there and
    // name another path.
    return path.find('\0') == std::string_view::npos && CodeRule::inSystemFolder(std::string(path).c_str());
}

// Appending "/x" makes the folder the parent of the tested path, so inFolder judges the folder's
// own place.
bool isRootOnlyFolder(const std::string& folder) { return inFolder(folder + "/x") && rootOnlyFolder(folder); }

bool isRootOnlyFile(const std::string& path, struct stat& st) {
    // The folder is the text before the last slash: "/usr/lib/libz.so" checks "/usr/lib", then the
    // file by lstat, so a link is not followed.
    return inFolder(path) && rootOnlyFolder(path.substr(0, path.rfind('/'))) && rootOnlyFile(path.c_str(), st);
}

bool isRootOnlyFileAfresh(const char* path) noexcept {
    std::uint64_t device = 0, inode = 0;
    return CodeRule::rootOnlyLibrary(path, device, inode);
}

bool isRootsFile(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // Only an absolute path not ending in a slash passes; for "/init" the slash is at 0, so "/" is
    // the folder checked.
    if (path.empty() || path.front() != '/' || slash == path.size() - 1) return false;
    struct stat st {};
    return rootOnlyFolder(slash == 0 ? "/" : path.substr(0, slash)) && rootOnlyFile(path.c_str(), st);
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
        // realpath resolves every link, so isRootOnlyFile then checks the target's own folder and
        // owner.
        if (!::realpath(path.c_str(), buffer)) return false;
        file = buffer;
    }
    if (!isRootOnlyFile(file, st)) return false;
    if (resolved) *resolved = std::move(file);
    return true;
}

}  // namespace TessivaneSensors::SystemLibrary
