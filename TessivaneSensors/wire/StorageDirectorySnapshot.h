#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/platform/UUID.h"
#include "TessivaneSensors/wire/RawValue.h"
#include "TessivaneSensors/wire/StorageDirectoryEntry.h"
#include "TessivaneSensors/wire/StorageDirectoryRequest.h"

namespace TessivaneSensors {

/// The latest state of a storage job: every reply to "diskview\n".
struct StorageDirectorySnapshot {
    enum class Phase { listing, sizing, complete, cancelled, failed };

    static constexpr std::size_t maximumEntries = 4096;
    /// Largest encoded reply a receiver accepts, tested before parsing; builders keep their
    /// encodings within it.
    static constexpr std::size_t maximumBytes = 1048576;

    std::int64_t version = 1;
    /// Copied from the request.
    UUID jobID;
    /// Absolute path of the home folder of the user the companion runs as.
    std::string homePath;
    /// The listed folder, copied from the request.
    std::string relativePath;
    Phase phase = Phase::listing;
    std::vector<StorageDirectoryEntry> entries;
    /// Some entries or sizes are missing (a limit or deadline was reached, a measurement failed,
    /// or entries were dropped to fit the reply).
    bool incomplete = false;
    /// Allocated size of the whole folder, once measured at the end of the job.
    std::optional<std::uint64_t> totalBytes;

    bool operator==(const StorageDirectorySnapshot&) const = default;

    /// The client's reading of a reply to `request`: absent for empty input or input over
    /// `maximumBytes`, malformed JSON, another version, job or folder, a home path that is not
    /// absolute, over 4096 bytes or holds a NUL, more than 4096 entries, or any entry that is not
    /// a well-formed, unique, correctly named member of the listed folder (deeper than a direct
    /// child only for regular files of a recursive listing; no size when unavailable).
    static std::optional<StorageDirectorySnapshot> decode(std::string_view bytes,
                                                          const StorageDirectoryRequest& request);

    nlohmann::json toJson() const;
    /// Throws `JsonDecodeError`; does not check the entries.
    static StorageDirectorySnapshot fromJson(const nlohmann::json& value);
    /// Throws `JsonEncodeError` for text that is not UTF-8.
    std::string encode() const;
};

std::string_view rawValue(StorageDirectorySnapshot::Phase phase);
template <>
std::optional<StorageDirectorySnapshot::Phase> fromRaw<StorageDirectorySnapshot::Phase>(std::string_view raw);

}  // namespace TessivaneSensors
