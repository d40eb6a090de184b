#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/platform/UUID.h"
#include "TessivaneSensors/wire/RawValue.h"

namespace TessivaneSensors {

/// The "diskview\n" body: start, poll or cancel the job that lists and sizes one folder inside
/// the home folder.
struct StorageDirectoryRequest {
    enum class Action { start, poll, cancel };

    /// Largest "diskview\n" body, tested before parsing.
    static constexpr std::size_t maximumBytes = 8192;

    std::int64_t version = 1;
    Action action = Action::start;
    /// The job's identifier, chosen by the client.
    UUID jobID;
    /// The folder, relative to the home folder; empty means the home folder itself.
    std::string relativePath;
    /// Whether regular files below the folder's subfolders are listed too.
    bool recursive = false;

    bool operator==(const StorageDirectoryRequest&) const = default;

    /// The relative-path rule, for requests and for every path the jobs open or list: at most
    /// 4096 bytes, no NUL, not absolute, every "/"-separated part non-empty, not "." or "..",
    /// at most 255 bytes. The empty path gives `allowEmpty`.
    static bool validPath(std::string_view path, bool allowEmpty);

    /// Version 1 and a valid (possibly empty) relative path.
    bool isValid() const;

    /// The body the client sends: absent for an invalid request or one over 8192 bytes.
    static std::optional<std::string> encode(const StorageDirectoryRequest& request);
    /// The server's reading of a body: absent unless it decodes to a valid request.
    static std::optional<StorageDirectoryRequest> decode(std::string_view bytes);

    nlohmann::json toJson() const;
    /// Throws `JsonDecodeError`; does not validate.
    static StorageDirectoryRequest fromJson(const nlohmann::json& value);
};

std::string_view rawValue(StorageDirectoryRequest::Action action);
template <>
std::optional<StorageDirectoryRequest::Action> fromRaw<StorageDirectoryRequest::Action>(std::string_view raw);

}  // namespace TessivaneSensors
