#pragma once

// The shared app-group container: the one private folder in which the main application and the
// companion meet (socket, lock file, on-demand request file).
//
// On Linux it is `$XDG_RUNTIME_DIR/group-containers/<group>` when XDG_RUNTIME_DIR is set to an
// absolute path, else `~/.local/state/group-containers/<group>`. The "group-containers" folder
// and the container are created 0700 when missing; both must be real folders (a symbolic link
// is refused, never followed) owned by the effective user, and lose any group or other access.

#include <filesystem>
#include <optional>
#include <string_view>

namespace TessivaneSensors::GroupContainer {

/// The container folder of `group`, created when missing; absent when there is no usable base
/// folder, when `group` is not a plain folder name, or when a check fails.
std::optional<std::filesystem::path> url(std::string_view group);

}  // namespace TessivaneSensors::GroupContainer
