#pragma once

// What this program counts as a library of the system: a file in a system library folder
// (/usr/lib, /lib, their 32- and 64-bit siblings, /usr/local/lib) whose folders only root can
// change, itself a regular file owned by root and writable by no one else. Only root can have
// put such a file there or can change it. The peer check accepts code from such files only
// (codesign/RunningCode.h), and the program opens late libraries only when they are such files
// (LateLibrary.h).
//
// Verdicts on folders are kept for the life of the process: they hold as long as root leaves
// the folders so. Files are looked at afresh on every call. The rule itself is the rule of
// running code's (kernel/CodeRule.h), which a sealed program applies before it trusts the C
// library; this is its face for the rest of the program.

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "TessivaneSensors/platform/kernel/CodeRule.h"

namespace TessivaneSensors::SystemLibrary {

/// The folder verdicts kept for the life of the process, for the rule of running code.
const CodeRule::Memo& folderMemo();

/// Whether `path` names a file in a system library folder, by its text alone (no "." or ".."
/// component).
bool inFolder(std::string_view path);

/// Whether `folder` (absolute, every link resolved, no final slash) is a system library folder
/// or lies in one, and it and every folder above it are owned by root and writable by no one
/// else.
bool isRootOnlyFolder(const std::string& folder);

/// Whether `path` names, without following a link anywhere, a regular file owned by root and
/// writable by no one else in a system library folder whose folders only root can change; `st`
/// then holds its status.
bool isRootOnlyFile(const std::string& path, struct stat& st);

/// `isRootOnlyFile` for a caller that may run in any state (inside dlopen: any thread, any lock
/// held, short of memory): it takes no lock and no memory, and remembers no verdict, so every
/// folder on the way is looked at afresh. The file's status is looked at once, and not given.
bool isRootOnlyFileAfresh(const char* path) noexcept;

/// Whether `path` (absolute, every link resolved) names a regular file owned by root and writable
/// by no one else, in a folder that it and every folder above it are owned by root and writable
/// by no one else: a file only root can have written, wherever it lies (a configuration file of
/// the system's, say).
bool isRootsFile(const std::string& path);

/// `isRootOnlyFile`, where a final symbolic link (root's, in such a folder) is followed to the
/// file it leads to, which must pass on its own; on success `resolved` (when given) holds that
/// file's path.
bool isLibraryFile(const std::string& path, std::string* resolved = nullptr);

}  // namespace TessivaneSensors::SystemLibrary
