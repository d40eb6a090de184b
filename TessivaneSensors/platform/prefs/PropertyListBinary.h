#pragma once

// The binary property-list format ("bplist00"): the form the settings files are written in,
// because it holds every value a setting can have exactly (text with any character, NUL
// included; dates with their fraction of a second; every 64-bit integer and real), and a
// strict reader of it.
//
// Settings files are written by other programs too, so every byte of such a document is checked
// before it is believed: offsets and references must lie inside the document, a container may
// not hold itself, and nesting and the number of values read are bounded (`PropertyListBounds`).
// A document that breaks any of these rules is not one: the reader answers absent and never
// crashes. Within a sound document, a value that cannot be read exactly (an integer beyond 64
// bits, text that is not valid in its encoding, a key named twice, a date that is no instant, a
// UID) leaves its entry of the top dictionary unread, as `PropertyListReading` describes: the
// reader never repairs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "TessivaneSensors/platform/prefs/PropertyList.h"

namespace TessivaneSensors::PropertyListBinary {

/// Whether `document` starts like a binary property list (any version).
bool looksBinary(std::string_view document);

/// Reads a "bplist00" document (see above).
PropertyListReading read(std::string_view document);

/// The value of `read`: absent when the document is not read at all.
std::optional<PropertyList> decode(std::string_view document);

/// Encodes `value` as a "bplist00" document that `read` (and every other reader of the format)
/// reads back equal, dates to the bit; absent when the value is not a property list (see
/// `PropertyList::isStorable`) or is beyond what the readers read (`PropertyListBounds`).
std::optional<std::string> encode(const PropertyList& value);

/// What a value takes in a document `encode` writes: its values as the readers count them
/// (every key of a dictionary included), and at most how many bytes its objects, the references
/// to them and their offsets take in a document within `PropertyListBounds` and 4 GiB. A
/// document of a top value measuring `m` takes at most `m.bytes + documentOverheadBytes`.
struct Measure {
    std::uint64_t values = 0;
    std::uint64_t bytes = 0;
};
inline constexpr std::uint64_t documentOverheadBytes = 8 + 32;  // header and trailer
Measure measure(const PropertyList& value);

/// The measure an entry adds to its dictionary: the key's text, the value, and the two
/// references to them. A dictionary measures `dictionaryMeasureBytes` and one value more than
/// the sum of its entries.
Measure measureEntry(std::string_view key, const PropertyList& value);
inline constexpr std::uint64_t dictionaryMeasureBytes = 1 + 9 + 4;  // marker, count, its offset

/// How deep `value` nests: 0 for a value that is no container, else one more than its deepest
/// element (an empty container is 1). Stops counting past `PropertyListBounds::maximumDepth`.
std::size_t depth(const PropertyList& value);

}  // namespace TessivaneSensors::PropertyListBinary
