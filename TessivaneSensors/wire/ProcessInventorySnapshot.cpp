#include "TessivaneSensors/wire/ProcessInventorySnapshot.h"

#include <unistd.h>

#include <cmath>
#include <unordered_set>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"

namespace TessivaneSensors {

bool ProcessInventorySnapshot::isValid(double now) const {
    if (version != 1) return false;
    if (!std::isfinite(uptime) || uptime < 0 || !std::isfinite(now) || uptime > now || now - uptime > 2.0)
        return false;
    if (uid != static_cast<std::uint32_t>(::geteuid())) return false;
    if (readings.size() > maximumReadings) return false;
    for (const ProcessInventoryReading& reading : readings)
        if (!reading.isValid()) return false;
    std::unordered_set<std::int32_t> pids;
    pids.reserve(readings.size());
    for (const ProcessInventoryReading& reading : readings)
        if (!pids.insert(reading.pid).second) return false;
    return true;
}

std::optional<ProcessInventorySnapshot> ProcessInventorySnapshot::decode(std::string_view bytes, double now) {
    const std::optional<nlohmann::json> json = Json::parse(bytes, maximumBytes);
    if (!json) return std::nullopt;
    try {
        ProcessInventorySnapshot snapshot = fromJson(*json);
        if (!snapshot.isValid(now)) return std::nullopt;
        return snapshot;
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

nlohmann::json ProcessInventorySnapshot::toJson() const {
    nlohmann::json list = nlohmann::json::array();
    for (const ProcessInventoryReading& reading : readings) list.push_back(reading.toJson());
    return {{"version", version}, {"uptime", uptime}, {"uid", uid}, {"incomplete", incomplete}, {"readings", std::move(list)}};
}

ProcessInventorySnapshot ProcessInventorySnapshot::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "inventory snapshot");
    ProcessInventorySnapshot s;
    s.version = r.integer<std::int64_t>("version");
    s.uptime = r.number("uptime");
    s.uid = r.integer<std::uint32_t>("uid");
    s.incomplete = r.boolean("incomplete");
    // More than 512 readings can never be valid: refuse before decoding any of them.
    s.readings = Json::array<ProcessInventoryReading>(r.array("readings"), maximumReadings,
                                                      &ProcessInventoryReading::fromJson, "readings");
    return s;
}

std::string ProcessInventorySnapshot::encode() const { return Json::encode(toJson()); }

}  // namespace TessivaneSensors
