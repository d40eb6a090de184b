#pragma once

// The shared app-group container: the one private folder in which the main application and the
// companion meet (socket, lock file, on-demand request file).
//
// On Linux it is `$XDG_RUNTIME_DIR/group-containers/<group>` when XDG_RUNTIME_DIR is an
// absolute path to the user's own private folder, else `~/.local/state/group-containers/<group>`
// (`HomeFolder::rendezvousBase`, the command sockets' base too), so that the companion and every
// client find the one place, and a shared runtime folder in which another user made
// "group-containers" first cannot keep them apart. The "group-containers" folder and the
// container are created 0700 when missing; both must be real folders (a symbolic link is
// refused, never followed) owned by the effective user, and lose any group or other access.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace TessivaneSensors::GroupContainer {

/// The container folder of `group`, created when missing; absent when there is no usable base
/// folder, when `group` is not a plain folder name, or when a check fails.
std::optional<std::filesystem::path> url(std::string_view group);

/// `url`, with where the container is (or would be) and why it cannot be used, for a person to
/// read.
struct Lookup {
    /// The container, as `url` gives it.
    std::optional<std::filesystem::path> folder;
    /// Where the container is or would be; empty when not even its base folder is known (no
    /// home folder) or `group` is not a plain folder name.
    std::filesystem::path expected;
    /// Why `folder` is absent: the folder and the system error (or the check) that failed.
    std::string problem;
};
Lookup find(std::string_view group);

}  // namespace TessivaneSensors::GroupContainer
