#pragma once

// Text of small sysfs and procfs attribute files (read with the one small-file reader, the
// trailing line end removed) and the strict parsing of their values. A missing, unreadable or
// oversized file is absent, never empty text or zero.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TessivaneSensors::SysfsText {

/// The text of `path` without its trailing "\n"; absent when the file cannot be opened or read,
/// is not a regular file, or holds more than `limit` bytes.
std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit = 4096);

/// `text` without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);

/// A whole decimal integer with an optional leading "-" and nothing else; absent otherwise or
/// when it does not fit.
std::optional<std::int64_t> parseInteger(std::string_view text);
std::optional<std::uint64_t> parseUnsigned(std::string_view text);

/// The decimal integer held by the attribute file at `path` (surrounding white space allowed).
std::optional<std::int64_t> readInteger(const std::filesystem::path& path);

/// Parses a kernel CPU set, written "0-3,6,8-9" or "0 1 2 3", into its CPU numbers; absent when
/// malformed or when it names more than `limit` CPUs.
std::optional<std::vector<unsigned>> parseCpuList(std::string_view text, std::size_t limit = 4096);

}  // namespace TessivaneSensors::SysfsText
