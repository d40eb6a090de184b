/*
 * Defines the wire vocabulary of one sensor reading: the unit texts, each unit's physical range,
 * the key whitelist that fixes which unit a key may carry, and the JSON form. Receivers use
 * unitFor and range to validate readings that fromJson decoded. fromJson itself checks only types
 * and unit names.
 */
#include "TessivaneSensors/wire/SensorReading.h"

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/platform/Ascii.h"

namespace TessivaneSensors {
namespace {

bool isPrintableAscii(std::string_view text) {
    for (unsigned char c : text)
        if (c < 32 || c > 126) return false;
    return true;
}

}  // namespace

std::string_view rawValue(SensorReading::Unit unit) {
    switch (unit) {
        case SensorReading::Unit::celsius: return "celsius";
        case SensorReading::Unit::rpm: return "rpm";
        case SensorReading::Unit::volts: return "volts";
        case SensorReading::Unit::amperes: return "amperes";
        case SensorReading::Unit::watts: return "watts";
        case SensorReading::Unit::megahertz: return "megahertz";
        case SensorReading::Unit::fraction: return "fraction";
    }
    return "";
}

template <>
std::optional<SensorReading::Unit> fromRaw<SensorReading::Unit>(std::string_view raw) {
    // Looks the text up through rawValue, so both directions share one spelling; an unknown text
    // gives absent.
    for (SensorReading::Unit unit : SensorReading::allUnits)
        if (rawValue(unit) == raw) return unit;
    return std::nullopt;
}

SensorReading::Range SensorReading::range(Unit unit) {
    switch (unit) {
        case Unit::celsius: return {-40, 150};
        case Unit::rpm: return {0, 20000};
        case Unit::volts: return {-300, 300};
        case Unit::amperes: return {-1000, 1000};
        case Unit::watts: return {-10000, 10000};
        // Zero lies outside the megahertz range, so a frequency value of 0 is refused.
        case Unit::megahertz: return {1, 20000};
        case Unit::fraction: return {0, 1};
    }
    return {0, 0};
}

std::optional<SensorReading::Unit> SensorReading::unitFor(std::string_view key) {
    if (key == "cpu.performance" || key == "cpu.efficiency") return Unit::fraction;
    // A "frequency:" key that fails these tests is longer than four bytes, so nothing below takes it.
    if (key.starts_with("frequency:") && key.size() >= 11 && key.size() <= 96 && isPrintableAscii(key))
        return Unit::megahertz;
    // A short key must be four printable bytes, space included (32 to 126), and its first byte
    // picks the unit, e.g. "TC0P" is celsius.
    if (key.size() != 4 || !isPrintableAscii(key)) return std::nullopt;
    switch (key[0]) {
        case 'T': return Unit::celsius;
        case 'V': return Unit::volts;
        case 'I': return Unit::amperes;
        case 'P': return Unit::watts;
        case 'F':
            // A fan key is F, one hex digit, then "Ac": "F0Ac" and "F3Ac" are rpm, while "F0ac" is
            // refused.
            if (Ascii::isHexDigit(key[1]) && key[2] == 'A' && key[3] == 'c') return Unit::rpm;
            return std::nullopt;
        default: return std::nullopt;
    }
}

nlohmann::json SensorReading::toJson() const {
    nlohmann::json out = {{"key", key}, {"unit", std::string(rawValue(unit))}};
    // Absent optionals are left out rather than written as null.
    if (value) out["value"] = *value;
    if (maximum) out["maximum"] = *maximum;
    return out;
}

SensorReading SensorReading::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "reading");
    return SensorReading(r.string("key"), r.enumeration<Unit>("unit", fromRaw<Unit>), r.optionalNumber("value"),
                         r.optionalNumber("maximum"));
}

}  // namespace TessivaneSensors
