// Accessory battery replies and selection identifiers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "TessivaneSensors/wire/AccessoryBatterySnapshot.h"

using namespace TessivaneSensors;

// Each input is decoded at a clock of 100.0, and the decoded snapshot is encoded again. Only an
// encoding within `maximumBytes` must decode back equal; a longer one is skipped rather than
// treated as a failure.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (const auto snapshot = AccessoryBatterySnapshot::decode(bytes, 100.0)) {
        const std::string encoded = snapshot->encode();
        if (encoded.size() <= AccessoryBatterySnapshot::maximumBytes) {
            const auto again = AccessoryBatterySnapshot::decode(encoded, 100.0);
            if (!again || !(*again == *snapshot)) std::abort();
        }
        // A valid reading's id is always a valid selection identifier.
        for (const auto& reading : snapshot->readings)
            if (!AccessoryBatteryReading::validSelectionID(reading.id())) std::abort();
    }
    (void)AccessoryBatteryReading::validSelectionID(bytes);
    return 0;
}
