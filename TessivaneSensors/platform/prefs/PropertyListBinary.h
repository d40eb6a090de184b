#pragma once

// The binary property-list format ("bplist00"): the form the settings files are written in,
// because it holds every value a setting can have exactly (text with any character, NUL
// included; dates with their fraction of a second; every 64-bit integer and real), and a
// strict reader of it.
//
// Settings files are written by other programs too, so every byte of such a document is checked
// before it is believed: offsets and references must lie inside the document, a container may
// not hold itself, nesting and the number of values read are bounded, integers must fit 64 bits
// (signed, or unsigned as 16-byte integers with a zero high half), and text must be valid in
// its encoding. A document that breaks any rule is not one: the reader answers absent, never
// crashes and never repairs.

#include <optional>
#include <string_view>

#include "TessivaneSensors/platform/prefs/PropertyList.h"

namespace TessivaneSensors::PropertyListBinary {

/// Whether `document` starts like a binary property list (any version).
bool looksBinary(std::string_view document);

/// Decodes a "bplist00" document; absent when it is not a well-formed one.
std::optional<PropertyList> decode(std::string_view document);

/// Encodes `value` as a "bplist00" document that `decode` (and every other reader of the
/// format) reads back equal, dates to the bit; absent when the value is not a property list
/// (see `PropertyList::isStorable`).
std::optional<std::string> encode(const PropertyList& value);

}  // namespace TessivaneSensors::PropertyListBinary
