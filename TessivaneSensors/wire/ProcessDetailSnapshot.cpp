/*
 * Validates, decodes and encodes the reply that lists process readings. The receiver must supply
 * the request list it sent. decode parses within maximumBytes and builds the snapshot with
 * fromJson. isValid then checks the version, freshness and that the readings answer those requests
 * one to one, in any order. Any decoding error or failed check gives absent.
 */
#include "TessivaneSensors/wire/ProcessDetailSnapshot.h"

#include <cmath>
#include <unordered_set>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"

namespace TessivaneSensors {

bool ProcessDetailSnapshot::isValid(double now, const std::vector<ProcessDetailRequest>& requests) const {
    if (version != 1) return false;
    // With uptime 5.0, now 6.5 passes, but at now 7.5 the age of 2.5 fails.
    if (!std::isfinite(uptime) || uptime < 0 || !std::isfinite(now) || uptime > now || now - uptime > 2.0)
        return false;
    // The expected list is validated first, so its requests are known to be distinct for the set
    // comparison below.
    if (!ProcessDetailRequest::isValidList(requests)) return false;
    // The count test pairs with the set test. Equal counts plus equal sets mean each request has
    // exactly one reading.
    if (readings.size() != requests.size()) return false;
    // The requests are distinct, so the sets are equal exactly when every request is answered
    // once: two readings for one request leave another unanswered and the answered set smaller.
    const std::unordered_set<ProcessDetailRequest> asked(requests.begin(), requests.end());
    std::unordered_set<ProcessDetailRequest> answered;
    for (const ProcessDetailReading& reading : readings) answered.insert(reading.request);
    if (answered != asked) return false;
    // Reading validity is checked last, after the matching.
    for (const ProcessDetailReading& reading : readings)
        if (!reading.isValid()) return false;
    return true;
}

std::optional<ProcessDetailSnapshot> ProcessDetailSnapshot::decode(std::string_view bytes, double now,
                                                                   const std::vector<ProcessDetailRequest>& requests) {
    const std::optional<nlohmann::json> json = Json::parse(bytes, maximumBytes);
    if (!json) return std::nullopt;
    try {
        ProcessDetailSnapshot snapshot = fromJson(*json);
        if (!snapshot.isValid(now, requests)) return std::nullopt;
        return snapshot;
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

nlohmann::json ProcessDetailSnapshot::toJson() const {
    nlohmann::json list = nlohmann::json::array();
    for (const ProcessDetailReading& reading : readings) list.push_back(reading.toJson());
    // Unlike the accessory snapshot, this one has no incomplete flag.
    return {{"version", version}, {"uptime", uptime}, {"readings", std::move(list)}};
}

ProcessDetailSnapshot ProcessDetailSnapshot::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "process snapshot");
    ProcessDetailSnapshot s;
    s.version = r.integer<std::int64_t>("version");
    s.uptime = r.number("uptime");
    // SIZE_MAX sets no limit on the count here; isValid ties the count to the number of requests.
    s.readings = Json::array<ProcessDetailReading>(r.array("readings"), SIZE_MAX, &ProcessDetailReading::fromJson,
                                                   "readings");
    return s;
}

std::string ProcessDetailSnapshot::encode() const { return Json::encode(toJson()); }

}  // namespace TessivaneSensors
