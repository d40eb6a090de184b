#pragma once

// The one reader of an application bundle's "Contents/Info.plist", binary or XML, for every
// part that asks a bundle what it is (the running-applications walk, the seal check, the update
// check, the main bundle's own keys): all of them read a file the same way, through the bounded
// property-list reader (PropertyListXml::read), so that no Info.plist of any bundle a program
// of the user runs from can cost more than its bounds, and every part sees the same keys: a key
// named twice in the file, or one whose value cannot be read exactly, reads as absent.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "TessivaneSensors/platform/prefs/PropertyList.h"

namespace TessivaneSensors::InfoPlist {

/// The largest Info.plist read; a bundle's holds a few kilobytes.
inline constexpr std::size_t maximumBytes = 1 << 20;

/// The property list an Info.plist document holds; absent when it is empty, larger than
/// `maximumBytes` or no property list.
std::optional<PropertyList> decode(std::string_view document);

/// The bytes of the Info.plist file `file`: a regular file, not reached through a final
/// symbolic link, of at most `maximumBytes`, opened without waiting (a FIFO in its place is
/// refused, not waited on). Absent when it cannot be read, with `error` saying why: the
/// system's error, EINVAL when it is not a regular file, EFBIG when it is larger.
std::optional<std::string> readDocument(const std::filesystem::path& file, std::error_code& error);

/// The dictionary of the Info.plist file `file`, read by `readDocument`. Absent when it cannot
/// be read or holds no dictionary.
std::optional<PropertyList::Dictionary> read(const std::filesystem::path& file);

/// The text under `key`; null when the key is absent or holds anything else.
const std::string* text(const PropertyList::Dictionary& info, const std::string& key);

/// Whether the flag under `key` is set: true, a non-zero integer, or the text "YES", "true" (in
/// any letter case) or "1"; an absent key or any other value is not set.
bool flag(const PropertyList::Dictionary& info, const std::string& key);

}  // namespace TessivaneSensors::InfoPlist
