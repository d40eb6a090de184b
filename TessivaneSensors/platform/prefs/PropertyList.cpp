#include "TessivaneSensors/platform/prefs/PropertyList.h"

#include <plist/plist.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/Base64.h"
#include "TessivaneSensors/platform/prefs/PropertyListBinary.h"

namespace TessivaneSensors {
namespace {

// Seconds between 1970-01-01 and 2001-01-01, the epoch of property-list dates.
constexpr double referenceDateOffset = 978307200.0;

bool equalNumbers(const PropertyList& a, const PropertyList& b) {
    // Integers (and Booleans) compare exactly; a real equals an integer only when it holds
    // exactly that integral value. Not-a-number equals itself so that a stored copy of it can
    // be recognised.
    const auto asInteger = [](const PropertyList& v) -> std::optional<__int128> {
        if (const bool* b = v.boolean()) return *b ? 1 : 0;
        if (const std::int64_t* i = v.integer()) return *i;
        if (const std::uint64_t* u = v.unsignedInteger()) return static_cast<__int128>(*u);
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
    const __int128 integer = ia ? *ia : *ib;
    const double real = ia ? *b.real() : *a.real();
    if (!(real >= -9223372036854775808.0 && real < 18446744073709551616.0)) return false;
    if (std::trunc(real) != real) return false;
    return static_cast<__int128>(real) == integer;
}

std::string shortestReal(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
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

void describe(const PropertyList& value, std::string& out, std::size_t depth) {
    if (depth > 64) {
        out += "...";
        return;
    }
    switch (value.kind()) {
    case PropertyList::Kind::boolean: out += *value.boolean() ? "true" : "false"; break;
    case PropertyList::Kind::integer: out += std::to_string(*value.integer()); break;
    case PropertyList::Kind::unsignedInteger: out += std::to_string(*value.unsignedInteger()); break;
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
            describe(PropertyList(key), out, depth + 1);
            out += ": ";
            describe(element, out, depth + 1);
        }
        out += '}';
        break;
    }
    }
}

// Text an XML property list can hold and every reader reads back: valid UTF-8 without the
// characters XML 1.0 forbids (C0 controls other than tab, line feed and carriage return, and
// U+FFFE and U+FFFF, written in UTF-8 as EF BF BE and EF BF BF).
bool storableText(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF))
            return false;
    }
    return Unicode::isValidUtf8(text);
}

// Dates the XML form carries: whole seconds from 0001-01-01 to 9999-12-31 (four-digit years,
// as every reader of the format expects).
constexpr double firstStorableDate = -62135596800.0;  // 0001-01-01T00:00:00Z
constexpr double lastStorableDate = 253402300799.0;   // 9999-12-31T23:59:59Z

bool storableDate(double secondsSince1970) {
    const double seconds = std::floor(secondsSince1970);
    return seconds >= firstStorableDate && seconds <= lastStorableDate;
}

enum class Rule { valid, storable, xml };

bool validBelow(const PropertyList& value, std::size_t depth, std::size_t maximumDepth, Rule rule) {
    if (depth > maximumDepth) return false;
    const auto text = [rule](std::string_view t) { return rule == Rule::xml ? storableText(t) : Unicode::isValidUtf8(t); };
    switch (value.kind()) {
    case PropertyList::Kind::string: return text(*value.string());
    case PropertyList::Kind::date:
        if (rule == Rule::xml) return storableDate(value.date()->secondsSince1970);
        return rule == Rule::valid || std::isfinite(value.date()->secondsSince1970);
    case PropertyList::Kind::array:
        for (const auto& element : *value.array()) {
            if (!validBelow(element, depth + 1, maximumDepth, rule)) return false;
        }
        return true;
    case PropertyList::Kind::dictionary:
        for (const auto& [key, element] : *value.dictionary()) {
            if (!text(key) || !validBelow(element, depth + 1, maximumDepth, rule)) return false;
        }
        return true;
    default: return true;
    }
}

/// Text from a file as valid UTF-8: plain ASCII as it is, anything else with ill-formed
/// sequences replaced.
std::string wellFormed(std::string text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return Unicode::sanitizeUtf8(text);
    }
    return text;
}

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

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

bool PropertyList::isValid(std::size_t maximumDepth) const { return validBelow(*this, 0, maximumDepth, Rule::valid); }

bool PropertyList::isStorable(std::size_t maximumDepth) const {
    return validBelow(*this, 0, maximumDepth, Rule::storable);
}

bool PropertyList::isStorableAsXml(std::size_t maximumDepth) const {
    return validBelow(*this, 0, maximumDepth, Rule::xml);
}

namespace PropertyListConversion {

std::optional<std::string> numberText(const PropertyList& value) {
    if (const bool* b = value.boolean()) return std::string(*b ? "1" : "0");
    if (const std::int64_t* i = value.integer()) return std::to_string(*i);
    if (const std::uint64_t* u = value.unsignedInteger()) return std::to_string(*u);
    if (const double* d = value.real()) return shortestReal(*d);
    return std::nullopt;
}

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
        if (!overflow) {
            if (result < (std::numeric_limits<std::int64_t>::min() + digit) / 10) {
                overflow = true;
            } else {
                result = result * 10 - digit;
            }
        }
    }
    if (overflow) return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    if (negative) return result;
    return result == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -result;
}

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
    if (!number.empty() && number[0] == '+') number.erase(0, 1);
    double value = 0.0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec == std::errc::result_out_of_range) {
        const bool negative = number[0] == '-';
        // Too large gives infinity, too small gives zero, as strtod does.
        const auto e = number.find_first_of("eE");
        const bool hugeExponent = e != std::string::npos && number[e + 1] != '-';
        const double magnitude = hugeExponent || e == std::string::npos ? std::numeric_limits<double>::infinity() : 0.0;
        return negative ? -magnitude : magnitude;
    }
    return value;
}

std::optional<bool> numberBool(const PropertyList& value) {
    if (const bool* b = value.boolean()) return *b;
    if (const std::int64_t* i = value.integer()) return *i != 0;
    if (value.unsignedInteger()) return true;  // never zero
    if (const double* d = value.real()) return *d != 0.0;
    return std::nullopt;
}

std::optional<std::int64_t> numberInteger(const PropertyList& value) {
    if (const bool* b = value.boolean()) return *b ? 1 : 0;
    if (const std::int64_t* i = value.integer()) return *i;
    if (value.unsignedInteger()) return std::numeric_limits<std::int64_t>::max();  // above the range: clamps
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
    if (const std::int64_t* i = value.integer()) return static_cast<double>(*i);
    if (const std::uint64_t* u = value.unsignedInteger()) return static_cast<double>(*u);
    if (const double* d = value.real()) return *d;
    return std::nullopt;
}

}  // namespace PropertyListConversion

namespace PropertyListXml {
namespace {

constexpr std::size_t maximumDepth = 512;

bool needsEscape(char c) {
    return c == '&' || c == '<' || c == '>' || (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n');
}

void appendEscaped(std::string& out, std::string_view text) {
    // Runs of plain characters are copied whole; only the few special ones are rewritten.
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!needsEscape(c)) continue;
        out.append(text.data() + start, i - start);
        start = i + 1;
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            if (byte < 0x20 && c != '\t' && c != '\n') {
                // A carriage return written raw would be folded into a line feed by XML readers;
                // a reference keeps it. (Other controls never get here: they cannot be stored.)
                static constexpr char digits[] = "0123456789ABCDEF";
                out += "&#x";
                out += digits[byte >> 4];
                out += digits[byte & 0xf];
                out += ';';
            }
        }
    }
    out.append(text.data() + start, text.size() - start);
}

void appendBase64(std::string& out, const PropertyList::Data& bytes) {
    out += base64Encoded(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                         Base64Alphabet::standard);
}

bool validText(std::string_view text) { return storableText(text); }

bool appendValue(std::string& out, const PropertyList& value, std::size_t depth);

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
    case PropertyList::Kind::unsignedInteger: {
        std::array<char, 24> buffer{};
        const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), *value.unsignedInteger()).ptr;
        out += "<integer>";
        out.append(buffer.data(), end);
        out += "</integer>\n";
        break;
    }
    case PropertyList::Kind::real: {
        const double d = *value.real();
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
        if (!storableDate(value.date()->secondsSince1970)) return false;
        const std::time_t t = static_cast<std::time_t>(std::floor(value.date()->secondsSince1970));
        std::tm parts{};
        if (!gmtime_r(&t, &parts)) return false;
        char buffer[64];
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                      parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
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
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistHandle = std::unique_ptr<void, PlistDeleter>;

struct MallocDeleter {
    void operator()(void* p) const { std::free(p); }
};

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
        if (!text) return PropertyList(std::string());
        return PropertyList(Unicode::sanitizeUtf8(std::string_view(text, length)));
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        PropertyList::Data data;
        if (bytes && length) data.assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
        return PropertyList(std::move(data));
    }
    case PLIST_DATE: {
        std::int32_t seconds = 0;
        std::int32_t microseconds = 0;
        plist_get_date_val(node, &seconds, &microseconds);
        return PropertyList(PropertyList::Date{seconds + referenceDateOffset + microseconds / 1e6});
    }
    case PLIST_ARRAY: {
        PropertyList::Array array;
        const std::uint32_t count = plist_array_get_size(node);
        array.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i) {
            auto element = convert(plist_array_get_item(node, i), depth + 1);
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
        if (!iter) return std::nullopt;
        for (;;) {
            char* rawKey = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, iter.get(), &rawKey, &item);
            std::unique_ptr<char, MallocDeleter> key(rawKey);
            if (!item) break;
            auto element = convert(item, depth + 1);
            if (!element || !key) return std::nullopt;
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
    if (!appendValue(out, value, 0)) return std::nullopt;
    out += "</plist>\n";
    return out;
}

std::optional<std::string> encode(const PropertyList::Dictionary& dictionary) {
    std::string out;
    out.reserve(documentHead.size() + 64 * dictionary.size() + 64);
    out += documentHead;
    if (!appendDictionary(out, dictionary, 0)) return std::nullopt;
    out += "</plist>\n";
    return out;
}

namespace {

// A direct reader of the XML documents this program writes (and the platform's own, which have
// the same shape). It is many times faster than the general reader, which matters because a
// shared domain is read again under the lock before every write. Anything it does not know
// (comments aside) makes it give up, and the general reader takes over.
class FastReader {
public:
    explicit FastReader(std::string_view text) : text_(text) {}

    std::optional<PropertyList> document() {
        skipMisc();
        if (!consume("<plist")) return std::nullopt;
        if (!skipPast('>')) return std::nullopt;
        skipMisc();
        auto value = parseValue(0);
        if (!value) return std::nullopt;
        skipMisc();
        if (!consume("</plist>")) return std::nullopt;
        skipMisc();
        if (pos_ != text_.size()) return std::nullopt;
        return value;
    }

private:
    bool consume(std::string_view token) {
        if (text_.substr(pos_, token.size()) != token) return false;
        pos_ += token.size();
        return true;
    }
    bool skipPast(char c) {
        const auto found = text_.find(c, pos_);
        if (found == std::string_view::npos) return false;
        pos_ = found + 1;
        return true;
    }
    bool skipPast(std::string_view token) {
        const auto found = text_.find(token, pos_);
        if (found == std::string_view::npos) return false;
        pos_ = found + token.size();
        return true;
    }
    void skipWhite() {
        while (pos_ < text_.size() && isWhite(text_[pos_])) ++pos_;
    }
    // White space, the XML declaration, the document type and comments.
    void skipMisc() {
        for (;;) {
            skipWhite();
            if (text_.substr(pos_, 4) == "<!--") {
                if (!skipPast("-->")) return;
            } else if (text_.substr(pos_, 2) == "<?") {
                if (!skipPast("?>")) return;
            } else if (text_.substr(pos_, 9) == "<!DOCTYPE") {
                if (!skipPast('>')) return;
            } else {
                return;
            }
        }
    }

    // Reads "<name>" or "<name/>"; gives the name and whether the element is empty.
    std::optional<std::pair<std::string_view, bool>> openTag() {
        if (pos_ >= text_.size() || text_[pos_] != '<') return std::nullopt;
        const auto end = text_.find('>', pos_);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view inside = text_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        const bool empty = !inside.empty() && inside.back() == '/';
        if (empty) inside.remove_suffix(1);
        if (inside.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;  // attributes
        return std::make_pair(inside, empty);
    }

    // The character data up to the closing tag of `name`, entities resolved.
    std::optional<std::string> textUntilClose(std::string_view name) {
        const auto end = text_.find('<', pos_);
        if (end == std::string_view::npos) return std::nullopt;
        std::string_view raw = text_.substr(pos_, end - pos_);
        pos_ = end;
        if (!consume("</") || !consume(name) || !consume(">")) return std::nullopt;
        if (raw.find('&') == std::string_view::npos) return std::string(raw);
        std::string out;
        out.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '&') {
                out += raw[i];
                continue;
            }
            const auto semicolon = raw.find(';', i);
            if (semicolon == std::string_view::npos) return std::nullopt;
            const std::string_view entity = raw.substr(i + 1, semicolon - i - 1);
            i = semicolon;
            if (entity == "lt") out += '<';
            else if (entity == "gt") out += '>';
            else if (entity == "amp") out += '&';
            else if (entity == "quot") out += '"';
            else if (entity == "apos") out += '\'';
            else if (entity.size() > 1 && entity[0] == '#') {
                std::uint32_t scalar = 0;
                const bool hex = entity[1] == 'x' || entity[1] == 'X';
                const std::string_view digits = entity.substr(hex ? 2 : 1);
                const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), scalar, hex ? 16 : 10);
                if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
                if (scalar == 0 || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return std::nullopt;
                Unicode::appendUtf8(out, scalar);
            } else {
                return std::nullopt;
            }
        }
        return out;
    }


    static std::optional<PropertyList::Data> base64(std::string_view text) {
        return base64Decoded(text, Base64Alphabet::standard);
    }

    static std::optional<double> date(std::string_view text) {
        // YYYY-MM-DDTHH:MM:SSZ
        if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
            text[16] != ':' || text[19] != 'Z') {
            return std::nullopt;
        }
        const auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
            int value = 0;
            const auto result = std::from_chars(text.data() + at, text.data() + at + length, value);
            if (result.ec != std::errc() || result.ptr != text.data() + at + length) return std::nullopt;
            return value;
        };
        const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
                   minute = number(14, 2), second = number(17, 2);
        if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 ||
            *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
            return std::nullopt;
        }
        std::tm parts{};
        parts.tm_year = *year - 1900;
        parts.tm_mon = *month - 1;
        parts.tm_mday = *day;
        parts.tm_hour = *hour;
        parts.tm_min = *minute;
        parts.tm_sec = *second;
        return static_cast<double>(::timegm(&parts));
    }

    std::optional<PropertyList> parseValue(std::size_t depth) {
        if (depth > maximumDepth) return std::nullopt;
        const auto tag = openTag();
        if (!tag) return std::nullopt;
        const auto [name, empty] = *tag;
        if (name == "true" || name == "false") {
            if (!empty && !consume("</") ) return std::nullopt;
            if (!empty && (!consume(name) || !consume(">"))) return std::nullopt;
            return PropertyList(name == "true");
        }
        if (name == "dict") {
            PropertyList::Dictionary dictionary;
            if (empty) return PropertyList(std::move(dictionary));
            for (;;) {
                skipMisc();
                if (consume("</dict>")) return PropertyList(std::move(dictionary));
                const auto keyTag = openTag();
                if (!keyTag || keyTag->first != "key") return std::nullopt;
                std::string key;
                if (!keyTag->second) {
                    auto text = textUntilClose("key");
                    if (!text) return std::nullopt;
                    key = std::move(*text);
                }
                skipMisc();
                auto value = parseValue(depth + 1);
                if (!value) return std::nullopt;
                // Documents written here list their keys in order: hinting at the end makes each insert cheap.
                dictionary.insert_or_assign(dictionary.end(), wellFormed(std::move(key)), std::move(*value));
            }
        }
        if (name == "array") {
            PropertyList::Array array;
            if (empty) return PropertyList(std::move(array));
            for (;;) {
                skipMisc();
                if (consume("</array>")) return PropertyList(std::move(array));
                auto value = parseValue(depth + 1);
                if (!value) return std::nullopt;
                array.push_back(std::move(*value));
            }
        }
        std::string text;
        if (!empty) {
            auto content = textUntilClose(name);
            if (!content) return std::nullopt;
            text = std::move(*content);
        }
        if (name == "string") return PropertyList(wellFormed(std::move(text)));
        if (name == "data") {
            auto bytes = base64(text);
            if (!bytes) return std::nullopt;
            return PropertyList(std::move(*bytes));
        }
        if (name == "date") {
            const auto seconds = date(text);
            if (!seconds) return std::nullopt;
            return PropertyList(PropertyList::Date{*seconds});
        }
        std::string_view trimmed = text;
        while (!trimmed.empty() && isWhite(trimmed.front())) trimmed.remove_prefix(1);
        while (!trimmed.empty() && isWhite(trimmed.back())) trimmed.remove_suffix(1);
        if (name == "integer") {
            std::string_view digits = trimmed;
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            std::int64_t value = 0;
            const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (!digits.empty() && result.ec == std::errc() && result.ptr == digits.data() + digits.size())
                return PropertyList(value);
            std::uint64_t unsignedValue = 0;
            const auto wide = std::from_chars(digits.data(), digits.data() + digits.size(), unsignedValue);
            if (!digits.empty() && wide.ec == std::errc() && wide.ptr == digits.data() + digits.size())
                return PropertyList(unsignedValue);
            // A well-formed integer that no 64-bit integer holds is refused, never altered.
            if (wide.ec == std::errc::result_out_of_range || result.ec == std::errc::result_out_of_range) refused_ = true;
            return std::nullopt;
        }
        if (name == "real") {
            if (trimmed == "nan") return PropertyList(std::numeric_limits<double>::quiet_NaN());
            if (trimmed == "+infinity" || trimmed == "inf" || trimmed == "+inf") return PropertyList(std::numeric_limits<double>::infinity());
            if (trimmed == "-infinity" || trimmed == "-inf") return PropertyList(-std::numeric_limits<double>::infinity());
            std::string_view digits = trimmed;
            if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
            double value = 0;
            const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
            if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
            return PropertyList(value);
        }
        return std::nullopt;
    }

public:
    /// Set when the document was read far enough to know it is not a valid one (no other
    /// reader should then try it).
    bool refused() const { return refused_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    bool refused_ = false;
};

}  // namespace

std::optional<PropertyList> decode(std::string_view document) {
    if (document.empty() || document.size() > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    std::optional<PropertyList> value;
    if (PropertyListBinary::looksBinary(document)) {
        // Binary documents never reach the general reader: its checks are assertions that
        // end the process on a crafted file.
        value = PropertyListBinary::decode(document);
    } else {
        FastReader fast(document);
        value = fast.document();
        if (!value && !fast.refused() && document.find('\0') == std::string_view::npos) {
            plist_t raw = nullptr;
            plist_from_memory(document.data(), static_cast<std::uint32_t>(document.size()), &raw);
            PlistHandle root(raw);
            if (root) value = convert(root.get(), 0);
        }
    }
    if (value && !value->isStorable(maximumDepth)) return std::nullopt;
    return value;
}

}  // namespace PropertyListXml
}  // namespace TessivaneSensors
