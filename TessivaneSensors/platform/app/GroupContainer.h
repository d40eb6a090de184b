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

#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors::GroupContainer {

/// The container folder found by `open`: its path, and the folder itself, open (read-only).
struct Folder {
    std::filesystem::path path;
    UniqueFd descriptor;
};

/// The container folder of `group`, created when missing; absent when there is no usable base
/// folder, when `group` is not a plain folder name, or when a check fails.
std::optional<std::filesystem::path> url(std::string_view group);

/// `url`, with the checked folder kept open: a caller that holds it reaches the container's
/// files through the very folder that passed the checks, with no further lookup.
std::optional<Folder> open(std::string_view group);

/// Where `url` would look for the container of `group` with the present environment, worked
/// out without touching the file system (the user database aside, when HOME is unset): a
/// holder of an open container can tell from it that the environment now names another one.
std::optional<std::filesystem::path> expectedPath(std::string_view group);

}  // namespace TessivaneSensors::GroupContainer
