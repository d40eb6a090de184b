#pragma once

// A property-list value: the dynamically typed value that settings hold. It can be a Boolean,
// a 64-bit integer (signed, or unsigned above the signed range, as property lists allow), a
// real, UTF-8 text, data (bytes), a date, an array or a dictionary with text keys, nested to any
// depth. Absent is not a value of its own: callers use
// std::optional<PropertyList>.
//
// Equality is the deep property-list equality of the platform: numbers (Booleans, integers and
// reals alike) compare by numeric value, text by content, data by bytes, dates by instant and
// containers element by element.

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace TessivaneSensors {

class PropertyList {
public:
    using Data = std::vector<std::uint8_t>;
    /// An instant, as seconds since 2001-01-01 00:00:00 UTC: the count the binary form stores,
    /// so that every date read from a binary file is written back to the bit.
    struct Date {
        double secondsSince2001 = 0;
        bool operator==(const Date&) const = default;
    };
    using Array = std::vector<PropertyList>;
    using Dictionary = std::map<std::string, PropertyList>;

    PropertyList() : value_(false) {}
    PropertyList(bool value) : value_(value) {}
    template <class Integer,
              std::enable_if_t<std::is_integral_v<Integer> && !std::is_same_v<Integer, bool> &&
                                   !std::is_same_v<Integer, char> &&
                                   (sizeof(Integer) < 8 || std::is_signed_v<Integer>),
                               int> = 0>
    PropertyList(Integer value) : value_(static_cast<std::int64_t>(value)) {}
    /// An unsigned 64-bit integer: held as a signed one when it fits, else as itself.
    template <class Unsigned,
              std::enable_if_t<std::is_integral_v<Unsigned> && std::is_unsigned_v<Unsigned> && sizeof(Unsigned) == 8 &&
                                   !std::is_same_v<Unsigned, bool>,
                               int> = 0>
    PropertyList(Unsigned value) {
        if (value <= static_cast<Unsigned>(INT64_MAX)) {
            value_ = static_cast<std::int64_t>(value);
        } else {
            value_ = static_cast<std::uint64_t>(value);
        }
    }
    PropertyList(double value) : value_(value) {}
    PropertyList(float value) : value_(static_cast<double>(value)) {}
    PropertyList(const char* text) : value_(std::string(text)) {}
    PropertyList(std::string_view text) : value_(std::string(text)) {}
    PropertyList(std::string text) : value_(std::move(text)) {}
    PropertyList(Data bytes) : value_(std::move(bytes)) {}
    PropertyList(Date date) : value_(date) {}
    PropertyList(Array array) : value_(std::move(array)) {}
    PropertyList(Dictionary dictionary) : value_(std::move(dictionary)) {}

    /// `unsignedInteger` holds only values above the largest signed 64-bit integer.
    enum class Kind { boolean, integer, real, string, data, date, array, dictionary, unsignedInteger };
    Kind kind() const { return static_cast<Kind>(value_.index()); }

    /// The held value when it is of exactly that kind, else null. No conversion takes place.
    const bool* boolean() const { return std::get_if<bool>(&value_); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value_); }
    const std::uint64_t* unsignedInteger() const { return std::get_if<std::uint64_t>(&value_); }
    const double* real() const { return std::get_if<double>(&value_); }
    const std::string* string() const { return std::get_if<std::string>(&value_); }
    const Data* data() const { return std::get_if<Data>(&value_); }
    const Date* date() const { return std::get_if<Date>(&value_); }
    const Array* array() const { return std::get_if<Array>(&value_); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value_); }
    Array* array() { return std::get_if<Array>(&value_); }
    Dictionary* dictionary() { return std::get_if<Dictionary>(&value_); }

    /// True for Booleans, integers and reals: the values the platform holds as numbers.
    bool isNumber() const {
        return kind() == Kind::boolean || kind() == Kind::integer || kind() == Kind::real ||
               kind() == Kind::unsignedInteger;
    }

    /// Deep property-list equality (see above).
    bool operator==(const PropertyList& other) const;

    /// A readable one-line description of the value, for diagnostics; never throws.
    std::string description() const;

    /// Whether every text in the value (keys included) is valid UTF-8, as the platform's text
    /// type requires, and the nesting stays within `maximumDepth`: a property list at all.
    bool isValid(std::size_t maximumDepth = 512) const;

    /// Whether the value can be written to a settings file (a binary property list) and read
    /// back unchanged: valid, and every date a finite instant. Any character, NUL included, is
    /// storable text.
    bool isStorable(std::size_t maximumDepth = 512) const;

    /// Whether the value can also be written as an XML property list: storable, with no text
    /// holding a character XML 1.0 cannot hold (controls other than tab, line feed and carriage
    /// return; U+FFFE, U+FFFF) and every date in the years 1 to 9999. A storable value is not
    /// always read back unchanged: the XML writer keeps whole seconds only, flooring every date
    /// (0.5 s after 2001 is written as 2001-01-01T00:00:00Z, 1 µs before it as the second
    /// before), though the reader keeps the fractions it finds.
    bool isStorableAsXml(std::size_t maximumDepth = 512) const;

private:
    std::variant<bool, std::int64_t, double, std::string, Data, Date, Array, Dictionary, std::uint64_t> value_;
};

/// The conversions of the platform's number and text classes that typed reads rely on.
namespace PropertyListConversion {

/// A number's text (`stringValue`): "1"/"0" for Booleans, decimal integers, and reals in their
/// shortest round-trip form ("3.7", "42", "1e+20", "nan", "inf"). Absent for other kinds.
std::optional<std::string> numberText(const PropertyList& value);

/// Text conversions with leading-number parsing: surrounding white space is skipped, then an
/// optional sign and as many digits as follow; text without a leading number gives 0 / false.
/// `textBool` is true for text that begins with Y, y, T or t or a non-zero digit (after white
/// space, an optional sign and leading zeros).
bool textBool(std::string_view text);
std::int64_t textInteger(std::string_view text);
double textDouble(std::string_view text);

/// A number's conversions (`boolValue`, `integerValue`, `doubleValue`); absent for non-numbers.
/// Reals out of the integer range clamp to the nearest end, not-a-number gives 0.
std::optional<bool> numberBool(const PropertyList& value);
std::optional<std::int64_t> numberInteger(const PropertyList& value);
std::optional<double> numberDouble(const PropertyList& value);

}  // namespace PropertyListConversion

/// The bounds every property-list reader here keeps, and so every writer: a document nested
/// deeper, or holding more values, is not read at all (its reading would cost the reader's stack
/// or memory without bound). The top value is at depth 0; every key of a dictionary counts as a
/// value of its own, as the binary form stores it as one.
namespace PropertyListBounds {
inline constexpr std::size_t maximumDepth = 512;
inline constexpr std::size_t maximumValues = std::size_t{1} << 20;
}  // namespace PropertyListBounds

/// A property-list document as the readers give it.
///
/// The readers never repair and never guess: a value is read exactly as the document holds it,
/// or not at all. Where the form holds what no value here can hold exactly (text that is not
/// valid in its encoding, such as an unpaired UTF-16 surrogate or a byte above 127 in an ASCII
/// string; a key named twice in one dictionary; an integer beyond 64 bits or not in decimal
/// digits; a number, date or data text that does not parse; a UID), the entry of the top
/// dictionary that holds it is left out and named in `unreadKeys`, and the rest is read. Only a
/// document whose structure is broken, that is beyond the bounds above, or whose top value is
/// no dictionary and holds such a value, is not read at all (`value` absent).
struct PropertyListReading {
    std::optional<PropertyList> value;
    /// The keys left out, each once, in the order met; a key that is not valid UTF-8 itself is
    /// named with U+FFFD in place of its ill-formed sequences.
    std::vector<std::string> unreadKeys;
};

/// The XML property-list file format.
namespace PropertyListXml {

/// Encodes `value` as an XML property-list document. A carriage return is written as a
/// character reference so that it reads back unchanged. A date is written in whole seconds,
/// floored (2001-01-01T00:00:00Z for 0.5 s after 2001, 2000-12-31T23:59:59Z for 1 µs before),
/// so a fraction of a second does not survive the round trip, though `read` keeps fractions.
/// Returns absent when the value cannot be written (see `PropertyList::isStorableAsXml`).
std::optional<std::string> encode(const PropertyList& value);
std::optional<std::string> encode(const PropertyList::Dictionary& dictionary);

/// Reads a property-list document, XML or binary (the settings files and bundles' Info.plist
/// files hold either); see `PropertyListReading`. Every value read can be written back to a
/// settings file (`PropertyList::isStorable`). libplist is never involved: its readers recurse
/// without bound.
PropertyListReading read(std::string_view document);

/// The value of `read`: absent when the document is not read at all.
std::optional<PropertyList> decode(std::string_view document);

}  // namespace PropertyListXml

}  // namespace TessivaneSensors
