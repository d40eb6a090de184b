#pragma once

// Enumerations of the wire messages travel as their raw texts. Every such enumeration offers
//   std::string_view rawValue(E)                      (found by argument-dependent lookup)
//   std::optional<E> fromRaw<E>(std::string_view)     (exact, case-sensitive match; else absent)
// declared next to the enumeration and defined in its source file.

#include <optional>
#include <string_view>

namespace TessivaneSensors {

/// The case whose raw value is exactly `raw`, or absent. Specialised once per enumeration.
template <class E>
std::optional<E> fromRaw(std::string_view raw);

}  // namespace TessivaneSensors
