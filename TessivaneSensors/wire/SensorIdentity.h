#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace TessivaneSensors {

/// One sensor of one machine: the device identifier, the processor model and the sensor key.
/// Usable as a key of unordered containers; it has no JSON form.
struct SensorIdentity {
    std::uint64_t registryID = 0;
    std::string model;
    std::string key;

    bool operator==(const SensorIdentity&) const = default;

    /// Combines `registryID`, `model` and `key`, in that order.
    std::size_t hashValue() const noexcept;
};

}  // namespace TessivaneSensors

template <>
struct std::hash<TessivaneSensors::SensorIdentity> {
    std::size_t operator()(const TessivaneSensors::SensorIdentity& identity) const noexcept {
        return identity.hashValue();
    }
};
