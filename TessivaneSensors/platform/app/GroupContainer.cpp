#include "TessivaneSensors/platform/app/GroupContainer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "TessivaneSensors/platform/HomeFolder.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors::GroupContainer {
namespace {

bool isPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

/// Opens (creating with 0700 when missing) the private folder `name` inside `parent` (whose
/// path is `parentPath`): a real folder (a symbolic link is refused) of the effective user, which
/// loses any group or other access. The user's state folder above it may be linked elsewhere.
/// On failure `problem` says why.
UniqueFd openPrivateFolder(int parent, const std::filesystem::path& parentPath, const std::string& name,
                           std::string& problem) {
    const std::filesystem::path path = parentPath / name;
    const auto failed = [&](const std::string& why) {
        problem = why;
        return UniqueFd();
    };
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    UniqueFd fd(::openat(parent, name.c_str(), flags));
    if (fd.get() < 0) {
        // Made only when missing: every client exchange looks the container up.
        if (errno != ENOENT) return failed("cannot open the folder " + path.string() + ": " + std::strerror(errno));
        if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
            return failed("cannot make the folder " + path.string() + ": " + std::strerror(errno));
        fd = UniqueFd(::openat(parent, name.c_str(), flags));
        if (fd.get() < 0) return failed("cannot open the folder " + path.string() + ": " + std::strerror(errno));
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return failed("cannot examine the folder " + path.string() + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return failed(path.string() + " is not a folder of this user");
    if ((info.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0)
        return failed("cannot make the folder " + path.string() + " private: " + std::strerror(errno));
    return fd;
}

}  // namespace

std::optional<std::filesystem::path> url(std::string_view group) { return find(group).folder; }

Lookup find(std::string_view group) {
    Lookup lookup;
    if (!isPlainName(group)) {
        lookup.problem = "the group name is not a plain folder name";
        return lookup;
    }
    const std::optional<std::filesystem::path> base = HomeFolder::rendezvousBase(&lookup.problem);
    if (!base) {
        // Without a private runtime folder the container lies in the state folder, which could
        // not be made: name where it would have been.
        if (const std::optional<std::filesystem::path> home = HomeFolder::path())
            lookup.expected = *home / ".local" / "state" / "group-containers" / std::string(group);
        return lookup;
    }
    lookup.expected = *base / "group-containers" / std::string(group);
    UniqueFd current(::open(base->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) {
        lookup.problem = "cannot open the folder " + base->string() + ": " + std::strerror(errno);
        return lookup;
    }
    current = openPrivateFolder(current.get(), *base, "group-containers", lookup.problem);
    if (current.get() < 0) return lookup;
    current = openPrivateFolder(current.get(), *base / "group-containers", std::string(group), lookup.problem);
    if (current.get() < 0) return lookup;
    lookup.folder = lookup.expected;
    return lookup;
}

}  // namespace TessivaneSensors::GroupContainer
