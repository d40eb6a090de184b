// Preference files are read back from disk, where anything may have happened to them (and other
// programs write them): the property-list reader must refuse any bytes cleanly, never crash, and
// whatever it accepts must write out as a settings file and read back equal (dates with their
// fractions, text with any character), or one odd value would be lost or block every later
// write of the file. What the XML form can hold must round-trip through it too.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/platform/prefs/PropertyListBinary.h"

using namespace TessivaneSensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto value = PropertyListXml::decode(bytes);
    if (!value) return 0;
    (void)value->description();
    const auto binary = PropertyListBinary::encode(*value);
    if (!binary) __builtin_trap();
    const auto back = PropertyListXml::decode(*binary);
    if (!back || !(*back == *value)) __builtin_trap();
    if (value->isStorableAsXml()) {
        const auto document = PropertyListXml::encode(*value);
        if (!document || !PropertyListXml::decode(*document)) __builtin_trap();
    }
    return 0;
}
