#pragma once

// The binary property-list format ("bplist00"), read by the program's own strict reader.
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

}  // namespace TessivaneSensors::PropertyListBinary
