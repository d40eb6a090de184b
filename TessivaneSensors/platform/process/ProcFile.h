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

/// `readAt` for files the kernel writes as one record per open (a process's "stat" or
/// "status"): a read that returns less than it asked for has reached the end, so a small file
/// costs one read instead of two. Not for files of several records (such as "maps"), whose
/// reads may come back short before the end.
std::optional<std::string> readRecordAt(int directory, const char* name, std::size_t limit = 64 * 1024);
/// `readRecordAt` by path.
std::optional<std::string> readRecord(const std::string& path, std::size_t limit = 64 * 1024);

}  // namespace TessivaneSensors::ProcFile
