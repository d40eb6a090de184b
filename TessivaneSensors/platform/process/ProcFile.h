#pragma once

// Whole-file reads of small kernel files (/proc, /sys): one open, bounded reads until end of
// file, close on every path. A missing or unreadable file is absent, never empty text.

#include <cstddef>
#include <optional>
#include <string>

namespace TessivaneSensors::ProcFile {

/// The contents of `path`, at most `limit` bytes (absent when the file is longer).
std::optional<std::string> read(const std::string& path, std::size_t limit = 64 * 1024);

/// The contents of `name` relative to the open directory `directory`, without following a
/// symbolic link in its last component.
std::optional<std::string> readAt(int directory, const char* name, std::size_t limit = 64 * 1024);

}  // namespace TessivaneSensors::ProcFile
