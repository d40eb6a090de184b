/*
 * Compares, describes, validates and converts PropertyList values, and writes and reads them as
 * XML property lists. Booleans, integers and reals compare by value across kinds. The
 * PropertyListConversion functions read numbers and texts leniently, clamping or falling back to
 * zero instead of failing. PropertyListXml::encode writes the document text itself, indented with
 * one tab per depth, and fails on an invalid text, an out-of-range date or nesting deeper than
 * 512. decode hands the text to libplist, converts the node tree it returns into a PropertyList,
 * and frees the tree afterwards.
 */
#include "TessivaneSensors/platform/PropertyList.h"

#include <plist/plist.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include "TessivaneSensors/json/Unicode.h"

namespace TessivaneSensors {
namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr double referenceDateOffset = 978307200.0;

// Precondition: both values are numbers; operator== calls this only then. When neither is a
// Boolean or an integer, both are dereferenced as reals. For example, true equals integer 1 and
// real 1.0, while 1.5 equals no integer.
bool equalNumbers(const PropertyList& a, const PropertyList& b) {
    // Integers (and Booleans) compare exactly; a real equals an integer only when it holds
    // exactly that integral value. Not-a-number equals itself so that a stored copy of it can
    // be recognised.
    const auto asInteger = [](const PropertyList& v) -> std::optional<std::int64_t> {
        if (const bool* b = v.boolean()) return *b ? 1 : 0;
        if (const std::int64_t* i = v.integer()) return *i;
        return std::nullopt;
    };
    const auto ia = asInteger(a);
    const auto ib = asInteger(b);
    if (ia && ib) return *ia == *ib;
    if (!ia && !ib) {
        const double x = *a.real();
        const double y = *b.real();
        return x == y || (std::isnan(x) && std::isnan(y));
    }
    const std::int64_t integer = ia ? *ia : *ib;
    const double real = ia ? *b.real() : *a.real();
    // The range test comes before the cast because converting a double outside int64's range is
    // undefined. -2^63 is admitted and 2^63 is excluded. NaN fails both comparisons and is
    // rejected here.
    if (!(real >= -9223372036854775808.0 && real < 9223372036854775808.0)) return false;
    // A real with a fraction never equals an integer: 2.5 truncates to 2, which differs from 2.5.
    if (std::trunc(real) != real) return false;
    return static_cast<std::int64_t>(real) == integer;
}

// Gives the shortest text that reads back as the same double, e.g. 0.1 gives "0.1". NaN of either
// sign is written "nan", and the infinities are written "inf" and "-inf".
std::string shortestReal(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // 64 bytes is well above the longest shortest form of a double, so to_chars has room for any
    // value.
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    std::string text(buffer.data(), result.ptr);
    // The platform writes exponents with a sign and at least two digits ("1e+20").
    if (const auto e = text.find('e'); e != std::string::npos) {
        std::string mantissa = text.substr(0, e);
        std::string exponent = text.substr(e + 1);
        char sign = '+';
        if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) {
            sign = exponent[0];
            exponent.erase(0, 1);
        }
        if (exponent.size() < 2) exponent.insert(0, "0");
        text = mantissa + "e" + sign + exponent;
    }
    return text;
}

// Builds a one-line, JSON-like text: strings quoted and escaped, data as its byte count, dates as
// seconds since 1970, dictionary keys written as strings. Past depth 64 it writes "..." instead of
// going deeper, which bounds the recursion.
void describe(const PropertyList& value, std::string& out, std::size_t depth) {
    if (depth > 64) {
        out += "...";
        return;
    }
    switch (value.kind()) {
    case PropertyList::Kind::boolean: out += *value.boolean() ? "true" : "false"; break;
    case PropertyList::Kind::integer: out += std::to_string(*value.integer()); break;
    case PropertyList::Kind::real: out += shortestReal(*value.real()); break;
    case PropertyList::Kind::string:
        out += '"';
        for (char c : Unicode::sanitizeUtf8(*value.string())) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += c;
            } else if (static_cast<unsigned char>(c) < 0x20) {
                static constexpr char digits[] = "0123456789abcdef";
                out += "\\u00";
                // c is below 0x20 here and so non-negative, so both the shift and the mask stay
                // within the digit table.
                out += digits[(c >> 4) & 0xf];
                out += digits[c & 0xf];
            } else {
                out += c;
            }
        }
        out += '"';
        break;
    case PropertyList::Kind::data: out += "<" + std::to_string(value.data()->size()) + " bytes>"; break;
    case PropertyList::Kind::date:
        out += "date(" + shortestReal(value.date()->secondsSince1970) + ")";
        break;
    case PropertyList::Kind::array: {
        out += '[';
        bool first = true;
        for (const auto& element : *value.array()) {
            if (!first) out += ", ";
            first = false;
            describe(element, out, depth + 1);
        }
        out += ']';
        break;
    }
    case PropertyList::Kind::dictionary: {
        out += '{';
        bool first = true;
        for (const auto& [key, element] : *value.dictionary()) {
            if (!first) out += ", ";
            first = false;
            // The key is wrapped in a string PropertyList so that it gets the same quoting and
            // escaping as a string value.
            describe(PropertyList(key), out, depth + 1);
            out += ": ";
            describe(element, out, depth + 1);
        }
        out += '}';
        break;
    }
    }
}

// Strings and dictionary keys must be valid UTF-8, and no value may lie more than maximumDepth
// levels below the root, which is depth 0. With maximumDepth 1, an array of arrays of integers
// fails (the integers are at depth 2), but an array of empty arrays passes.
bool validBelow(const PropertyList& value, std::size_t depth, std::size_t maximumDepth) {
    if (depth > maximumDepth) return false;
    switch (value.kind()) {
    case PropertyList::Kind::string: return Unicode::isValidUtf8(*value.string());
    case PropertyList::Kind::array:
        for (const auto& element : *value.array()) {
            if (!validBelow(element, depth + 1, maximumDepth)) return false;
        }
        return true;
    case PropertyList::Kind::dictionary:
        for (const auto& [key, element] : *value.dictionary()) {
            if (!Unicode::isValidUtf8(key) || !validBelow(element, depth + 1, maximumDepth)) return false;
        }
        return true;
    default: return true;
    }
}

// The same six characters that isspace accepts in the C locale, tested directly so the current
// locale does not matter.
bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// Numbers are compared before kinds are, so integer 1 equals both real 1.0 and true. Only
// non-numbers must match in kind.
bool PropertyList::operator==(const PropertyList& other) const {
    if (isNumber() && other.isNumber()) return equalNumbers(*this, other);
    if (kind() != other.kind()) return false;
    switch (kind()) {
    case Kind::string: return *string() == *other.string();
    case Kind::data: return *data() == *other.data();
    case Kind::date: return *date() == *other.date();
    case Kind::array: return *array() == *other.array();
    case Kind::dictionary: return *dictionary() == *other.dictionary();
    default: return false;  // numbers handled above
    }
}

std::string PropertyList::description() const {
    std::string out;
    describe(*this, out, 0);
    return out;
}

// maximumDepth counts levels below the value itself.
bool PropertyList::isValid(std::size_t maximumDepth) const { return validBelow(*this, 0, maximumDepth); }

namespace PropertyListConversion {

// Booleans give "1" or "0", and reals give shortestReal's form. A non-number gives nothing.
std::optional<std::string> numberText(const PropertyList& value) {
    if (const bool* b = value.boolean()) return std::string(*b ? "1" : "0");
    if (const std::int64_t* i = value.integer()) return std::to_string(*i);
    if (const double* d = value.real()) return shortestReal(*d);
    return std::nullopt;
}

// Skips white space, one sign and any leading zeros, then the first remaining character decides:
// Y, y, T, t or a digit 1–9 means true. So " -007" is true, while "0", "no" and "" are false.
bool textBool(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isWhite(text[i])) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i >= text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

std::int64_t textInteger(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isWhite(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulate as a negative number so that the smallest integer is reachable; clamp on overflow.
    std::int64_t result = 0;
    bool overflow = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // After an overflow, the remaining digits are still consumed but no longer change the
        // result.
        if (!overflow) {
            // Tests whether result*10 - digit would fall below the minimum, without computing it.
            // The division truncates toward zero, so the test is exact. With digit 8, the bound is
            // -922337203685477580, so that result still reaches the minimum. With digit 9, the
            // bound is -922337203685477579, so the same result overflows.
            if (result < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
                overflow = true;
            } else {
                result = result * 10 - digit;
            }
        }
    }
    // A run of digits too long for 64 bits clamps: "99999999999999999999" gives the maximum, and
    // "-99999999999999999999" gives the minimum.
    if (overflow) return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    if (negative) return result;
    // "9223372036854775808" reaches the minimum without setting overflow, and negating it would
    // overflow, so it clamps to the maximum here.
    return result == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -result;
}

// Reads a decimal prefix: white space, an optional sign, digits with an optional fraction, then an
// exponent only if digits follow it. Anything after that is ignored. "  +1.5e3x" reads "1.5e3",
// giving 1500, and "2e" gives 2. Text with no mantissa digits, such as "inf", ".", or "-", gives
// 0.0.
double textDouble(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && isWhite(text[i])) ++i;
    const std::size_t start = i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t digitsStart = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    std::size_t mantissaDigits = i - digitsStart;
    if (i < text.size() && text[i] == '.') {
        ++i;
        const std::size_t fractionStart = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        mantissaDigits += i - fractionStart;
    }
    if (mantissaDigits == 0) return 0.0;
    // An exponent counts only when digits follow it.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        const std::size_t exponentStart = j;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        if (j > exponentStart) i = j;
    }
    std::string number(text.substr(start, i - start));
    // std::from_chars accepts a leading '-' but not a '+', so the plus sign is dropped.
    if (!number.empty() && number[0] == '+') number.erase(0, 1);
    double value = 0.0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        const bool negative = number[0] == '-';
        // Too large gives infinity, too small gives zero, as strtod does.
        const auto e = number.find_first_of("eE");
        // number[e + 1] exists because an exponent is kept only when digits follow it. "1e400"
        // gives infinity, and "-1e-400" gives -0.0.
        const bool hugeExponent = e != std::string::npos && number[e + 1] != '-';
        const double magnitude = hugeExponent || e == std::string::npos ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }
    return value;
}

// Any nonzero number is true; NaN also reads as true, since it compares unequal to 0.0.
std::optional<bool> numberBool(const PropertyList& value) {
    if (const bool* b = value.boolean()) return *b;
    if (const std::int64_t* i = value.integer()) return *i != 0;
    if (const double* d = value.real()) return *d != 0.0;
    return std::nullopt;
}

// Reals truncate toward zero and clamp at the ends: 2.9 gives 2, -2.9 gives -2, 1e19 gives the
// maximum, and NaN gives 0.
std::optional<std::int64_t> numberInteger(const PropertyList& value) {
    if (const bool* b = value.boolean()) return *b ? 1 : 0;
    if (const std::int64_t* i = value.integer()) return *i;
    if (const double* d = value.real()) {
        if (std::isnan(*d)) return 0;
        if (*d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
        if (*d < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
        return static_cast<std::int64_t>(*d);
    }
    return std::nullopt;
}

std::optional<double> numberDouble(const PropertyList& value) {
    if (const bool* b = value.boolean()) return *b ? 1.0 : 0.0;
    // Integers beyond 2^53 in magnitude round to the nearest double.
    if (const std::int64_t* i = value.integer()) return static_cast<double>(*i);
    if (const double* d = value.real()) return *d;
    return std::nullopt;
}

}  // namespace PropertyListConversion

namespace PropertyListXml {
namespace {

// The nesting limit for both writing and reading; deeper values make encode or decode fail instead
// of recursing further.
constexpr std::size_t maximumDepth = 512;
// Property-list dates are held by the reader as signed 32-bit seconds from 2001.
constexpr double earliestDate = -2147483648.0 + referenceDateOffset;
constexpr double latestDate = 2147483647.0 + referenceDateOffset;

// Writes &, < and > as entities, and control bytes other than tab and line feed as &#xHH;. For
// example, a carriage return (0x0D) becomes "&#x0D;".
void appendEscaped(std::string& out, std::string_view text) {
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            if (byte < 0x20 && c != '\t' && c != '\n') {
                // XML cannot carry these characters raw; a reference keeps them (and a carriage
                // return, which XML would otherwise fold into a line feed).
                static constexpr char digits[] = "0123456789ABCDEF";
                out += "&#x";
                out += digits[byte >> 4];
                out += digits[byte & 0xf];
                out += ';';
            } else {
                out += c;
            }
        }
    }
}

// Standard base64 with padding: each three bytes become four characters. One leftover byte gives
// two characters and "==", and two leftover bytes give three characters and "=". So 4 bytes encode
// to 8 characters.
void appendBase64(std::string& out, const PropertyList::Data& bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::size_t i = 0;
    // i + 2 < size limits the loop to whole triples. The remainder is 0, 1 or 2 bytes, handled
    // below.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    if (i + 1 == bytes.size()) {
        const std::uint32_t n = bytes[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
}

// Text written to the XML must hold no NUL and be valid UTF-8. Otherwise encoding fails rather
// than change the text.
bool validText(std::string_view text) {
    return text.find('\0') == std::string_view::npos && Unicode::isValidUtf8(text);
}

bool appendValue(std::string& out, const PropertyList& value, std::size_t depth);

// The opening tag's indentation is left to the caller: appendValue writes it before calling, and
// at depth 0 there is none. Keys sit one tab deeper, and values are written by appendValue at
// depth + 1. On failure, `out` keeps the partial text, which each encode discards.
bool appendDictionary(std::string& out, const PropertyList::Dictionary& dictionary, std::size_t depth) {
    if (dictionary.empty()) {
        out += "<dict/>\n";
        return true;
    }
    out += "<dict>\n";
    for (const auto& [key, element] : dictionary) {
        if (!validText(key)) return false;
        out.append(depth + 1, '\t');
        out += "<key>";
        appendEscaped(out, key);
        out += "</key>\n";
        if (!appendValue(out, element, depth + 1)) return false;
    }
    out.append(depth, '\t');
    out += "</dict>\n";
    return true;
}

bool appendValue(std::string& out, const PropertyList& value, std::size_t depth) {
    // The depth test comes first, so nesting beyond 512 fails before anything is written for this
    // value.
    if (depth > maximumDepth) return false;
    out.append(depth, '\t');
    switch (value.kind()) {
    case PropertyList::Kind::boolean: out += *value.boolean() ? "<true/>\n" : "<false/>\n"; break;
    case PropertyList::Kind::integer: {
        std::array<char, 24> buffer{};
        const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), *value.integer()).ptr;
        out += "<integer>";
        out.append(buffer.data(), end);
        out += "</integer>\n";
        break;
    }
    case PropertyList::Kind::real: {
        const double d = *value.real();
        // The XML form spells non-finite values "nan", "+infinity" and "-infinity" rather than
        // shortestReal's "inf".
        std::string text = std::isnan(d) ? "nan" : std::isinf(d) ? (d > 0 ? "+infinity" : "-infinity") : shortestReal(d);
        out += "<real>" + text + "</real>\n";
        break;
    }
    case PropertyList::Kind::string:
        if (!validText(*value.string())) return false;
        out += "<string>";
        appendEscaped(out, *value.string());
        out += "</string>\n";
        break;
    case PropertyList::Kind::data:
        out += "<data>";
        appendBase64(out, *value.data());
        out += "</data>\n";
        break;
    case PropertyList::Kind::date: {
        // floor drops fractional seconds toward the earlier second, so -0.5 becomes -1, written
        // 1969-12-31T23:59:59Z. The negated range test also rejects NaN.
        const double seconds = std::floor(value.date()->secondsSince1970);
        if (!(seconds >= earliestDate && seconds <= latestDate)) return false;
        const std::time_t t = static_cast<std::time_t>(seconds);
        std::tm parts{};
        if (!gmtime_r(&t, &parts)) return false;
        char buffer[32];
        // 32 bytes hold the 20-character result, since the allowed range (seconds from 2001 that
        // fit in 32 bits) covers only four-digit years, from late 1932 to early 2069.
        std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &parts);
        out += "<date>";
        out += buffer;
        out += "</date>\n";
        break;
    }
    case PropertyList::Kind::array:
        if (value.array()->empty()) {
            out += "<array/>\n";
            break;
        }
        out += "<array>\n";
        for (const auto& element : *value.array()) {
            if (!appendValue(out, element, depth + 1)) return false;
        }
        out.append(depth, '\t');
        out += "</array>\n";
        break;
    case PropertyList::Kind::dictionary:
        if (!appendDictionary(out, *value.dictionary(), depth)) return false;
        break;
    }
    return true;
}

struct PlistDeleter {
    // This goes through this program's plist_free forwarder, which calls nothing when the library
    // has no entry.
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<void, PlistDeleter>;

// libplist's dictionary iterator and the keys it returns are released with free.
struct MallocDeleter {
    void operator()(void* p) const { std::free(p); }
};

// Converts libplist's node tree recursively. A null node, depth beyond 512 or a node type not
// listed makes this level fail, and each caller passes that failure up, so decode fails as a
// whole.
std::optional<PropertyList> convert(plist_t node, std::size_t depth) {
    if (!node || depth > maximumDepth) return std::nullopt;
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return PropertyList(b != 0);
    }
    case PLIST_UINT: {
        // The reader keeps every integer as its 64-bit two's-complement pattern.
        std::uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // Values above the int64 maximum wrap to negative: 2^64 - 1 becomes -1.
        return PropertyList(static_cast<std::int64_t>(u));
    }
    case PLIST_UID: {
        std::uint64_t u = 0;
        plist_get_uid_val(node, &u);
        return PropertyList(static_cast<std::int64_t>(u));
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return PropertyList(d);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        std::uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        // A string node that yields no text pointer becomes an empty text.
        if (!text) return PropertyList(std::string());
        return PropertyList(Unicode::sanitizeUtf8(std::string_view(text, length)));
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        PropertyList::Data data;
        // The bytes are copied because the libplist tree is freed when decode returns.
        if (bytes && length) data.assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
        return PropertyList(std::move(data));
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        // libplist gives whole seconds and microseconds since 2001. Adding the offset gives
        // seconds since 1970: 0 seconds and 500000 microseconds give 978307200.5.
        return PropertyList(PropertyList::Date{seconds + referenceDateOffset + microseconds / 1e6});
    }
    case PLIST_ARRAY: {
        PropertyList::Array array;
        const std::uint32_t count = plist_array_get_size(node);
        array.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            auto element = convert(plist_array_get_item(node, i), depth + 1);
            // One element that fails to convert makes the whole array fail.
            if (!element) return std::nullopt;
            array.push_back(std::move(*element));
        }
        return PropertyList(std::move(array));
    }
    case PLIST_DICT: {
        PropertyList::Dictionary dictionary;
        plist_dict_iter raw = nullptr;
        plist_dict_new_iter(node, &raw);
        std::unique_ptr<void, MallocDeleter> iter(raw);
        // A null iterator, which is also what the forwarder writes without the library, makes the
        // dictionary fail.
        if (!iter) return std::nullopt;
        for (;;) {
            char* rawKey = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iter.get(), &rawKey, &item);
            // The key is owned straight away, so it is freed on every path, the early return
            // included.
            std::unique_ptr<char, MallocDeleter> key(rawKey);
            // A null item marks the end of the iteration.
            if (!item) break;
            auto element = convert(item, depth + 1);
            if (!element || !key) return std::nullopt;
            // Keys are sanitized like string values, and a later key equal to an earlier one
            // replaces its value.
            dictionary.insert_or_assign(Unicode::sanitizeUtf8(key.get()), std::move(*element));
        }
        return PropertyList(std::move(dictionary));
    }
    default: return std::nullopt;
    }
}

}  // namespace

namespace {

constexpr std::string_view documentHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n";

}  // namespace

std::optional<std::string> encode(const PropertyList& value) {
    std::string out(documentHead);
    // On an invalid text or date, or excess depth, the partly written document is discarded and
    // nothing is returned.
    if (!appendValue(out, value, 0)) return std::nullopt;
    out += "</plist>\n";
    return out;
}

std::optional<std::string> encode(const PropertyList::Dictionary& dictionary) {
    std::string out;
    // 64 bytes per entry is only an estimate; the string still grows as needed.
    out.reserve(documentHead.size() + 64 * dictionary.size() + 64);
    out += documentHead;
    if (!appendDictionary(out, dictionary, 0)) return std::nullopt;
    out += "</plist>\n";
    return out;
}

std::optional<PropertyList> decode(std::string_view document) {
    // Empty input fails at once. The length must fit libplist's 32-bit parameter, so larger
    // documents are rejected rather than truncated.
    if (document.empty() || document.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    plist_t raw = nullptr;
    plist_from_memory(document.data(), static_cast<std::uint32_t>(document.size()), &raw);
    // The handle frees libplist's tree on return, after convert has copied everything it needs.
    PlistHandle root(raw);
    if (!root) return std::nullopt;
    return convert(root.get(), 0);
}

}  // namespace PropertyListXml
}  // namespace TessivaneSensors
