// Preference files are read back from disk, where anything may have happened to them (and other
// programs write them): the property-list reader must refuse any bytes cleanly, never crash, and
// whatever it reads must write out as a settings file and read back exactly (the same kinds,
// the same bits of every number and date, text with any character), or one odd value would be
// lost or block every later write of the file. What the XML form can hold must come back from
// it exactly as that form holds it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/platform/prefs/PropertyListBinary.h"
#include "fuzz/StoredValues.h"

using namespace TessivaneSensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const PropertyListReading reading = PropertyListXml::read(bytes);
    if (!reading.value) {
        if (!reading.unreadKeys.empty()) __builtin_trap();
        return 0;
    }
    const PropertyList& value = *reading.value;
    (void)value.description();
    // Keys left unread are not in the value, and only a dictionary leaves keys unread.
    for (const auto& key : reading.unreadKeys)
        if (!value.dictionary() || value.dictionary()->count(key)) __builtin_trap();
    const auto binary = PropertyListBinary::encode(value);
    if (!binary) __builtin_trap();
    const auto back = PropertyListXml::read(*binary);
    if (!back.value || !Fuzzing::sameValue(*back.value, value) || !back.unreadKeys.empty()) __builtin_trap();
    if (value.isStorableAsXml()) {
        const auto document = PropertyListXml::encode(value);
        if (!document) __builtin_trap();
        const auto again = PropertyListXml::decode(*document);
        if (!again || !Fuzzing::sameValue(*again, Fuzzing::asXmlHolds(value))) __builtin_trap();
    }
    return 0;
}
