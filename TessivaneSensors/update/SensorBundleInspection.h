#pragma once

// Bundle inspection: a snapshot of every directory and regular file below an application
// bundle (size, permission bits and SHA-256 of each file), taken before and after a step so that
// two equal snapshots prove the bundle did not change in between. The walk is also a filter: it
// refuses, with `SensorInstallationError::untrusted()`, any bundle that is not a plain, bounded
// tree of directories and regular files at its physical location.
//
// Nothing is followed: a symbolic link anywhere is refused, directories are descended into
// through descriptors opened without following links, each file is opened the same way and
// compared with its `lstat` record before it is read and by `fstat` after, and the bundle
// directory itself is compared before and after the walk. Protection against a concurrent
// change is by these identity checks, not by locks. Refusals of a member's path or type are
// written to the update log first; the others are silent.
//
// Runs synchronously on the caller's thread and keeps nothing between calls.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace TessivaneSensors::SensorBundleInspection {

/// One member of a bundle.
struct FileContents {
    /// For a regular file the bytes read and hashed (its size); 0 for a directory.
    std::int64_t bytes = 0;
    /// `st_mode` & 07777: permission, set-id and sticky bits; no file-type bits.
    std::uint16_t mode = 0;
    /// A regular file's SHA-256 in lower-case hex; absent for a directory.
    std::optional<std::string> sha256;

    bool operator==(const FileContents&) const = default;
};

/// Relative path → contents. A directory's key ends with "/" ("Contents/"), a file's does not
/// ("Contents/Info.plist").
using Snapshot = std::map<std::string, FileContents>;

/// The bounds of one walk (all inclusive). The defaults are the product's; tests pass smaller.
struct Limits {
    std::size_t maximumEntries = 8192;      ///< members reported, directories included
    std::size_t maximumDepth = 64;          ///< path components below the bundle
    std::size_t maximumMapEntries = 4096;   ///< a regular file is added only below this count
    std::int64_t maximumFileBytes = 536870912;
    std::int64_t maximumTotalBytes = 536870912;
};

/// `realpath(3)` of `path`; absent when it fails (missing, a loop, no permission). A path is
/// physical when this equals the path itself: no symbolic link, no "." or ".." in it.
std::optional<std::string> resolvePhysicalPath(const std::filesystem::path& path);

/// The snapshot of the bundle directory `bundle`, or `SensorInstallationError::untrusted()`.
/// Refused: a bundle path that is not physical or not a directory; more members than allowed; a
/// member deeper than allowed; a path component that begins with "." or is "AGENTS.md" or
/// "CLAUDE.md"; a member whose extension is (in any case) "p8", "p12", "pfx", "pem", "key" or
/// "dsym"; anything but directories and singly linked regular files; a file over its bound or
/// a sum of file sizes over its bound; a file that changed while read; an empty bundle; and a
/// bundle directory replaced or with its mode changed during the walk.
Snapshot inspect(const std::filesystem::path& bundle, const Limits& limits = {});

/// Where a test holds a walk (platform/TestHooks.h). `inspect` is a free function that keeps
/// nothing between calls, so no object owns them: they are lent through `setTestHooks`.
struct TestHooks {
    /// Called with a file's path once the first bytes of that file are
    /// read and before the rest is: a test changes the file there, while it is read.
    std::function<void(const std::string& path)> whileReading = {};
};
void setTestHooks(const TestHooks* hooks);

}  // namespace TessivaneSensors::SensorBundleInspection
