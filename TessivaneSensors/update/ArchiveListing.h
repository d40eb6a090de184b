#pragma once

// The table of contents of an update archive, as the archive tool lists it
// (`bsdtar -tvv --numeric-owner`, C locale), and the rules an archive must meet before it is
// unpacked. The archive is not proven to come from the maker until its contents have been
// verified, so it is read as hostile: a zip archive without outer compression (as the tool itself
// read it, not as its first bytes claim), only plain files and folders with relative names that
// stay inside the target, no set-id bits, a bounded number of entries and bounded declared sizes.
//
// After the entries the tool writes one line naming the format it read the archive as:
// "Archive Format: ZIP 2.0 (deflation),  Compression: none".
//
// One listed line reads: mode string, link count, numeric owner, numeric group, size, a date
// of three words ("Dec 14 12:41" or "Dec 14  2025") and, after one space, the name as the tool
// escapes it (non-printable bytes as "\n" or "\ooo", a backslash as "\\"), so every entry is one
// line and a name cannot pose as another field.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace TessivaneSensors::ArchiveListing {

struct Limits {
    std::int64_t maximumEntries = 8192;
    /// Declared size of one file.
    std::int64_t maximumFileBytes = 536870912;
    /// Sum of the declared sizes of all files.
    std::int64_t maximumTotalBytes = 536870912;
};

struct Entry {
    /// First character of the mode string: '-' file, 'd' folder, 'l' link, 'h' hard link,
    /// 'c'/'b' devices, 'p' FIFO, 's' socket.
    char type = '?';
    /// The nine permission characters after the type ("rwsr-xr-x").
    std::string permissions;
    std::int64_t size = 0;
    /// The name as listed (escaped).
    std::string name;

    bool setId() const;
};

/// One listed line; absent when it does not have the shape above.
std::optional<Entry> parseLine(std::string_view line);

/// Why `listing` (the tool's whole output) must not be unpacked, or absent when it may:
/// a last line that does not name the zip format without compression, an unreadable line, no entry, more entries than allowed, an entry that is neither a file nor a
/// folder, a set-user-ID or set-group-ID bit, an absolute name, an empty name, a name with an
/// empty, "." or ".." component (a trailing "/" of a folder aside), or a declared size beyond the
/// limits.
std::optional<std::string> refusal(std::string_view listing, const Limits& limits = {});

}  // namespace TessivaneSensors::ArchiveListing
