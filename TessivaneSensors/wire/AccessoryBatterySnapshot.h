#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/wire/AccessoryBatteryReading.h"

namespace TessivaneSensors {

/// The reply to "battery1\n": one reading per connected accessory.
struct AccessoryBatterySnapshot {
    static constexpr std::size_t maximumReadings = 32;
    /// Largest encoded snapshot a receiver accepts, tested before parsing.
    static constexpr std::size_t maximumBytes = 16384;

    std::int64_t version = 1;
    /// Seconds of system uptime when the snapshot was taken.
    double uptime = 0;
    /// Set by the builder when the reading list may be missing accessories; validation ignores it.
    bool incomplete = false;
    std::vector<AccessoryBatteryReading> readings;

    bool operator==(const AccessoryBatterySnapshot&) const = default;

    /// Version 1, fresh at `now` (at most 2.0 s old, not from the future), at most 32 readings,
    /// every reading valid, registry identifiers and ids pairwise distinct.
    bool isValid(double now) const;

    /// Empty input or input over `maximumBytes`, malformed JSON, or a snapshot that is not valid
    /// at `now` give absent.
    static std::optional<AccessoryBatterySnapshot> decode(std::string_view bytes, double now);

    nlohmann::json toJson() const;
    /// Throws `JsonDecodeError`; does not validate.
    static AccessoryBatterySnapshot fromJson(const nlohmann::json& value);
    /// Throws `JsonEncodeError` for a non-finite uptime.
    std::string encode() const;
};

}  // namespace TessivaneSensors
