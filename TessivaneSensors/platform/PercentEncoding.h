#pragma once

// The program's one percent-encoder and decoder ("%HH" escapes, RFC 3986). Which characters
// stay as they are is the caller's choice: a form value keeps only the unreserved characters,
// a path keeps "/" as well, a file URL keeps every character a path may hold unescaped.

#include <optional>
#include <string>
#include <string_view>

namespace TessivaneSensors {

/// The punctuation RFC 3986 calls unreserved; with ASCII letters and digits the characters that
/// never need an escape anywhere in a URL.
inline constexpr std::string_view unreservedPunctuation = "-._~";

/// `text` with every byte other than an ASCII letter, an ASCII digit or one of `keptPunctuation`
/// written as "%HH" with upper-case digits ("%" itself always is).
std::string percentEncoded(std::string_view text, std::string_view keptPunctuation);

/// Decodes "%HH" escapes; absent for a malformed escape.
std::optional<std::string> percentDecoded(std::string_view text);

}  // namespace TessivaneSensors
