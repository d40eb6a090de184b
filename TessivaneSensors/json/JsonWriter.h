#pragma once

// The program's one JSON encoder. Output is compact; object keys come out sorted by their
// UTF-8 bytes (the DOM keeps them sorted), which also satisfies every message whose key order
// carries no meaning; "/" is written as "\/"; non-ASCII text is written as raw UTF-8 and control
// characters below U+0020 as escapes. Every byte limit of the program is measured on this output.
//
// Integral doubles of magnitude below 2^53 are written without a fraction ("1", not "1.0");
// other doubles in the shortest form that reads back exactly.

#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace TessivaneSensors {

/// Encoding failed: a non-finite number, or text that is not valid UTF-8.
class JsonEncodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace Json {

/// Encodes `value`; throws `JsonEncodeError` rather than writing a non-finite number as null.
std::string encode(const nlohmann::json& value);

/// Appends the encoded form of one double / one string to `out` (used by hand-built encoders).
void appendNumber(std::string& out, double value);
void appendString(std::string& out, std::string_view utf8);

}  // namespace Json
}  // namespace TessivaneSensors
