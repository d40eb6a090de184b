/*
 * Holds a battery's design and full-charge capacity, checks them against fixed bounds, reports
 * their ratio and converts them to and from JSON.
 */
#include "TessivaneSensors/wire/BatteryCapacity.h"

#include "TessivaneSensors/json/JsonReader.h"

namespace TessivaneSensors {

bool BatteryCapacity::isValid() const {
    // For a design of 5000 mAh, a full charge of 1...10000 mAh passes.
    return designMilliampHours >= 1000 && designMilliampHours <= 100000 && fullChargeMilliampHours >= 1 &&
           fullChargeMilliampHours <= 2 * designMilliampHours;  // no overflow: design is at most 100000 here
}

double BatteryCapacity::retainedFraction() const {
    // 4500 over 5000 gives 0.9; a valid capacity can give up to 2.0.
    return static_cast<double>(fullChargeMilliampHours) / static_cast<double>(designMilliampHours);
}

nlohmann::json BatteryCapacity::toJson() const {
    return {{"designMilliampHours", designMilliampHours}, {"fullChargeMilliampHours", fullChargeMilliampHours}};
}

BatteryCapacity BatteryCapacity::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "batteryCapacity");
    return {r.integer<std::uint64_t>("designMilliampHours"), r.integer<std::uint64_t>("fullChargeMilliampHours")};
}

}  // namespace TessivaneSensors
