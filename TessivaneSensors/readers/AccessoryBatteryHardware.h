#pragma once

// The battery levels of the accessories connected to the machine, for the "battery1\n" request.
// Two roads are read afresh on every call, always in this order: the accessory power sources,
// then the HID battery services. A HID service that names the same product on the same transport
// as a power source is not listed twice. Nothing is kept between calls and nothing is logged.

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "TessivaneSensors/platform/hardware/PowerSupply.h"
#include "TessivaneSensors/wire/AccessoryBatterySnapshot.h"

namespace TessivaneSensors::AccessoryBatteryHardware {

/// Most entries of the power-source list; a longer list is ignored as a whole.
inline constexpr std::size_t maximumPowerSources = 128;
/// Most HID services examined; the next one ends the HID road and marks the snapshot incomplete.
inline constexpr std::size_t maximumHidServices = 128;

/// Where the reader takes its figures from.
struct Sources {
    /// The accessory power-source descriptions; absent when the power-source road is unavailable.
    std::function<std::optional<std::vector<PowerProperties>>()> powerSources;
    /// The HID battery services; absent when they cannot be matched.
    std::function<std::optional<HidServiceWalk>()> hidServices;
    /// Seconds of system uptime.
    std::function<double()> uptime;

    /// The machine's own: `PowerSupply` over `sysRoot` and the system uptime.
    static Sources system(const std::filesystem::path& sysRoot = "/sys");
};

/// The accessories' battery levels: version 1, readings sorted by registry identifier, valid at
/// the moment it is returned; absent when no valid snapshot can be made. Never throws.
std::optional<AccessoryBatterySnapshot> snapshot(const std::filesystem::path& sysRoot = "/sys");
std::optional<AccessoryBatterySnapshot> snapshot(const Sources& sources);

/// The percentage of `current` over `maximum`, rounded half away from zero: absent unless both
/// are numbers that read as unsigned 64-bit integers, `maximum` is not 0 and not below `current`.
std::optional<std::int64_t> percent(const PowerProperty* current, const PowerProperty* maximum);

}  // namespace TessivaneSensors::AccessoryBatteryHardware
