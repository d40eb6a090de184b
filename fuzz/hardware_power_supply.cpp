// Power-supply attribute texts: numbers, transports from uevent text, and the mAh conversions of
// the battery's charge and energy figures (any 64-bit figure, any voltage).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "TessivaneSensors/platform/hardware/PowerSupply.h"

using namespace TessivaneSensors;

namespace {

bool digitsOnly(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    // Three attribute texts separated by NUL bytes: a figure, a voltage, a second voltage.
    std::string_view parts[3];
    for (std::string_view& part : parts) {
        const std::size_t end = rest.find('\0');
        part = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }

    (void)PowerSupply::property(parts[0]);
    (void)PowerSupply::transportFromUevent(std::string_view(reinterpret_cast<const char*>(data), size));

    // A conversion of a whole, non-negative figure is a whole number of mAh; anything else is the
    // figure's own text or nothing.
    if (const auto charge = PowerSupply::milliampHoursFromCharge(parts[0])) {
        if (charge->kind == PowerProperty::Kind::boolean) std::abort();
    }
    if (const auto voltage = PowerSupply::conversionVoltage(std::string(parts[1]), std::string(parts[2]),
                                                            std::string(parts[0]))) {
        const auto energy = PowerSupply::milliampHoursFromEnergy(parts[0], *voltage);
        if (energy && energy->kind == PowerProperty::Kind::number && digitsOnly(parts[0]) && !digitsOnly(energy->text))
            std::abort();
    }
    (void)PowerSupply::milliampHoursFromEnergy(parts[0], parts[1]);
    return 0;
}
