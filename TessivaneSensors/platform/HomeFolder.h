#pragma once

// The user's home folder, the state folder in it and the user's private runtime folder, looked
// up where every part that needs them can reach them (the preferences store, the application
// folders, the group container and the command sockets alike) without depending on the others.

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

/// Whether `path` itself (not what a link names) is a folder of the effective user that no one
/// else may enter (no group or other permission bits).
bool isPrivateFolder(const std::filesystem::path& path);

/// XDG_RUNTIME_DIR when it is an absolute path and `isPrivateFolder`; absent otherwise. A
/// runtime folder that is shared, another user's or a link is passed over: whoever may write in
/// it could make a rendezvous folder there first and keep a server from ever starting.
std::optional<std::filesystem::path> privateRuntimeFolder();

/// Where the user's private rendezvous folders are made (the group container's and the command
/// sockets'): `privateRuntimeFolder()`, else `stateFolder()`, in the user's own home, where no
/// other user can make a folder first. Absent, with `problem` (when given) saying why, only when
/// there is no runtime folder and no state folder.
std::optional<std::filesystem::path> rendezvousBase(std::string* problem = nullptr);

}  // namespace TessivaneSensors::HomeFolder
