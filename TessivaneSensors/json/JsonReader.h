#pragma once

// Strict typed reading of JSON messages. Every decoder of the program goes through these
// helpers so that all messages follow one set of rules:
//  - unknown keys are ignored;
//  - a missing required key, null for a required key, a value of the wrong JSON type, a number
//    that is not integral or does not fit an integer field, or an enumeration text outside its
//    raw values fails the whole message with `JsonDecodeError`;
//  - optional fields read a missing key and null alike as absent;
//  - integers are read exactly, never through a double. Whether a number is integral is decided
//    on its decimal text while parsing: "7", "7.0", "7.000", "1e2", "1.5e1" and "-0.0" are the
//    integers 7, 7, 7, 100, 15 and 0, while "7.5" and "1e-1" are not integers and a value
//    outside -2^63 .. 2^64-1 ("1e400", "18446744073709551616") fits no integer field;
//  - the byte limit is checked before any parsing, and input holding a NUL byte (which no
//    JSON text holds) is refused before it reaches the parser;
//  - nesting is bounded while parsing (`maximumNesting`), so a refused document is never built.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace TessivaneSensors {

/// The one failure of strict decoding. Decoders that answer "absent" catch it at their edge.
class JsonDecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Well-formed JSON refused because what it would build holds more memory than its reader
/// allows.
class JsonSizeError : public JsonDecodeError {
public:
    using JsonDecodeError::JsonDecodeError;
};

namespace Json {

/// The deepest nesting of arrays and objects any reader takes: the outermost container is level
/// 0, and a container below level 512 is refused. The platform's JSON reader has the same
/// bound; it keeps a hostile document from costing more than its bytes allow.
inline constexpr int maximumNesting = 512;

/// The exact integer a JSON number text denotes, decided on its decimal digits and never
/// through a double: a non-negative value as `std::uint64_t` (from "0", "-0.0", "7.0", "1e2",
/// up to "18446744073709551615"), a negative one as `std::int64_t` (down to
/// "-9223372036854775808"). Absent when the text is not a JSON number, when the number is not
/// integral ("7.5", "1e-400"), and when it lies outside both ranges ("1e400").
using IntegralNumber = std::variant<std::uint64_t, std::int64_t>;
std::optional<IntegralNumber> integralNumber(std::string_view text);

/// How a parsed document holds numbers written with a fraction or an exponent.
enum class Numbers {
    /// As integers when `integralNumber` reads them as one ("7.0" is the integer 7), so that
    /// integer fields accept every spelling of an integer; other numbers as doubles. What
    /// every decoder of a message uses.
    integral,
    /// As doubles, exactly as the parser reads them ("1.0" stays a double): for values passed
    /// on rather than decoded, whose spelling means something to whoever reads them next.
    asWritten,
};

/// Parses `bytes` as one JSON document. Empty input, input longer than `maximumBytes`
/// (tested before parsing), input holding a NUL byte, invalid UTF-8, malformed JSON, a number
/// too large for a double and nesting past `maximumNesting` (refused while parsing, before the
/// rest is built) give absent.
std::optional<nlohmann::json> parse(std::string_view bytes, std::size_t maximumBytes,
                                    Numbers numbers = Numbers::integral);

/// The same, throwing `JsonDecodeError` instead of answering absent.
nlohmann::json parseOrThrow(std::string_view bytes, std::size_t maximumBytes, Numbers numbers = Numbers::integral);

/// Exact integer conversion of a JSON integer value. Documents from `parse` hold every
/// integral number as an integer; a double left in a document is not integral or is out of
/// range, and a double cannot say anyway whether "9007199254740993.0" meant that integer, so it
/// is refused. Throws `JsonDecodeError` for any other value or when the value does not fit `T`.
template <class T>
T integer(const nlohmann::json& value, std::string_view what = "value");

/// A finite JSON number as a double (integer tokens included).
double number(const nlohmann::json& value, std::string_view what = "value");
bool boolean(const nlohmann::json& value, std::string_view what = "value");
std::string string(const nlohmann::json& value, std::string_view what = "value");

/// Reads the fields of one JSON object strictly. Holds a reference: the document must outlive it.
class ObjectReader {
public:
    /// Throws `JsonDecodeError` unless `value` is an object.
    explicit ObjectReader(const nlohmann::json& value, std::string_view what = "object");

    bool has(std::string_view key) const;  ///< present and not null

    /// The raw value of a required key (present and not null).
    const nlohmann::json& required(std::string_view key) const;
    /// The raw value of an optional key; nullptr for missing or null.
    const nlohmann::json* optional(std::string_view key) const;

    std::string string(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;
    double number(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;

    template <class T>
    T integer(std::string_view key) const {
        return Json::integer<T>(required(key), key);
    }
    template <class T>
    std::optional<T> optionalInteger(std::string_view key) const {
        const nlohmann::json* v = optional(key);
        if (!v) return std::nullopt;
        return Json::integer<T>(*v, key);
    }

    ObjectReader object(std::string_view key) const;
    const nlohmann::json& array(std::string_view key) const;  ///< required, must be an array

    /// An enumeration read from its text raw value; `fromRaw` answers absent for unknown texts.
    template <class E, class F>
    E enumeration(std::string_view key, F&& fromRaw) const {
        std::optional<E> e = fromRaw(string(key));
        if (!e) throw JsonDecodeError("unknown value for " + std::string(key));
        return *e;
    }

    const nlohmann::json& json() const { return value_; }

private:
    const nlohmann::json& value_;
};

/// Decodes every element of a JSON array with `element`, failing on the first bad one.
/// `maximumCount` is checked before any element is decoded.
template <class T>
std::vector<T> array(const nlohmann::json& value, std::size_t maximumCount,
                     const std::function<T(const nlohmann::json&)>& element,
                     std::string_view what = "array");

}  // namespace Json
}  // namespace TessivaneSensors

#include "TessivaneSensors/json/JsonReaderImpl.h"
