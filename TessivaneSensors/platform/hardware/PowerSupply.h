#pragma once

// Batteries and accessory power sources of the machine, from `sysRoot`/class/power_supply, in
// the shape of the platform's power-source and registry properties: values typed as Boolean,
// number (kept as its decimal text, so callers decide what counts as a whole number) or text.
//
// - Built-in batteries: supplies of type "Battery" whose scope is not "Device". Properties
//   "BatteryInstalled" (from `present`; a battery without that attribute is installed),
//   "DesignCapacity" and "NominalChargeCapacity" in mAh from the energy figures
//   (`energy_full_design`, `energy_full`, divided by the voltage `conversionVoltage` picks), and a
//   "BatteryData" dictionary with the same two keys from the charge figures
//   (`charge_full_design`, `charge_full`). Both are rounded to whole mAh.
// - Accessory power sources: supplies of scope "Device" that a device driver reports itself
//   (names not beginning with "hid-"). Description keys "Is Present", "Name" (the model name),
//   "Power Source ID" (a stable non-zero number derived from the supply's name), "Transport Type",
//   "Current Capacity" and "Max Capacity" (`capacity` over 100, else the charge or energy pair).
// - HID battery services: supplies of scope "Device" that the generic HID layer creates for a
//   device reporting its battery strength (names beginning with "hid-"). Properties "Product"
//   (the model name), "Transport" and "BatteryPercent" (`capacity`), and a stable non-zero
//   registry entry identifier.
// The transport is the bus of the HID device the supply belongs to: "Bluetooth" for bus 0005,
// "USB" for bus 0003, else a text naming the bus number.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TessivaneSensors {

struct PowerProperty {
    enum class Kind { boolean, number, text };
    Kind kind = Kind::text;
    /// The decimal text of a number, the text of a text; empty for a Boolean.
    std::string text;
    bool flag = false;

    static PowerProperty boolean(bool value) { return {Kind::boolean, {}, value}; }
    static PowerProperty number(std::string decimal) { return {Kind::number, std::move(decimal), false}; }
    static PowerProperty string(std::string value) { return {Kind::text, std::move(value), false}; }

    bool operator==(const PowerProperty&) const = default;
};

using PowerProperties = std::map<std::string, PowerProperty, std::less<>>;

struct BatteryService {
    PowerProperties properties;
    std::optional<PowerProperties> batteryData;
};

struct HidBatteryService {
    /// The registry entry identifier; absent when it cannot be obtained.
    std::optional<std::uint64_t> registryEntryID;
    PowerProperties properties;
};

/// The result of walking the HID battery services.
struct HidServiceWalk {
    std::vector<HidBatteryService> services;
    /// False when the set of services changed while it was walked.
    bool valid = true;
};

class PowerSupply {
public:
    explicit PowerSupply(std::filesystem::path sysRoot = "/sys") : sysRoot_(std::move(sysRoot)) {}

    /// The built-in battery services; absent when the supplies cannot be listed (a machine without
    /// any power supply has none, which is an empty list).
    std::optional<std::vector<BatteryService>> batteries() const;

    /// The descriptions of the accessory power sources; absent when they cannot be listed.
    std::optional<std::vector<PowerProperties>> accessoryPowerSources() const;

    /// The HID battery services; absent when they cannot be matched.
    std::optional<HidServiceWalk> hidBatteryServices() const;

    /// How a sysfs attribute text reads as a property: a decimal number (whole or with a
    /// fraction, optionally negative) is a number, anything else text.
    static PowerProperty property(std::string_view text);

    /// "Bluetooth" / "USB" from the "HID_ID" line of a HID device's uevent text, or a text naming
    /// another bus; absent without a well-formed "HID_ID".
    static std::optional<std::string> transportFromUevent(std::string_view uevent);

    /// Whole mAh from microampere-hours, or from microwatt-hours at a voltage in microvolts,
    /// rounded to nearest, half up (as decimal number text), computed exactly for every 64-bit
    /// figure; the raw text when it is no whole number or is negative; absent when there is
    /// nothing to convert (no positive voltage) or the result does not fit 64 bits.
    static std::optional<PowerProperty> milliampHoursFromCharge(std::string_view microampHours);
    static std::optional<PowerProperty> milliampHoursFromEnergy(std::string_view microwattHours,
                                                                std::string_view microvolts);

    /// The voltage (µV text) energy figures are converted at: `voltage_min_design`, else
    /// `voltage_now`, else `voltage_max_design`, skipping any that is no whole number above 1 V;
    /// absent when none qualifies (then energy figures give no capacity).
    static std::optional<std::string> conversionVoltage(const std::optional<std::string>& minimumDesign,
                                                        const std::optional<std::string>& now,
                                                        const std::optional<std::string>& maximumDesign);

private:
    struct Supply {
        std::string name;
        std::filesystem::path folder;
    };
    std::optional<std::vector<Supply>> supplies() const;
    std::optional<std::string> attribute(const Supply& supply, std::string_view name) const;
    std::optional<std::string> transport(const Supply& supply) const;

    std::filesystem::path sysRoot_;
};

}  // namespace TessivaneSensors
