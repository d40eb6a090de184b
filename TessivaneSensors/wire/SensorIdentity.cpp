#include "TessivaneSensors/wire/SensorIdentity.h"

namespace TessivaneSensors {

std::size_t SensorIdentity::hashValue() const noexcept {
    // Boost-style mixing; the order of the three parts matters, so (a, b) and (b, a) differ.
    std::size_t seed = 0;
    auto combine = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    combine(std::hash<std::uint64_t>{}(registryID));
    combine(std::hash<std::string>{}(model));
    combine(std::hash<std::string>{}(key));
    return seed;
}

}  // namespace TessivaneSensors
