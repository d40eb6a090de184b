#pragma once

// The program's one JSON encoder. Output is compact; object keys come out sorted by their
// UTF-8 bytes (the DOM keeps them sorted), which also satisfies every message whose key order
// carries no meaning; "/" is written as "\/"; non-ASCII text is written as raw UTF-8 and control
// characters below U+0020 as escapes. Every byte limit of the program is measured on this output.
//
// Integral doubles of magnitude below 2^53 are written without a fraction ("1", not "1.0");
// other doubles in the shortest form that reads back exactly.
//
// Two options change the layout for the few outputs that ask for it: "/" left unescaped, and
// pretty printing (one member or element per line, two spaces of indent per level, ": " after a
// key, empty containers as "{}" and "[]"). The defaults are the compact form above.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace TessivaneSensors {

/// Encoding failed: a non-finite number, or text that is not valid UTF-8.
class JsonEncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace Json {

struct EncodeOptions {
    /// Write "/" as "\/" (the default) or as it is.
    bool escapeSlashes = true;
    /// Line breaks and indentation instead of the compact form.
    bool pretty = false;
};

/// Encodes `value`; throws `JsonEncodeError` rather than writing a non-finite number as null.
std::string encode(const nlohmann::json& value);
std::string encode(const nlohmann::json& value, const EncodeOptions& options);

/// Appends the encoded form of one integer / one double / one string to `out` (used by
/// hand-built encoders).
void appendInteger(std::string& out, std::int64_t value);
void appendInteger(std::string& out, std::uint64_t value);
void appendNumber(std::string& out, double value);
void appendString(std::string& out, std::string_view utf8, bool escapeSlashes = true);
/// What the encoder writes for one byte of text that it escapes (a control character, '"', '\\'
/// or '/'): a short escape, or "\u00XX" written into `buffer`.
std::string_view escapeOf(unsigned char c, char (&buffer)[6]);

}  // namespace Json
}  // namespace TessivaneSensors
