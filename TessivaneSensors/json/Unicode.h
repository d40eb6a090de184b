#pragma once

// Text helpers over ICU, for the rules that compare or screen text the way the original
// platform's string APIs did.

#include <cstdint>
#include <string>
#include <string_view>

namespace TessivaneSensors::Unicode {

/// Whether `utf8` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool isValidUtf8(std::string_view utf8);

/// `utf8` with every ill-formed sequence replaced by U+FFFD; valid input comes back unchanged.
/// Used on text that comes from the system (file and process names) before it is encoded.
std::string sanitizeUtf8(std::string_view utf8);

/// Appends the UTF-8 form of one Unicode scalar value (the caller has checked that it is one).
void appendUtf8(std::string& out, std::uint32_t scalar);

/// The control-character set: general categories Cc and Cf.
bool isControlCharacter(char32_t scalar);

/// Whether any scalar of `utf8` is a control character. Ill-formed UTF-8 counts as containing one.
bool containsControlCharacters(std::string_view utf8);

/// The whitespace-and-newline set: general category Z plus U+0009...U+000D and U+0085.
bool isWhitespaceOrNewline(char32_t scalar);

/// `utf8` without leading and trailing whitespace and newlines.
std::string trimmingWhitespaceAndNewlines(std::string_view utf8);

/// The canonical composition (NFC) of `utf8`; ill-formed input is sanitized first.
std::string canonicalComposition(std::string_view utf8);

/// Whether two texts are canonically equivalent (equal after NFC), as the platform compares texts.
bool canonicallyEqual(std::string_view a, std::string_view b);

/// Whether two texts are equal without regard to letter case (full case folding, then
/// canonical equivalence), as the platform's case-insensitive comparison judges them.
bool equalIgnoringCase(std::string_view a, std::string_view b);

/// Number of user-perceived characters (extended grapheme clusters) in `utf8`; ill-formed input
/// is sanitized first.
std::size_t graphemeCount(std::string_view utf8);

/// Number of Unicode scalars in well-formed `utf8`.
std::size_t scalarCount(std::string_view utf8);

}  // namespace TessivaneSensors::Unicode
