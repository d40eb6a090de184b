#include "TessivaneSensors/platform/app/GroupContainer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "TessivaneSensors/platform/HomeFolder.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors::GroupContainer {
namespace {

bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

/// Opens (creating with 0700 when missing) the private folder `name` inside `parent`: a real
/// folder (a symbolic link is refused) of the effective user, which loses any group or other
/// access. The base above it (the runtime folder, or the user's state folder) may be linked
/// elsewhere.
UniqueFd openPrivateFolder(int parent, const std::string& name) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    UniqueFd fd(::openat(parent, name.c_str(), flags));
    if (fd.get() < 0) {
        // Made only when missing: every client exchange looks the container up.
        if (errno != ENOENT) return UniqueFd();
        if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
        fd = UniqueFd(::openat(parent, name.c_str(), flags));
        if (fd.get() < 0) return UniqueFd();
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return UniqueFd();
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return UniqueFd();
    return fd;
}

}  // namespace

std::optional<std::filesystem::path> url(std::string_view group) {
    if (!isPlainName(group)) return std::nullopt;
    std::filesystem::path base;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        base = runtime;
    } else {
        std::optional<std::filesystem::path> state = HomeFolder::stateFolder();
        if (!state) return std::nullopt;
        base = std::move(*state);
    }
    UniqueFd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) return std::nullopt;
    current = openPrivateFolder(current.get(), "group-containers");
    if (current.get() < 0) return std::nullopt;
    current = openPrivateFolder(current.get(), std::string(group));
    if (current.get() < 0) return std::nullopt;
    return base / "group-containers" / std::string(group);
}

}  // namespace TessivaneSensors::GroupContainer
