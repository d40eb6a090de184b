#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/wire/RawValue.h"

namespace TessivaneSensors {

/// The charge level of one connected accessory (keyboard, mouse, headphones...).
struct AccessoryBatteryReading {
    enum class Transport { bluetooth, bluetoothLowEnergy, usb };

    /// Numeric identifier of the accessory (device or power-source identifier); above 0 when valid.
    std::uint64_t registryID = 0;
    std::string name;
    Transport transport = Transport::bluetooth;
    /// Charge level, 0...100 when present.
    std::optional<std::int64_t> percent;
    /// For an accessory taken from the power-source list: exactly "power:<registryID>".
    std::optional<std::string> sourceID;

    bool operator==(const AccessoryBatteryReading&) const = default;

    /// `sourceID` when present (even empty), else "registry:<registryID>".
    std::string id() const;

    /// Identifier above 0; name not blank, at most 128 UTF-8 bytes, no control or format
    /// characters; percent in 0...100; `sourceID` absent or exactly "power:<registryID>".
    bool isValid() const;

    /// Whether `selection` names the built-in battery ("thisMac") or has the form `id()` gives a
    /// valid reading: "power:" or "registry:" followed by a canonical decimal above 0 that fits 64 bits.
    static bool validSelectionID(std::string_view selection);

    nlohmann::json toJson() const;
    /// Throws `JsonDecodeError`; does not validate.
    static AccessoryBatteryReading fromJson(const nlohmann::json& value);
};

std::string_view rawValue(AccessoryBatteryReading::Transport transport);
template <>
std::optional<AccessoryBatteryReading::Transport> fromRaw<AccessoryBatteryReading::Transport>(std::string_view raw);

}  // namespace TessivaneSensors
