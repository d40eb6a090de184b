#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace TessivaneSensors {

/// The built-in battery's design and present full-charge capacity, in mAh.
struct BatteryCapacity {
    std::uint64_t designMilliampHours = 0;
    std::uint64_t fullChargeMilliampHours = 0;

    /// Design capacity in 1000...100000 mAh, full charge at least 1 and at most twice the design.
    bool isValid() const;
    /// Full charge over design, both as doubles (not finite for a zero design capacity).
    double retainedFraction() const;

    bool operator==(const BatteryCapacity&) const = default;

    nlohmann::json toJson() const;
    /// Both capacities are read exactly as unsigned 64-bit integers; throws `JsonDecodeError`.
    static BatteryCapacity fromJson(const nlohmann::json& value);
};

}  // namespace TessivaneSensors
