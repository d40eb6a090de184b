#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace TessivaneSensors {

/// One file or folder of a storage listing. It has no validity test of its own: the snapshot
/// decoder checks entries against the request they answer.
struct StorageDirectoryEntry {
    /// The last component of `relativePath`.
    std::string name;
    /// Path relative to the home folder.
    std::string relativePath;
    /// True for a folder, false for a regular file.
    bool directory = false;
    /// A file's listed length or a folder's measured allocated size; absent until known.
    std::optional<std::uint64_t> bytes;
    /// Measuring failed or was given up; then `bytes` is absent.
    bool unavailable = false;

    bool operator==(const StorageDirectoryEntry&) const = default;

    nlohmann::json toJson() const;
    /// Throws `JsonDecodeError`.
    static StorageDirectoryEntry fromJson(const nlohmann::json& value);
};

}  // namespace TessivaneSensors
