#pragma once

// The one reader of small files: kernel files (/proc, /sys), the fixture trees that stand in for
// them, bundles' Info.plist and the settings files: the whole file in bounded reads, the
// descriptor closed on every way out. A missing, unreadable or oversized file is absent, never
// empty text.
//
// Files the kernel writes as one record per open (a process's "stat", "status" and "statm", a
// sysfs attribute) can be read in record mode: a read that returns less than it asked for has
// reached the end, so such a file costs open, one read and close. Files of several records (such
// as "maps" or "/proc/stat" on a large machine) are read until a read returns nothing, because
// their reads may come back short before the end.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace TessivaneSensors::SmallFile {

enum class Reads {
    /// Read until end of file.
    untilEnd,
    /// Stop after the first read that comes back short (one record per open).
    oneRecord,
};

/// The contents of `path`, at most `limit` bytes; absent when it cannot be opened or read, is
/// not a regular file, or holds more. Opened without blocking, so a FIFO in a fixture tree is
/// refused rather than waited on.
std::optional<std::string> read(const char* path, std::size_t limit, Reads reads = Reads::untilEnd);
inline std::optional<std::string> read(const std::string& path, std::size_t limit, Reads reads = Reads::untilEnd) {
    return read(path.c_str(), limit, reads);
}
/// The same, saying why when it gives absent: `error` is then the failing call's errno, EFBIG
/// when the file holds more than `limit` bytes, or EINVAL when it is not a regular file (0 when
/// it gives the contents).
std::optional<std::string> read(const char* path, std::size_t limit, int& error, Reads reads = Reads::untilEnd);

/// The contents of the file open at `fd` from its current offset, at most `limit` bytes; absent
/// when it cannot be read or holds more. For a caller that opened and examined the file itself.
std::optional<std::string> readOpen(int fd, std::size_t limit, Reads reads = Reads::untilEnd);
/// The same, saying why when it gives absent: `error` is then the read's error, or EFBIG when
/// the file holds more than `limit` bytes.
std::optional<std::string> readOpen(int fd, std::size_t limit, std::error_code& error, Reads reads = Reads::untilEnd);
/// The same into `buffer`, whose storage is kept from one call to the next: a walk over many
/// such files allocates once. The text is `buffer`'s (valid until its next use).
std::optional<std::string_view> readOpen(int fd, std::size_t limit, Reads reads, std::string& buffer);

/// The contents of `name` relative to the open directory `directory`, at most `limit` bytes,
/// without following a symbolic link in its last component. Meant for the files of an open
/// /proc/<pid> folder, which are always regular: no file-type check is made.
std::optional<std::string> readAt(int directory, const char* name, std::size_t limit, Reads reads = Reads::untilEnd);
/// The same into `buffer`, as `readOpen` does.
std::optional<std::string_view> readAt(int directory, const char* name, std::size_t limit, Reads reads,
                                       std::string& buffer);

}  // namespace TessivaneSensors::SmallFile
