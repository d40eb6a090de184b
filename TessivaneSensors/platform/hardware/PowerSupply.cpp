/*
 * Reads the power-supply class folder under the sysfs root and turns each supply into battery,
 * accessory-source or HID battery properties. `supplies` lists and sorts the supply folders afresh
 * on every call. `batteries`, `accessoryPowerSources` and `hidBatteryServices` each walk that list
 * and split it by the `type` and `scope` attributes and the "hid-" name prefix, reading every
 * attribute through `attribute`, which trims and sanitizes it. Attribute texts become typed values
 * through `property`, and capacities are converted to whole mAh by the static helpers; nothing is
 * kept between calls but the sysfs root.
 */
#include "TessivaneSensors/platform/hardware/PowerSupply.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/Ascii.h"
#include "TessivaneSensors/platform/hardware/SysfsText.h"

namespace TessivaneSensors {

namespace {

/// More supplies than any machine carries; listing stops there.
constexpr std::size_t maximumSupplies = 4096;

// Accepts an optional leading minus, at least one digit, then optionally a dot and at least one
// digit: "7" and "-12.5" pass, while "", "-", "1.", ".5", "+3" and "1e3" fail; in "1.2.3" the
// second dot lands in the fraction and fails the digit test.
bool isDecimalNumber(std::string_view text) {
    if (!text.empty() && text.front() == '-') text.remove_prefix(1);
    std::size_t dot = text.find('.');
    std::string_view whole = text.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    auto digits = [](std::string_view part) {
        return std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || !digits(whole)) return false;
    return dot == std::string_view::npos || (!fraction.empty() && digits(fraction));
}

// Folds the salt, one zero byte and the name into the hash, byte by byte, with xor then multiply
// from a fixed start; the zero separator keeps salt "ab" with name "c" apart from salt "a" with
// name "bc". The result depends only on the two texts, so a supply keeps its identifier across
// calls, and distinct salts keep power-source and HID-service identifiers apart.
std::uint64_t stableIdentifier(std::string_view salt, std::string_view name) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (std::string_view part : {salt, std::string_view("\0", 1), name}) {
        for (unsigned char byte : part) {
            hash ^= byte;
            hash *= 0x100000001b3ULL;
        }
    }
    // Zero is mapped to 1 so the identifier is never zero.
    return hash == 0 ? 1 : hash;
}

// A missing `present` attribute counts as present; any text other than "1" or "0" is passed on
// through `property` rather than read as a Boolean.
PowerProperty presence(const std::optional<std::string>& text) {
    if (!text) return PowerProperty::boolean(true);
    std::string_view value = SysfsText::trim(*text);
    if (value == "1") return PowerProperty::boolean(true);
    if (value == "0") return PowerProperty::boolean(false);
    return PowerSupply::property(value);
}

}  // namespace

// Trimming first means "  42\n" becomes the number "42", not text.
PowerProperty PowerSupply::property(std::string_view text) {
    text = SysfsText::trim(text);
    if (isDecimalNumber(text)) return PowerProperty::number(std::string(text));
    return PowerProperty::string(std::string(text));
}

// Only the first line starting with "HID_ID=" is looked at; the bus is the text between that
// prefix and the first colon, so "HID_ID=0003:0000AAAA:0000BBBB" gives bus "0003" and hence "USB".
std::optional<std::string> PowerSupply::transportFromUevent(std::string_view uevent) {
    while (!uevent.empty()) {
        std::size_t end = uevent.find('\n');
        std::string_view line = uevent.substr(0, end);
        uevent = end == std::string_view::npos ? std::string_view() : uevent.substr(end + 1);
        if (line.rfind("HID_ID=", 0) != 0) continue;
        // The prefix holds no colon, so any colon found lies at or after position 7; without a
        // colon the rest of the line is the bus.
        std::string_view bus = line.substr(7, line.find(':') == std::string_view::npos ? std::string_view::npos
                                                                                         : line.find(':') - 7);
        // A bus that is not exactly four hex digits ends the scan with nothing, even if a later
        // line would match.
        if (bus.size() != 4 || !std::all_of(bus.begin(), bus.end(), Ascii::isHexDigit))
            return std::nullopt;
        unsigned number = static_cast<unsigned>(std::stoul(std::string(bus), nullptr, 16));
        if (number == 0x05) return "Bluetooth";
        if (number == 0x03) return "USB";
        // Other buses keep their four-digit text, for example "Bus 0018".
        return "Bus " + std::string(bus);
    }
    return std::nullopt;
}

// For 1234567 µAh: 1234567 / 1000 is 1234 and the remainder 567 is at least 500, giving 1235 mAh.
std::optional<PowerProperty> PowerSupply::milliampHoursFromCharge(std::string_view microampHours) {
    microampHours = SysfsText::trim(microampHours);
    std::optional<std::int64_t> value = SysfsText::parseInteger(microampHours);
    // A reading that is no integer or is negative is passed on as its own property instead of
    // being dropped.
    if (!value || *value < 0) return property(microampHours);
    // Rounded half up without adding first, so that the largest figures cannot overflow.
    return PowerProperty::number(std::to_string(*value / 1000 + (*value % 1000 >= 500 ? 1 : 0)));
}

std::optional<PowerProperty> PowerSupply::milliampHoursFromEnergy(std::string_view microwattHours,
                                                                  std::string_view microvolts) {
    microwattHours = SysfsText::trim(microwattHours);
    std::optional<std::int64_t> energy = SysfsText::parseInteger(microwattHours);
    std::optional<std::int64_t> voltage = SysfsText::parseInteger(SysfsText::trim(microvolts));
    // Voltage is checked first: without a positive voltage there is nothing to divide by, so even
    // the raw energy text is not returned.
    if (!voltage || *voltage <= 0) return std::nullopt;
    if (!energy || *energy < 0) return property(microwattHours);
    // µWh / µV is Ah; a thousand times that is mAh. Computed exactly in 128 bits and rounded half
    // up: (2 · 1000 · E + V) / (2 · V). A result beyond 64 bits is no capacity at all.
    using Wide = unsigned __int128;
    // Both values were checked non-negative, so the casts keep them. For E = 50000000 µWh at V =
    // 11400000 µV: (100000000000 + 11400000) / 22800000 is 4386.46…, truncated to 4386 mAh.
    const Wide numerator = Wide(static_cast<std::uint64_t>(*energy)) * 2000u + static_cast<std::uint64_t>(*voltage);
    const Wide milliampHours = numerator / (Wide(static_cast<std::uint64_t>(*voltage)) * 2u);
    if (milliampHours > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return PowerProperty::number(std::to_string(static_cast<std::uint64_t>(milliampHours)));
}

std::optional<std::string> PowerSupply::conversionVoltage(const std::optional<std::string>& minimumDesign,
                                                          const std::optional<std::string>& now,
                                                          const std::optional<std::string>& maximumDesign) {
    // As the usual battery tools do: the minimum design voltage is the one the capacity figures are
    // rated at; without it the present voltage is nearer the truth than the maximum (a full cell).
    // A reading of 1 V or less is a driver that fills the attribute with nothing useful.
    for (const std::optional<std::string>* text : {&minimumDesign, &now, &maximumDesign}) {
        if (!*text) continue;
        // The first candidate that parses as a whole number above 1000000 µV wins; an absent,
        // unparsable or low value moves on to the next. The trimmed original text is returned, not
        // a re-formatted number.
        std::optional<std::int64_t> microvolts = SysfsText::parseInteger(SysfsText::trim(**text));
        if (microvolts && *microvolts > 1000000) return std::string(SysfsText::trim(**text));
    }
    return std::nullopt;
}

// Sorting by name gives every caller the same order whatever order the directory yields.
std::optional<std::vector<PowerSupply::Supply>> PowerSupply::supplies() const {
    const std::filesystem::path folder = sysRoot_ / "class/power_supply";
    std::vector<Supply> found;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) {
        // No supply class at all is a machine without supplies, not a failure.
        if (error == std::errc::no_such_file_or_directory) return found;
        // Any other listing failure, such as a permission error, makes the whole list absent.
        return std::nullopt;
    }
    for (std::filesystem::directory_iterator end; it != end; it.increment(error)) {
        // An error while advancing discards the partial list instead of returning it.
        if (error) return std::nullopt;
        // The cap is checked before each push, so at most `maximumSupplies` entries are kept.
        if (found.size() == maximumSupplies) break;
        found.push_back({it->path().filename().string(), it->path()});
    }
    std::sort(found.begin(), found.end(), [](const Supply& a, const Supply& b) { return a.name < b.name; });
    return found;
}

// Absent when the file cannot be read; the text is trimmed, so callers can compare it with exact
// words such as "Battery" and "Device".
std::optional<std::string> PowerSupply::attribute(const Supply& supply, std::string_view name) const {
    std::optional<std::string> text = SysfsText::read(supply.folder / name);
    if (!text) return std::nullopt;
    // Device names come from the devices themselves: make them well-formed UTF-8 here.
    return Unicode::sanitizeUtf8(SysfsText::trim(*text));
}

std::optional<std::string> PowerSupply::transport(const Supply& supply) const {
    // The HID device is the supply's parent, or an ancestor a few levels up.
    std::error_code error;
    // Resolving the `device` link lets `parent_path` climb the real device tree rather than the
    // supply's own folder.
    std::filesystem::path device = std::filesystem::weakly_canonical(supply.folder / "device", error);
    if (error) return std::nullopt;
    // At most eight levels are tried, stopping at the root; the first ancestor whose uevent yields
    // a transport wins, and an unreadable uevent or one without a usable "HID_ID" just moves up.
    for (int level = 0; level < 8 && !device.empty() && device != device.root_path(); ++level) {
        if (std::optional<std::string> uevent = SysfsText::read(device / "uevent", 16384)) {
            if (std::optional<std::string> transport = transportFromUevent(*uevent)) return transport;
        }
        device = device.parent_path();
    }
    return std::nullopt;
}

std::optional<std::vector<BatteryService>> PowerSupply::batteries() const {
    std::optional<std::vector<Supply>> all = supplies();
    if (!all) return std::nullopt;
    std::vector<BatteryService> batteries;
    for (const Supply& supply : *all) {
        // Comparing an absent optional with a text is false for == and true for !=, so a supply
        // without `type` is skipped and one without `scope` is kept as built-in.
        if (attribute(supply, "type") != "Battery" || attribute(supply, "scope") == "Device") continue;
        BatteryService battery;
        battery.properties.emplace("BatteryInstalled", presence(attribute(supply, "present")));

        // Energy figures need a conversion voltage; without one both energy keys are left out.
        std::optional<std::string> voltage =
            conversionVoltage(attribute(supply, "voltage_min_design"), attribute(supply, "voltage_now"),
                              attribute(supply, "voltage_max_design"));
        if (voltage) {
            if (std::optional<std::string> energy = attribute(supply, "energy_full_design"))
                if (auto value = milliampHoursFromEnergy(*energy, *voltage))
                    battery.properties.emplace("DesignCapacity", *value);
            if (std::optional<std::string> energy = attribute(supply, "energy_full"))
                if (auto value = milliampHoursFromEnergy(*energy, *voltage))
                    battery.properties.emplace("NominalChargeCapacity", *value);
        }

        PowerProperties data;
        // Charge figures fill a separate dictionary, so a supply with both kinds reports both
        // sets; the dictionary is attached only when at least one key made it in.
        if (std::optional<std::string> charge = attribute(supply, "charge_full_design"))
            if (auto value = milliampHoursFromCharge(*charge)) data.emplace("DesignCapacity", *value);
        if (std::optional<std::string> charge = attribute(supply, "charge_full"))
            if (auto value = milliampHoursFromCharge(*charge)) data.emplace("NominalChargeCapacity", *value);
        if (!data.empty()) battery.batteryData = std::move(data);
        batteries.push_back(std::move(battery));
    }
    return batteries;
}

std::optional<std::vector<PowerProperties>> PowerSupply::accessoryPowerSources() const {
    std::optional<std::vector<Supply>> all = supplies();
    if (!all) return std::nullopt;
    std::vector<PowerProperties> sources;
    for (const Supply& supply : *all) {
        // An absent scope is not "Device" and is skipped, as are supplies named by the HID layer,
        // which `hidBatteryServices` takes instead.
        if (attribute(supply, "scope") != "Device" || supply.name.rfind("hid-", 0) == 0) continue;
        PowerProperties description;
        description.emplace("Is Present", presence(attribute(supply, "present")));
        std::optional<std::string> model = attribute(supply, "model_name");
        // An empty or missing model name falls back to the supply's folder name.
        description.emplace("Name", PowerProperty::string(model && !model->empty() ? *model : supply.name));
        description.emplace("Power Source ID",
                            PowerProperty::number(std::to_string(stableIdentifier("power-source", supply.name))));
        if (std::optional<std::string> transport = this->transport(supply))
            description.emplace("Transport Type", PowerProperty::string(*transport));

        // A `capacity` percentage is paired with a fixed maximum of "100"; otherwise the charge
        // pair is tried, then the energy pair, and a pair counts only when both halves read, so
        // `charge_now` without `charge_full` is dropped and the energy pair tried.
        std::optional<std::string> current = attribute(supply, "capacity");
        std::optional<std::string> maximum = current ? std::optional<std::string>("100") : std::nullopt;
        for (auto [now, full] : {std::pair{"charge_now", "charge_full"}, std::pair{"energy_now", "energy_full"}}) {
            if (current) break;
            current = attribute(supply, now);
            maximum = attribute(supply, full);
            if (!current || !maximum) current = maximum = std::nullopt;
        }
        if (current && maximum) {
            description.emplace("Current Capacity", property(*current));
            description.emplace("Max Capacity", property(*maximum));
        }
        sources.push_back(std::move(description));
    }
    return sources;
}

std::optional<HidServiceWalk> PowerSupply::hidBatteryServices() const {
    std::optional<std::vector<Supply>> all = supplies();
    if (!all) return std::nullopt;
    HidServiceWalk walk;
    for (const Supply& supply : *all) {
        // The exact complement of the accessory filter among device-scoped supplies: only names
        // beginning with "hid-".
        if (attribute(supply, "scope") != "Device" || supply.name.rfind("hid-", 0) != 0) continue;
        HidBatteryService service;
        service.registryEntryID = stableIdentifier("hid-service", supply.name);
        if (std::optional<std::string> capacity = attribute(supply, "capacity"))
            service.properties.emplace("BatteryPercent", property(*capacity));
        if (std::optional<std::string> transport = this->transport(supply))
            service.properties.emplace("Transport", PowerProperty::string(*transport));
        if (std::optional<std::string> model = attribute(supply, "model_name"))
            service.properties.emplace("Product", PowerProperty::string(*model));
        walk.services.push_back(std::move(service));
    }
    // The folder may have changed since it was listed: a supply that went away means the walk
    // saw a registry in motion.
    for (const Supply& supply : *all) {
        std::error_code error;
        // The existence check with an error code reports false on failure, so an unreadable folder
        // also marks the walk invalid; the services gathered are still returned.
        if (!std::filesystem::exists(supply.folder, error)) walk.valid = false;
    }
    return walk;
}

}  // namespace TessivaneSensors
