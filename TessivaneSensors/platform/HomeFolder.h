#pragma once

// The user's home folder, and the state folder in it, looked up where every part that needs
// them can reach them (the preferences store, the application folders, the group container and
// the command sockets alike) without depending on the others.

#include <filesystem>
#include <optional>
#include <string>

namespace TessivaneSensors::HomeFolder {

/// HOME when it is an absolute path, else `accountHome()`; absent when neither gives an
/// absolute path.
std::optional<std::filesystem::path> path();

/// The effective user's home folder as the user database names it, whatever HOME says: the
/// folder the companion sizes folders in. Empty text when there is no entry for the user.
std::string accountHome();

/// The user's state folder, `<path()>/.local/state` (XDG_STATE_HOME is not consulted), with
/// ".local" and "state" made 0700 where missing; either may be a link to a folder elsewhere.
/// Absent when there is no home folder or a part can neither be made nor found; `problem` (when
/// given) then receives why, naming the folder and the system error.
std::optional<std::filesystem::path> stateFolder(std::string* problem = nullptr);

}  // namespace TessivaneSensors::HomeFolder
