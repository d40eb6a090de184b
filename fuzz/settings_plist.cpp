// Preference files are read back from disk, where anything may have happened to them (and other
// programs write them): the property-list reader must refuse any bytes cleanly, never crash, and
// whatever it accepts must write out and read back, or one odd value would block every later
// write of the file.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "TessivaneSensors/platform/prefs/PropertyList.h"

using namespace TessivaneSensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto value = PropertyListXml::decode(bytes);
    if (!value) return 0;
    (void)value->description();
    const auto document = PropertyListXml::encode(*value);
    if (!document) __builtin_trap();
    if (!PropertyListXml::decode(*document)) __builtin_trap();
    return 0;
}
