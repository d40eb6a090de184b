#include "TessivaneSensors/platform/app/GroupContainer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/app/ApplicationSupport.h"

namespace TessivaneSensors::GroupContainer {
namespace {

bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

/// Opens (creating with 0700 when missing) the folder `name` inside `parent`. A private folder
/// must be a real folder (a symbolic link is refused), belong to the effective user, and loses
/// any group or other access; the user's own layout above it (~/.local, ~/.local/state) may
/// be linked elsewhere.
UniqueFd openFolder(int parent, const std::string& name, bool private_) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (private_ ? O_NOFOLLOW : 0);
    UniqueFd fd(::openat(parent, name.c_str(), flags));
    if (fd.get() < 0) {
        // Made only when missing: every client exchange looks the container up.
        if (errno != ENOENT) return UniqueFd();
        if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return UniqueFd();
        fd = UniqueFd(::openat(parent, name.c_str(), flags));
        if (fd.get() < 0) return UniqueFd();
    }
    if (private_) {
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            return UniqueFd();
        if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return UniqueFd();
    }
    return fd;
}

}  // namespace

std::optional<std::filesystem::path> url(std::string_view group) {
    if (!isPlainName(group)) return std::nullopt;
    std::filesystem::path base;
    std::vector<std::string> baseParts;  // created when missing, below an existing anchor
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        base = runtime;
    } else {
        const std::optional<std::filesystem::path> home = ApplicationSupport::homeFolder();
        if (!home) return std::nullopt;
        base = *home;
        baseParts = {".local", "state"};
    }
    UniqueFd current(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) return std::nullopt;
    std::filesystem::path path = base;
    for (const std::string& part : baseParts) {
        current = openFolder(current.get(), part, false);
        if (current.get() < 0) return std::nullopt;
        path /= part;
    }
    current = openFolder(current.get(), "group-containers", true);
    if (current.get() < 0) return std::nullopt;
    current = openFolder(current.get(), std::string(group), true);
    if (current.get() < 0) return std::nullopt;
    return path / "group-containers" / std::string(group);
}

}  // namespace TessivaneSensors::GroupContainer
