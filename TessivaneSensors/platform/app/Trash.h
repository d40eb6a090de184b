#pragma once

// The user's Trash, the freedesktop "home trash": `${XDG_DATA_HOME:-~/.local/share}/Trash` with
// "files/" (the trashed items) and "info/" (one "<name>.trashinfo" per item), all 0700 and owned
// by the user; a symbolic link anywhere among them is refused, never followed.
//
// Moving an item writes its info file first (created exclusively, so two movers never share a
// name), holding the item's original path percent-encoded and the deletion date, and then
// renames the item into "files/" with `renameat2(RENAME_NOREPLACE)`. A name already taken in
// either folder moves on to "name.2", "name.3", ...; when the rename fails for another reason
// the info file is removed again. The Trash only ever takes an item by renaming it: an item on
// another file system than the Trash is an error (`EXDEV`), never copied.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace TessivaneSensors::Trash {

/// `${XDG_DATA_HOME:-~/.local/share}/Trash` (XDG_DATA_HOME only when absolute); absent without
/// a home folder.
std::optional<std::filesystem::path> homeTrash();

/// Moves `item` (an absolute path; a final symbolic link is moved as itself) into the Trash at
/// `trash` (created when missing), returning where it now lies in "files/". Throws
/// `std::system_error`: the file system's error, `EXDEV` for another file system, `ENOTDIR` or
/// `ELOOP` for a Trash folder that is not a plain folder of the user, `EINVAL` for a relative
/// path or one without a name.
std::filesystem::path moveToTrash(const std::filesystem::path& item, const std::filesystem::path& trash);

/// `moveToTrash` into the home trash (`ENOENT` without one).
std::filesystem::path moveToTrash(const std::filesystem::path& item);

/// The percent-encoded form of an absolute path for a ".trashinfo" file: every byte other than
/// ASCII letters, digits, "-", ".", "_", "~" and "/" as "%XX" (upper-case hex).
std::string encodePath(std::string_view path);

}  // namespace TessivaneSensors::Trash
