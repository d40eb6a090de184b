// Binary property lists ("bplist00") come from settings files other programs write: the strict
// reader must refuse any bytes cleanly, and what it reads must be a value that the settings store
// writes out (as a binary property list) and reads back exactly: the same kinds, the same bits of
// every number and date. What the XML form can hold comes back from it exactly as that form
// holds it (dates to the second).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/platform/prefs/PropertyListBinary.h"
#include "fuzz/StoredValues.h"

using namespace TessivaneSensors;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto value = PropertyListBinary::decode(bytes);
    if (value && !PropertyListBinary::looksBinary(bytes)) __builtin_trap();
    if (!PropertyListBinary::looksBinary(bytes)) return 0;

    // The settings reader hands every binary document to the strict reader and takes its value.
    const auto stored = PropertyListXml::decode(bytes);
    if (!value) {
        if (stored) __builtin_trap();
        return 0;
    }
    if (!value->isStorable()) __builtin_trap();  // what is read can always be stored again
    (void)value->description();
    if (!stored || !Fuzzing::sameValue(*stored, *value)) __builtin_trap();
    const auto binary = PropertyListBinary::encode(*value);
    if (!binary) __builtin_trap();
    const auto back = PropertyListXml::decode(*binary);
    if (!back || !Fuzzing::sameValue(*back, *value)) __builtin_trap();
    if (!value->isStorableAsXml()) return 0;
    const auto document = PropertyListXml::encode(*value);
    if (!document) __builtin_trap();
    const auto again = PropertyListXml::decode(*document);
    if (!again || !Fuzzing::sameValue(*again, Fuzzing::asXmlHolds(*value))) __builtin_trap();
    return 0;
}
