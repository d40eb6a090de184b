// "appview1\n" replies, the bundle path rule and icon inheritance over arbitrary reading lists.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/wire/ProcessInventorySnapshot.h"

using namespace TessivaneSensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)ProcessInventorySnapshot::decode(bytes, 100.0);

    if (const auto bundle = ProcessInventoryReading::applicationBundlePath(bytes)) {
        // The result is a fixed point of the rule.
        if (ProcessInventoryReading::applicationBundlePath(*bundle) != bundle) std::abort();
    }

    const auto json = Json::parse(bytes, ProcessInventorySnapshot::maximumBytes);
    if (!json) return 0;
    ProcessInventorySnapshot snapshot;
    try {
        snapshot = ProcessInventorySnapshot::fromJson(*json);
    } catch (const JsonDecodeError&) {
        return 0;
    }
    // Whatever the lister collected, inheritance keeps length and order and never loops.
    const auto inherited = ProcessInventoryReading::inheritingIcons(snapshot.readings);
    if (inherited.size() != snapshot.readings.size()) std::abort();
    for (std::size_t i = 0; i < inherited.size(); ++i)
        if (inherited[i].pid != snapshot.readings[i].pid) std::abort();

    snapshot.uid = static_cast<std::uint32_t>(::geteuid());  // as the receiver would see its own
    if (snapshot.isValid(100.0)) {
        const auto again = ProcessInventorySnapshot::decode(snapshot.encode(), 100.0);
        if (!again || !(*again == snapshot)) std::abort();
    }
    return 0;
}
