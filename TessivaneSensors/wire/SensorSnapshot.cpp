/*
 * Turns a sensor snapshot into wire text and back, and decides whether a received snapshot may be
 * used. decode parses within the byte limit and builds the struct through fromJson, which checks
 * types and the reading count only. It then applies isValid, which checks the header, freshness
 * and duplicate keys, and tests each reading against the unit whitelist and ranges. encode writes
 * the same text the JSON encoder would make of toJson, but without building a DOM.
 */
#include "TessivaneSensors/wire/SensorSnapshot.h"

#include <cmath>
#include <unordered_set>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/json/Unicode.h"

namespace TessivaneSensors {
namespace {

// A reading passes only when each of these holds: its key is whitelisted for exactly its unit; a
// maximum appears only on an rpm reading and lies in 1 to 20000; version 1 carries only celsius
// and rpm; and a present value is finite and in its unit's range. An absent value is accepted.
bool isValidReading(const SensorReading& reading, std::int64_t version) {
    using Unit = SensorReading::Unit;
    const std::optional<Unit> expected = SensorReading::unitFor(reading.key);
    if (!expected || *expected != reading.unit) return false;
    if (reading.maximum) {
        const double maximum = *reading.maximum;
        if (reading.unit != Unit::rpm || !std::isfinite(maximum) || maximum < 1 ||
            !SensorReading::range(Unit::rpm).contains(maximum))
            return false;
    }
    if (version == 1 && reading.unit != Unit::celsius && reading.unit != Unit::rpm) return false;
    if (reading.value) {
        if (!std::isfinite(*reading.value) || !SensorReading::range(reading.unit).contains(*reading.value))
            return false;
    }
    return true;
}

}  // namespace

bool SensorSnapshot::isValid(double now) const {
    if (version != 1 && version != 2) return false;
    if (registryID == 0) return false;
    if (!std::isfinite(uptime) || uptime < 0) return false;
    // Freshness example: uptime 100.0 with now 101.5 is 1.5 s old and passes. With now 102.1 it is
    // too old, and with now 99.0 it is from the future, so both are refused.
    if (!std::isfinite(now) || now < uptime) return false;
    if (now - uptime > 2.0) return false;
    if (model.empty() || model.size() > 128 || Unicode::containsControlCharacters(model)) return false;
    // The count is tested before the key set is built, so at most 512 keys are ever hashed.
    if (readings.size() > maximumReadings) return false;
    // The set holds views into the readings' own keys, which stay in place while this method runs.
    std::unordered_set<std::string_view> keys;
    keys.reserve(readings.size());
    for (const SensorReading& reading : readings)
        if (!keys.insert(reading.key).second) return false;
    if (batteryCapacity && !batteryCapacity->isValid()) return false;
    for (const SensorReading& reading : readings)
        if (!isValidReading(reading, version)) return false;
    return true;
}

std::optional<SensorSnapshot> SensorSnapshot::decode(std::string_view bytes, double now) {
    // Over-long or malformed input gives absent before any decoding starts.
    const std::optional<nlohmann::json> json = Json::parse(bytes, maximumBytes);
    if (!json) return std::nullopt;
    try {
        SensorSnapshot snapshot = fromJson(*json);
        if (!snapshot.isValid(now)) return std::nullopt;
        return snapshot;
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

nlohmann::json SensorSnapshot::toJson() const {
    nlohmann::json list = nlohmann::json::array();
    for (const SensorReading& reading : readings) list.push_back(reading.toJson());
    nlohmann::json out = {{"version", version},   {"uptime", uptime},         {"registryID", registryID},
                          {"model", model},       {"readings", std::move(list)}};
    if (batteryCapacity) out["batteryCapacity"] = batteryCapacity->toJson();
    return out;
}

SensorSnapshot SensorSnapshot::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "snapshot");
    SensorSnapshot s;
    s.version = r.integer<std::int64_t>("version");
    s.uptime = r.number("uptime");
    s.registryID = r.integer<std::uint64_t>("registryID");
    s.model = r.string("model");
    // The count is checked before any reading is decoded, so a hostile reply costs little.
    const nlohmann::json& list = r.array("readings");
    if (list.size() > maximumReadings) throw JsonDecodeError("too many readings");
    s.readings.reserve(list.size());
    for (const nlohmann::json& item : list) s.readings.push_back(SensorReading::fromJson(item));
    if (const nlohmann::json* battery = r.optional("batteryCapacity")) s.batteryCapacity = BatteryCapacity::fromJson(*battery);
    return s;
}

std::string SensorSnapshot::encode(bool escapeSlashes) const {
    // Written member by member, byte for byte what the encoder makes of `toJson()`: members in
    // the byte order of their names, an absent optional as no member, numbers and texts through
    // the encoder's own writers (which refuse a non-finite number and text that is not UTF-8).
    // Every sensor request is answered with this text, and a DOM of a few hundred readings
    // costs far more than the text itself.
    std::string out;
    // This is only a capacity guess; longer output simply grows the string.
    out.reserve(96 + model.size() + readings.size() * 56);
    out += '{';
    // Names come in byte order, so batteryCapacity leads and ends with a comma, because model
    // always follows it.
    if (batteryCapacity) {
        out += "\"batteryCapacity\":{\"designMilliampHours\":";
        Json::appendInteger(out, batteryCapacity->designMilliampHours);
        out += ",\"fullChargeMilliampHours\":";
        Json::appendInteger(out, batteryCapacity->fullChargeMilliampHours);
        out += "},";
    }
    out += "\"model\":";
    Json::appendString(out, model, escapeSlashes);
    out += ",\"readings\":[";
    bool first = true;
    for (const SensorReading& reading : readings) {
        // Commas go only between readings, so an empty list encodes as [].
        if (!first) out += ',';
        first = false;
        out += "{\"key\":";
        Json::appendString(out, reading.key, escapeSlashes);
        if (reading.maximum) {
            out += ",\"maximum\":";
            Json::appendNumber(out, *reading.maximum);
        }
        out += ",\"unit\":";
        Json::appendString(out, rawValue(reading.unit), escapeSlashes);
        if (reading.value) {
            out += ",\"value\":";
            Json::appendNumber(out, *reading.value);
        }
        out += '}';
    }
    // "readings" sorts before "registryID" because 'a' precedes 'g'.
    out += "],\"registryID\":";
    Json::appendInteger(out, registryID);
    out += ",\"uptime\":";
    Json::appendNumber(out, uptime);
    out += ",\"version\":";
    Json::appendInteger(out, version);
    out += '}';
    return out;
}

}  // namespace TessivaneSensors
