/*
 * Encodes and decodes the storage directory request body as JSON and holds the relative-path rule.
 * `encode` validates first, serializes through `toJson` and `Json::encode`, and refuses a result
 * over `maximumBytes`. `decode` parses under that same byte limit, builds the request with
 * `fromJson` and keeps it only if `isValid` passes. The action travels as its raw string, which
 * `rawValue` and `fromRaw` map both ways.
 */
#include "TessivaneSensors/wire/StorageDirectoryRequest.h"

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"

namespace TessivaneSensors {

std::string_view rawValue(StorageDirectoryRequest::Action action) {
    switch (action) {
        case StorageDirectoryRequest::Action::start: return "start";
        case StorageDirectoryRequest::Action::poll: return "poll";
        case StorageDirectoryRequest::Action::cancel: return "cancel";
    }
    return "";
}

template <>
std::optional<StorageDirectoryRequest::Action> fromRaw<StorageDirectoryRequest::Action>(std::string_view raw) {
    using A = StorageDirectoryRequest::Action;
    // Matches by comparing each action's own raw text, so the two mappings cannot disagree.
    for (A a : {A::start, A::poll, A::cancel})
        if (rawValue(a) == raw) return a;
    return std::nullopt;
}

bool StorageDirectoryRequest::validPath(std::string_view path, bool allowEmpty) {
    if (path.empty()) return allowEmpty;
    if (path.size() > 4096) return false;
    if (path.find('\0') != std::string_view::npos) return false;
    if (path.front() == '/') return false;
    std::size_t start = 0;
    while (true) {
        // Splits on every "/": "a/b/c" gives the parts a, b and c, while "a//b" yields an empty
        // middle part and "a/" an empty last part, and both are refused below.
        std::size_t end = path.find('/', start);
        const bool last = end == std::string_view::npos;
        if (last) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.size() > 255) return false;
        if (last) return true;
        start = end + 1;
    }
}

bool StorageDirectoryRequest::isValid() const { return version == 1 && validPath(relativePath, true); }

std::optional<std::string> StorageDirectoryRequest::encode(const StorageDirectoryRequest& request) {
    if (!request.isValid()) return std::nullopt;
    std::string bytes;
    try {
        bytes = Json::encode(request.toJson());
    } catch (const JsonEncodeError&) {
        return std::nullopt;  // a path that is not UTF-8 has no JSON form
    }
    // The size is tested after encoding, so a request whose JSON exceeds `maximumBytes` is
    // refused, not truncated.
    if (bytes.size() > maximumBytes) return std::nullopt;
    return bytes;
}

std::optional<StorageDirectoryRequest> StorageDirectoryRequest::decode(std::string_view bytes) {
    // Parsing under the same `maximumBytes` that `encode` enforces means every body `encode`
    // produces stays within the limit here.
    const std::optional<nlohmann::json> json = Json::parse(bytes, maximumBytes);
    if (!json) return std::nullopt;
    try {
        StorageDirectoryRequest request = fromJson(*json);
        // `fromJson` does not validate, so the version and path are checked here; a well-formed
        // body with version 2 is still refused.
        if (!request.isValid()) return std::nullopt;
        return request;
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

nlohmann::json StorageDirectoryRequest::toJson() const {
    return {{"version", version},
            {"action", std::string(rawValue(action))},
            {"jobID", jobID.uuidString()},
            {"relativePath", relativePath},
            {"recursive", recursive}};
}

StorageDirectoryRequest StorageDirectoryRequest::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "storage request");
    StorageDirectoryRequest request;
    request.version = r.integer<std::int64_t>("version");
    request.action = r.enumeration<Action>("action", fromRaw<Action>);
    const std::optional<UUID> jobID = UUID::parse(r.string("jobID"));
    // A `jobID` string that is not a UUID throws the same `JsonDecodeError` as a missing key,
    // which `decode` turns into absent.
    if (!jobID) throw JsonDecodeError("jobID is not a UUID");
    request.jobID = *jobID;
    request.relativePath = r.string("relativePath");
    request.recursive = r.boolean("recursive");
    return request;
}

}  // namespace TessivaneSensors
