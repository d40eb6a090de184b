#pragma once

#include <array>
#include <utility>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/wire/RawValue.h"

namespace TessivaneSensors {

/// One sensor figure of a snapshot: a key, the one unit that key may carry, and an optional value
/// (absent when the sensor gave no usable number). `maximum` is only for fans (their top speed).
struct SensorReading {
    enum class Unit { celsius, rpm, volts, amperes, watts, megahertz, fraction };

    /// A closed interval; both ends belong to it.
    struct Range {
        double lowerBound;
        double upperBound;
        /// False for NaN.
        bool contains(double value) const { return value >= lowerBound && value <= upperBound; }
        bool operator==(const Range&) const = default;
    };

    /// Every unit, in declaration order.
    static constexpr std::array<Unit, 7> allUnits{Unit::celsius,  Unit::rpm,       Unit::volts,   Unit::amperes,
                                                  Unit::watts,    Unit::megahertz, Unit::fraction};

    /// The physical range a value of `unit` must fall in.
    static Range range(Unit unit);

    /// The only unit `key` may carry, or absent when `key` is no sensor key at all. This is the
    /// whitelist of keys readers may read and the rule every receiver checks.
    static std::optional<Unit> unitFor(std::string_view key);

    std::string key;
    Unit unit = Unit::celsius;
    std::optional<double> value;
    std::optional<double> maximum;

    SensorReading() = default;
    SensorReading(std::string key, Unit unit, std::optional<double> value,
                  std::optional<double> maximum = std::nullopt)
        : key(std::move(key)), unit(unit), value(value), maximum(maximum) {}

    bool operator==(const SensorReading&) const = default;

    nlohmann::json toJson() const;
    /// Throws `JsonDecodeError` for a missing or null required key, a wrong type or an unknown unit.
    static SensorReading fromJson(const nlohmann::json& value);
};

std::string_view rawValue(SensorReading::Unit unit);
template <>
std::optional<SensorReading::Unit> fromRaw<SensorReading::Unit>(std::string_view raw);

}  // namespace TessivaneSensors
