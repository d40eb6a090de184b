// Sensor snapshot replies: decoding must never crash, whatever decodes must encode and decode
// back to the same value, and its text must be the encoder's form of its document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/wire/SensorSnapshot.h"

using namespace TessivaneSensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    for (double now : {100.0, 1e9}) {
        const auto snapshot = SensorSnapshot::decode(bytes, now);
        if (!snapshot) continue;
        const std::string encoded = snapshot->encode();
        if (encoded != Json::encode(snapshot->toJson())) std::abort();
        if (encoded.size() > SensorSnapshot::maximumBytes) continue;
        const auto again = SensorSnapshot::decode(encoded, now);
        if (!again || !(*again == *snapshot)) std::abort();
    }
    for (std::size_t length : {std::size_t{4}, std::size_t{11}, size})
        (void)SensorReading::unitFor(bytes.substr(0, length));
    return 0;
}
