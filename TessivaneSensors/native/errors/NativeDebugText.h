#pragma once

// Debug text: the one-line, human-readable rendering of values used in system log lines and
// diagnostics rows. Strings are quoted with `"`, `'` and `\` escaped and NUL, tab, line feed
// and carriage return written as \0 \t \n \r (other control characters as \u{XX}); optionals
// read "nil" or "Optional(...)"; doubles use the shortest form that reads back ("12.0",
// "0.25", "1e+20"); lists "[a, b]"; maps "[key: value]" or "[:]".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/native/errors/NativeError.h"

namespace TessivaneSensors::NativeDebugText {

std::string string(std::string_view text);
std::string optionalString(const std::optional<std::string>& text);
std::string number(double value);
std::string optionalNumber(const std::optional<double>& value);
std::string optionalInteger(const std::optional<std::int64_t>& value);
std::string boolean(bool value);
std::string stringList(const std::vector<std::string>& list);

/// The debug text of a detail value, as an element of a debug-printed map or list.
std::string value(const NativeDetailValue& value);
/// The debug text of a map of detail values.
std::string map(const NativeDetailValue::Map& map);
/// The plain description of a value inside an error's own description (text unquoted).
std::string plain(const NativeDetailValue& value);

}  // namespace TessivaneSensors::NativeDebugText
