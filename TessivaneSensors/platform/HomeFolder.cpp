/*
 * Finds the user's home folder from HOME or, failing that, the user database entry of the
 * effective user, and builds the state folder beneath it one level at a time. The runtime folder
 * from XDG_RUNTIME_DIR counts only when it passes the private-folder check. The rendezvous base
 * takes that runtime folder first and falls back to the state folder.
 */
#include "TessivaneSensors/platform/HomeFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace TessivaneSensors::HomeFolder {

std::optional<std::filesystem::path> path() {
    // An empty or relative HOME is passed over for the user database's entry.
    if (const char* value = std::getenv("HOME"); value && value[0] == '/') return std::filesystem::path(value);
    const std::string home = accountHome();
    if (!home.starts_with('/')) return std::nullopt;
    return std::filesystem::path(home);
}

std::string accountHome() {
    const uid_t uid = geteuid();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // A sysconf answer of -1 (no known maximum) falls back to 16384 bytes.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // Any lookup failure, or an entry for another uid, gives empty text, which path() then treats
    // as no home.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found || found->pw_uid != uid ||
        !found->pw_dir)
        return {};
    return found->pw_dir;
}

std::optional<std::filesystem::path> stateFolder(std::string* problem) {
    std::optional<std::filesystem::path> folder = path();
    if (!folder) {
        if (problem) *problem = "no home folder (HOME is not an absolute path, and the user database names none)";
        return std::nullopt;
    }
    // mkdir makes one level only, so ".local" must exist before "state" is made inside it.
    for (const char* part : {".local", "state"}) {
        *folder /= part;
        // Made only when missing; what exists is the user's own layout, taken as it is.
        if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
            if (problem) *problem = "cannot make the folder " + folder->string() + ": " + std::strerror(errno);
            return std::nullopt;
        }
    }
    return folder;
}

bool isPrivateFolder(const std::filesystem::path& path) {
    struct stat info {};
    // With a mask of 077, mode 0700 passes while 0750 or 0701 fails.
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
           (info.st_mode & 077) == 0;
}

std::optional<std::filesystem::path> privateRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/' || !isPrivateFolder(runtime)) return std::nullopt;
    return std::filesystem::path(runtime);
}

std::optional<std::filesystem::path> rendezvousBase(std::string* problem) {
    if (std::optional<std::filesystem::path> runtime = privateRuntimeFolder()) return runtime;
    return stateFolder(problem);
}

}  // namespace TessivaneSensors::HomeFolder
