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

std::string ProcessInventorySnapshot::encode(bool escapeSlashes) const {
    // Written member by member, byte for byte what the encoder makes of `toJson()`: members in
    // the byte order of their names, an absent optional as no member, numbers and texts through
    // the encoder's own writers (which refuse a non-finite number and text that is not UTF-8).
    // Every inventory is encoded to be measured and again to be sent, and a client prints it:
    // a DOM of hundreds of readings costs several times the text.
    std::string out;
    out.reserve(80 + readings.size() * 200);
    out += "{\"incomplete\":";
    out += incomplete ? "true" : "false";
    out += ",\"readings\":[";
    bool first = true;
    for (const ProcessInventoryReading& reading : readings) {
        out += first ? "{" : ",{";
        first = false;
        if (reading.iconBundlePath) {
            out += "\"iconBundlePath\":";
            Json::appendString(out, *reading.iconBundlePath, escapeSlashes);
            out += ',';
        }
        out += "\"name\":";
        Json::appendString(out, reading.name, escapeSlashes);
        if (reading.parentPID) {
            out += ",\"parentPID\":";
            Json::appendInteger(out, static_cast<std::int64_t>(*reading.parentPID));
        }
        if (reading.physicalFootprint) {
            out += ",\"physicalFootprint\":";
            Json::appendInteger(out, *reading.physicalFootprint);
        }
        out += ",\"pid\":";
        Json::appendInteger(out, static_cast<std::int64_t>(reading.pid));
        out += ",\"residentBytes\":";
        Json::appendInteger(out, reading.residentBytes);
        out += ",\"startMicroseconds\":";
        Json::appendInteger(out, reading.startMicroseconds);
        out += ",\"startSeconds\":";
        Json::appendInteger(out, reading.startSeconds);
        out += ",\"systemTicks\":";
        Json::appendInteger(out, reading.systemTicks);
        out += ",\"userTicks\":";
        Json::appendInteger(out, reading.userTicks);
        out += '}';
    }
    out += "],\"uid\":";
    Json::appendInteger(out, static_cast<std::uint64_t>(uid));
    out += ",\"uptime\":";
    Json::appendNumber(out, uptime);
    out += ",\"version\":";
    Json::appendInteger(out, version);
    out += '}';
    return out;
}

}  // namespace TessivaneSensors
