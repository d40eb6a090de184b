/*
 * Validates, decodes and encodes the reply that lists accessory readings. decode parses within
 * maximumBytes, builds the snapshot with fromJson and then applies isValid at the caller's now. It
 * turns every failure, including a thrown JsonDecodeError, into absent. encode goes the other way,
 * through toJson and each reading's toJson.
 */
#include "TessivaneSensors/wire/AccessoryBatterySnapshot.h"

#include <cmath>
#include <unordered_set>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"

namespace TessivaneSensors {

bool AccessoryBatterySnapshot::isValid(double now) const {
    if (version != 1) return false;
    if (!std::isfinite(uptime) || uptime < 0) return false;
    if (!std::isfinite(now)) return false;
    if (uptime > now) return false;
    // uptime above now has already failed, so the age lies in 0...2.0. With now 100.0, uptime 98.5
    // passes and 97.9 fails.
    if (now - uptime > 2.0) return false;
    // The count is checked before the per-reading work, so at most 32 readings reach isValid and
    // the sets.
    if (readings.size() > maximumReadings) return false;
    for (const AccessoryBatteryReading& reading : readings)
        if (!reading.isValid()) return false;
    // Registry identifiers must be distinct on their own. Otherwise "power:5" and "registry:5"
    // would pass as different ids while sharing registryID 5.
    std::unordered_set<std::uint64_t> registryIDs;
    for (const AccessoryBatteryReading& reading : readings)
        if (!registryIDs.insert(reading.registryID).second) return false;
    std::unordered_set<std::string> ids;
    for (const AccessoryBatteryReading& reading : readings)
        if (!ids.insert(reading.id()).second) return false;
    return true;
}

std::optional<AccessoryBatterySnapshot> AccessoryBatterySnapshot::decode(std::string_view bytes, double now) {
    const std::optional<nlohmann::json> json = Json::parse(bytes, maximumBytes);
    if (!json) return std::nullopt;
    try {
        AccessoryBatterySnapshot snapshot = fromJson(*json);
        // Validity is checked only after a full decode, and a failing snapshot is dropped as a
        // whole.
        if (!snapshot.isValid(now)) return std::nullopt;
        return snapshot;
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

nlohmann::json AccessoryBatterySnapshot::toJson() const {
    nlohmann::json list = nlohmann::json::array();
    for (const AccessoryBatteryReading& reading : readings) list.push_back(reading.toJson());
    // incomplete is always written, even when false, and the readings keep their order.
    return {{"version", version}, {"uptime", uptime}, {"incomplete", incomplete}, {"readings", std::move(list)}};
}

AccessoryBatterySnapshot AccessoryBatterySnapshot::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "accessory battery snapshot");
    AccessoryBatterySnapshot s;
    s.version = r.integer<std::int64_t>("version");
    s.uptime = r.number("uptime");
    s.incomplete = r.boolean("incomplete");
    // A 16 KiB reply cannot hold many readings; every one is decoded and the count is a validity rule.
    s.readings = Json::array<AccessoryBatteryReading>(r.array("readings"), SIZE_MAX, &AccessoryBatteryReading::fromJson,
                                                      "readings");
    return s;
}

std::string AccessoryBatterySnapshot::encode() const { return Json::encode(toJson()); }

}  // namespace TessivaneSensors
