// Binary property lists ("bplist00") come from settings files other programs write: the strict
// reader must refuse any bytes cleanly, and what it accepts must be a valid value that the
// settings store writes out (as a binary property list) and reads back exactly, dates to the bit
// (or, when the value cannot be stored, the store must read the document as damaged rather than
// as a value it could never write back). What the XML form can hold reads back from it too,
// dates to the second.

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

    // The settings reader hands every binary document to the strict reader and keeps only what
    // it could store again.
    const auto stored = PropertyListXml::decode(bytes);
    if (!value) {
        if (stored) __builtin_trap();
        return 0;
    }
    if (!value->isValid()) __builtin_trap();
    (void)value->description();
    if (!value->isStorable()) {
        if (stored) __builtin_trap();
        return 0;
    }
    if (!stored || !(*stored == *value)) __builtin_trap();
    const auto binary = PropertyListBinary::encode(*value);
    if (!binary) __builtin_trap();
    const auto back = PropertyListXml::decode(*binary);
    if (!back || !(*back == *value)) __builtin_trap();
    if (!value->isStorableAsXml()) return 0;
    const auto document = PropertyListXml::encode(*value);
    if (!document) __builtin_trap();
    const auto again = PropertyListXml::decode(*document);
    if (!again || !Fuzzing::sameStoredValue(*again, *value)) __builtin_trap();
    return 0;
}
