/*
 * Identifies one process instance by pid and start time and handles lists of such requests.
 * isValidList is the shared rule: 1 to maximumRequests valid entries with no duplicates. The
 * duplicate test uses an unordered_set through the std::hash specialization, which calls
 * hashValue. encode and decode both apply that rule, and decode also limits the body size before
 * parsing.
 */
#include "TessivaneSensors/wire/ProcessDetailRequest.h"

#include <unordered_set>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"

namespace TessivaneSensors {

std::string ProcessDetailRequest::id() const {
    // pid 501 started at second 1000 and microsecond 250 gives "501:1000:250".
    return std::to_string(pid) + ":" + std::to_string(startSeconds) + ":" + std::to_string(startMicroseconds);
}

// Microseconds must be in 0...999999; the field is unsigned, so only the upper bound needs a test.
bool ProcessDetailRequest::isValid() const { return pid > 0 && startSeconds > 0 && startMicroseconds < 1000000; }

std::size_t ProcessDetailRequest::hashValue() const noexcept {
    std::size_t seed = 0;
    // Each field's hash is mixed into the running seed with shifts, so the result depends on the
    // order of the fields.
    auto combine = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    combine(std::hash<std::int32_t>{}(pid));
    combine(std::hash<std::uint64_t>{}(startSeconds));
    combine(std::hash<std::uint64_t>{}(startMicroseconds));
    return seed;
}

bool ProcessDetailRequest::isValidList(const std::vector<ProcessDetailRequest>& requests) {
    // An empty list is invalid, and so is one of 9 or more.
    if (requests.empty() || requests.size() > maximumRequests) return false;
    std::unordered_set<ProcessDetailRequest> seen;
    for (const ProcessDetailRequest& request : requests) {
        if (!request.isValid()) return false;
        // After hashing, the set compares with operator==, so two entries are duplicates only when
        // all three fields match.
        if (!seen.insert(request).second) return false;
    }
    return true;
}

std::optional<std::string> ProcessDetailRequest::encode(const std::vector<ProcessDetailRequest>& requests) {
    if (!isValidList(requests)) return std::nullopt;
    nlohmann::json list = nlohmann::json::array();
    for (const ProcessDetailRequest& request : requests) list.push_back(request.toJson());
    std::string bytes = Json::encode(list);  // integers only: cannot fail
    // The size is tested after encoding, since only the encoded text gives the length.
    if (bytes.size() > maximumBytes) return std::nullopt;
    return bytes;
}

std::optional<std::vector<ProcessDetailRequest>> ProcessDetailRequest::decode(std::string_view bytes) {
    const std::optional<nlohmann::json> json = Json::parse(bytes, maximumBytes);
    if (!json) return std::nullopt;
    try {
        std::vector<ProcessDetailRequest> requests =
            Json::array<ProcessDetailRequest>(*json, maximumRequests, &ProcessDetailRequest::fromJson, "requests");
        if (!isValidList(requests)) return std::nullopt;
        return requests;
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

nlohmann::json ProcessDetailRequest::toJson() const {
    return {{"pid", pid}, {"startSeconds", startSeconds}, {"startMicroseconds", startMicroseconds}};
}

ProcessDetailRequest ProcessDetailRequest::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "process request");
    // A zero or negative pid decodes here and is rejected only by isValid.
    return {r.integer<std::int32_t>("pid"), r.integer<std::uint64_t>("startSeconds"),
            r.integer<std::uint64_t>("startMicroseconds")};
}

}  // namespace TessivaneSensors
