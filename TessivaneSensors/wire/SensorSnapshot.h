#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/wire/BatteryCapacity.h"
#include "TessivaneSensors/wire/SensorReading.h"

namespace TessivaneSensors {

/// The companion's answer to the sensor request words: version 1 ("snapshot\n", celsius and rpm
/// readings only) or version 2 ("sensors2\n"). Construction never validates; `isValid` and
/// `decode` are the checks every builder and receiver applies.
struct SensorSnapshot {
    static constexpr std::size_t maximumReadings = 512;
    /// Largest encoded snapshot a receiver accepts, tested before parsing.
    static constexpr std::size_t maximumBytes = 262144;

    std::int64_t version = 0;
    /// Seconds of system uptime at which the readings were taken.
    double uptime = 0;
    /// Identifier of the sensor device the readings come from; never 0 in a valid snapshot.
    std::uint64_t registryID = 0;
    std::string model;
    std::vector<SensorReading> readings;
    std::optional<BatteryCapacity> batteryCapacity;

    bool operator==(const SensorSnapshot&) const = default;

    /// Whether the snapshot is well formed and fresh at `now` (seconds of system uptime on the
    /// clock of `uptime`): at most 2.0 s old, never from the future.
    bool isValid(double now) const;

    /// Decodes and validates one reply. Empty input, input over `maximumBytes`, malformed or
    /// ill-typed JSON and a snapshot that is not valid at `now` all give absent.
    static std::optional<SensorSnapshot> decode(std::string_view bytes, double now);

    nlohmann::json toJson() const;
    /// Throws `JsonDecodeError`; does not validate.
    static SensorSnapshot fromJson(const nlohmann::json& value);
    /// The compact JSON form; throws `JsonEncodeError` for a non-finite number or a model that
    /// is not UTF-8. With `escapeSlashes` false, "/" is written as it is (the encoder's option).
    std::string encode(bool escapeSlashes = true) const;
};

}  // namespace TessivaneSensors
