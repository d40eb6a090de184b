/*
 * Converts one accessory battery reading to and from JSON and checks it. The transport enum maps
 * to fixed strings in both directions, and id() derives the reading's key. isValid and
 * validSelectionID accept only the identifier forms that id() can give a valid reading. fromJson
 * only decodes, so callers run isValid afterwards.
 */
#include "TessivaneSensors/wire/AccessoryBatteryReading.h"

#include <charconv>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/Unicode.h"

namespace TessivaneSensors {

// Maps each transport to its wire string; fromRaw below searches these same strings, so changing
// one here changes both directions.
std::string_view rawValue(AccessoryBatteryReading::Transport transport) {
    switch (transport) {
        case AccessoryBatteryReading::Transport::bluetooth: return "Bluetooth";
        case AccessoryBatteryReading::Transport::bluetoothLowEnergy: return "BluetoothLowEnergy";
        case AccessoryBatteryReading::Transport::usb: return "USB";
    }
    // Reached only for a value outside the three enumerators, such as one cast from an integer.
    return "";
}

template <>
std::optional<AccessoryBatteryReading::Transport> fromRaw<AccessoryBatteryReading::Transport>(std::string_view raw) {
    using T = AccessoryBatteryReading::Transport;
    // Linear search over the three enumerators with exact comparison, so a case difference fails:
    // "usb" gives absent.
    for (T t : {T::bluetooth, T::bluetoothLowEnergy, T::usb})
        if (rawValue(t) == raw) return t;
    return std::nullopt;
}

std::string AccessoryBatteryReading::id() const {
    // A present sourceID wins even when it is empty; for a valid reading it is
    // "power:<registryID>", so valid readings give either a power: or a registry: id.
    if (sourceID) return *sourceID;
    return "registry:" + std::to_string(registryID);
}

bool AccessoryBatteryReading::isValid() const {
    if (registryID == 0) return false;
    // The blank check runs before the length limit; name.size() counts bytes, so 128 bytes may be
    // fewer than 128 characters.
    if (Unicode::trimmingWhitespaceAndNewlines(name).empty()) return false;
    if (name.size() > 128) return false;
    if (Unicode::containsControlCharacters(name)) return false;
    if (percent && (*percent < 0 || *percent > 100)) return false;
    // For registryID 42, only "power:42" passes.
    if (sourceID && *sourceID != "power:" + std::to_string(registryID)) return false;
    return true;
}

bool AccessoryBatteryReading::validSelectionID(std::string_view selection) {
    if (selection == "thisMac") return true;
    // Splits at the first colon: "registry:7" gives kind "registry" and number "7".
    const std::size_t colon = selection.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view kind = selection.substr(0, colon);
    const std::string_view number = selection.substr(colon + 1);
    if (number.find(':') != std::string_view::npos) return false;  // exactly two parts
    if (kind != "power" && kind != "registry") return false;
    std::uint64_t value = 0;
    // For an unsigned target, from_chars accepts only digits, so a leading sign or space fails,
    // and a value beyond 64 bits gives an error.
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size() || value == 0) return false;
    // The round trip catches leading zeros: "007" parses to 7, but "7" differs from "007", so it
    // is rejected.
    return std::to_string(value) == number;  // canonical: no sign, no leading zeros
}

nlohmann::json AccessoryBatteryReading::toJson() const {
    // percent and sourceID are written only when present, so absent fields are left out rather
    // than written as null.
    nlohmann::json out = {{"registryID", registryID}, {"name", name}, {"transport", std::string(rawValue(transport))}};
    if (percent) out["percent"] = *percent;
    if (sourceID) out["sourceID"] = *sourceID;
    return out;
}

AccessoryBatteryReading AccessoryBatteryReading::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "accessory battery reading");
    AccessoryBatteryReading reading;
    reading.registryID = r.integer<std::uint64_t>("registryID");
    reading.name = r.string("name");
    reading.transport = r.enumeration<Transport>("transport", fromRaw<Transport>);
    // Any int64 is accepted here; the 0...100 range is enforced only by isValid.
    reading.percent = r.optionalInteger<std::int64_t>("percent");
    reading.sourceID = r.optionalString("sourceID");
    return reading;
}

}  // namespace TessivaneSensors
