#pragma once

// The rules for characters of texts that are ASCII by definition (hexadecimal digits in
// identifiers, escapes and keys; protocol words, header names and file-name extensions compared
// in either letter case): one place for every reader, and the same whatever locale the process
// has set.

#include <algorithm>
#include <string_view>

namespace TessivaneSensors::Ascii {

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

/// The value of the hexadecimal digit `c`, in either letter case; -1 for any other character.
constexpr int hexDigitValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr bool isHexDigit(char c) { return hexDigitValue(c) >= 0; }

/// `c` with A-Z made a-z; every other byte as it is.
constexpr char toLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Whether `a` and `b` are the same text but for the letter case of A-Z (bytes outside ASCII
/// compare as they are).
constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return toLower(x) == toLower(y); });
}

}  // namespace TessivaneSensors::Ascii
