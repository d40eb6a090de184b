#pragma once

// The rules for characters of texts that are ASCII by definition (hexadecimal digits in
// identifiers, escapes and keys): one place for every reader, and the same whatever locale the
// process has set.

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

}  // namespace TessivaneSensors::Ascii
