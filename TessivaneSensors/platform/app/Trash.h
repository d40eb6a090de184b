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
//
// An item on another file system than the home Trash goes to that file system's own Trash,
// "$topdir/.Trash-$uid" below the mount point ($topdir) of the item's file system, as the
// freedesktop Trash allows; made 0700 when missing, refused unless it is the user's own folder.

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

/// The Trash that takes `item` (an absolute path): the home Trash when the item is on its file
/// system (judged by the nearest folder of the Trash's path that exists), else
/// "<mount point of the item>/.Trash-<uid>". Absent without a home folder or when the item
/// cannot be examined.
std::optional<std::filesystem::path> trashFor(const std::filesystem::path& item);

/// `moveToTrash` into `trashFor(item)` (`ENOENT` without one).
std::filesystem::path moveToTrash(const std::filesystem::path& item);

/// The mount point of the file system holding `path` (which must exist): the highest folder
/// among `path` and its parents that is on the same device. Absent when `path` cannot be
/// examined.
std::optional<std::filesystem::path> mountPoint(const std::filesystem::path& path);

/// The percent-encoded form of an absolute path for a ".trashinfo" file: every byte other than
/// ASCII letters, digits, "-", ".", "_", "~" and "/" as "%XX" (upper-case hex).
std::string encodePath(std::string_view path);

}  // namespace TessivaneSensors::Trash
