#include "TessivaneSensors/platform/prefs/PropertyList.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/Ascii.h"
#include "TessivaneSensors/platform/Base64.h"
#include "TessivaneSensors/platform/prefs/PropertyListBinary.h"
#include "TessivaneSensors/platform/prefs/PropertyListEntries.h"

namespace TessivaneSensors {
namespace {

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
        out += "date(" + shortestReal(value.date()->secondsSince2001) + ")";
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

// Seconds from 1970-01-01 to 2001-01-01, where dates are counted from.
constexpr std::int64_t secondsFrom1970To2001 = 978307200;

// Dates the XML form carries: whole seconds from 0001-01-01 to 9999-12-31 (four-digit years,
// as every reader of the format expects), counted from 2001.
constexpr double firstStorableDate = -63113904000.0;  // 0001-01-01T00:00:00Z
constexpr double lastStorableDate = 252423993599.0;   // 9999-12-31T23:59:59Z

bool storableDate(double secondsSince2001) {
    const double seconds = std::floor(secondsSince2001);
    return seconds >= firstStorableDate && seconds <= lastStorableDate;
}

enum class Rule { valid, storable, xml };

bool validBelow(const PropertyList& value, std::size_t depth, std::size_t maximumDepth, Rule rule) {
    if (depth > maximumDepth) return false;
    const auto text = [rule](std::string_view t) { return rule == Rule::xml ? storableText(t) : Unicode::isValidUtf8(t); };
    switch (value.kind()) {
    case PropertyList::Kind::string: return text(*value.string());
    case PropertyList::Kind::date:
        if (rule == Rule::xml) return storableDate(value.date()->secondsSince2001);
        return rule == Rule::valid || std::isfinite(value.date()->secondsSince2001);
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

constexpr std::size_t maximumDepth = PropertyListBounds::maximumDepth;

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
        if (!storableDate(value.date()->secondsSince2001)) return false;
        const std::time_t t = static_cast<std::time_t>(
            static_cast<std::int64_t>(std::floor(value.date()->secondsSince2001)) + secondsFrom1970To2001);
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

bool isXmlWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether text read from a document is valid UTF-8; plain ASCII, what most settings hold, is
// answered without decoding.
bool wellFormedText(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return Unicode::isValidUtf8(text);
    return true;
}

std::string_view trimmedXml(std::string_view text) {
    while (!text.empty() && isXmlWhite(text.front())) text.remove_prefix(1);
    while (!text.empty() && isXmlWhite(text.back())) text.remove_suffix(1);
    return text;
}

// Days from 1970-01-01 to the given day of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

/// "YYYY-MM-DDTHH:MM:SSZ", optionally with a fraction of a second before the "Z", as the
/// nearest double to the instant the text names, in seconds since 2001 (so a fraction written by
/// another program is kept as closely as a date can hold it). Absent for any other text, or a
/// day no calendar has.
std::optional<double> xmlDate(std::string_view text) {
    if (text.size() < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text.back() != 'Z')
        return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t length) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
               minute = number(14, 2), second = number(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 || *day < 1 ||
        *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    static constexpr int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (*day > monthDays[*month - 1] + (*month == 2 && isLeapYear(*year) ? 1 : 0)) return std::nullopt;
    std::string_view fraction = text.substr(19, text.size() - 20);
    if (!fraction.empty()) {
        if (fraction.size() < 2 || fraction.front() != '.') return std::nullopt;
        fraction.remove_prefix(1);
        for (const char c : fraction)
            if (c < '0' || c > '9') return std::nullopt;
        while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    }
    const std::int64_t whole = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                               *hour * 3600 + *minute * 60 + *second - secondsFrom1970To2001;
    if (fraction.empty()) return static_cast<double>(whole);
    // whole + 0.fraction as one decimal text, parsed once, so that it rounds once. Before 2001
    // that is -(|whole| - 1) - (1 - 0.fraction), where 1 - 0.fraction is the nines' complement
    // of the digits plus one in the last place.
    std::string decimal;
    if (whole >= 0) {
        decimal = std::to_string(whole) + "." + std::string(fraction);
    } else {
        std::string complement(fraction);
        for (char& c : complement) c = static_cast<char>('9' - (c - '0'));
        for (std::size_t i = complement.size(); i-- > 0;) {  // + 1; the last digit is not 0, so no carry leaves
            if (complement[i] == '9') {
                complement[i] = '0';
                continue;
            }
            ++complement[i];
            break;
        }
        decimal = "-" + std::to_string(-(whole + 1)) + "." + complement;
    }
    double value = 0;
    const auto result = std::from_chars(decimal.data(), decimal.data() + decimal.size(), value);
    if (result.ec != std::errc() || result.ptr != decimal.data() + decimal.size()) return std::nullopt;
    return value;
}

/// Decimal digits with an optional sign, as a 64-bit integer (signed, or unsigned above the
/// signed range); absent for any other text ("0x10" included) or beyond 64 bits.
std::optional<PropertyList> xmlInteger(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const bool negative = !text.empty() && text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty()) return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    if (negative) {
        std::int64_t value = 0;
        const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
        if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
        return PropertyList(value);
    }
    std::uint64_t value = 0;
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (result.ec != std::errc() || result.ptr != digits.data() + digits.size()) return std::nullopt;
    return PropertyList(value);
}

/// A decimal real, or one of the words writers use for infinities and not-a-number.
std::optional<double> xmlReal(std::string_view text) {
    const auto word = [&](std::string_view expected) { return Ascii::equalsIgnoringCase(text, expected); };
    if (word("nan")) return std::numeric_limits<double>::quiet_NaN();
    if (word("inf") || word("+inf") || word("infinity") || word("+infinity")) return std::numeric_limits<double>::infinity();
    if (word("-inf") || word("-infinity")) return -std::numeric_limits<double>::infinity();
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || !(text.front() == '-' || text.front() == '.' || (text.front() >= '0' && text.front() <= '9')))
        return std::nullopt;
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    // Out of range ("1e999") has no double of its own: not read, rather than read as something else.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// The reader of XML property-list documents: XML's own syntax as property lists use it (the
// declaration, a document type with or without an internal subset, comments and processing
// instructions anywhere between elements, attributes, character and entity references, CDATA
// sections), the elements of the format, and nothing else. It recurses once per level of
// nesting, so it refuses a document nested deeper than the bound before it costs the stack.
class XmlReader {
public:
    explicit XmlReader(std::string_view text) : text_(text) {}

    PropertyListReading document() {
        if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
        if (!skipMisc()) return {};
        const auto plist = startTag();
        if (!plist || plist->name != "plist" || plist->empty) return {};
        if (!skipMisc()) return {};
        PropertyListReading reading;
        if (peekTag() == "dict") {
            // The top dictionary: an entry that cannot be read exactly is left out alone.
            auto top = topDictionary();
            if (!top) return {};
            reading = std::move(*top);
        } else {
            auto value = parseValue(0);
            if (!value || odd_) return {};
            reading.value = std::move(*value);
        }
        if (!skipMisc() || !endTag("plist") || !skipMisc() || pos_ != text_.size()) return {};
        return reading;
    }

private:
    struct Tag {
        std::string_view name;
        bool empty = false;  // "<name/>"
    };

    bool consume(std::string_view token) {
        if (text_.substr(pos_, token.size()) != token) return false;
        pos_ += token.size();
        return true;
    }
    bool skipPast(std::string_view token) {
        const auto found = text_.find(token, pos_);
        if (found == std::string_view::npos) return false;
        pos_ = found + token.size();
        return true;
    }
    void skipWhite() {
        while (pos_ < text_.size() && isXmlWhite(text_[pos_])) ++pos_;
    }

    // A document type declaration, with an internal subset in brackets when it has one.
    bool skipDoctype() {
        char quote = 0;
        int brackets = 0;
        for (; pos_ < text_.size(); ++pos_) {
            const char c = text_[pos_];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++brackets;
            } else if (c == ']') {
                --brackets;
            } else if (c == '>' && brackets <= 0) {
                ++pos_;
                return true;
            }
        }
        return false;
    }

    // White space, comments, processing instructions and document types; false when one of
    // them never ends.
    bool skipMisc() {
        for (;;) {
            skipWhite();
            if (consume("<!--")) {
                if (!skipPast("-->")) return false;
            } else if (consume("<?")) {
                if (!skipPast("?>")) return false;
            } else if (consume("<!DOCTYPE")) {
                if (!skipDoctype()) return false;
            } else {
                return true;
            }
        }
    }

    static bool isNameCharacter(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
               c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
    }

    std::string_view name() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && isNameCharacter(text_[pos_])) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // The name of the start tag at the reading position, without moving; empty when there is none.
    std::string_view peekTag() {
        const std::size_t saved = pos_;
        std::string_view found;
        if (consume("<") && pos_ < text_.size() && text_[pos_] != '/' && text_[pos_] != '!' && text_[pos_] != '?')
            found = name();
        pos_ = saved;
        return found;
    }

    // "<name attribute="value" ...>" or "<name .../>"; attributes are read and ignored.
    std::optional<Tag> startTag() {
        if (!consume("<")) return std::nullopt;
        Tag tag;
        tag.name = name();
        if (tag.name.empty()) return std::nullopt;
        for (;;) {
            const std::size_t before = pos_;
            skipWhite();
            if (consume("/>")) {
                tag.empty = true;
                return tag;
            }
            if (consume(">")) return tag;
            if (pos_ == before || name().empty()) return std::nullopt;  // attributes are set apart by white space
            skipWhite();
            if (!consume("=")) return std::nullopt;
            skipWhite();
            if (pos_ >= text_.size() || (text_[pos_] != '"' && text_[pos_] != '\'')) return std::nullopt;
            const char quote = text_[pos_++];
            const auto end = text_.find(quote, pos_);
            if (end == std::string_view::npos || text_.substr(pos_, end - pos_).find('<') != std::string_view::npos)
                return std::nullopt;
            pos_ = end + 1;
        }
    }

    bool endTag(std::string_view expected) {
        if (!consume("</") || !consume(expected) || (pos_ < text_.size() && isNameCharacter(text_[pos_]))) return false;
        skipWhite();
        return consume(">");
    }

    // One reference after "&": its character appended to `out`. A reference this reader cannot
    // read exactly (an unknown entity, a surrogate or a number beyond Unicode) makes the value
    // odd; one without its ";" breaks the document.
    bool reference(std::string& out) {
        const auto semicolon = text_.find(';', pos_);
        if (semicolon == std::string_view::npos) return false;
        const std::string_view entity = text_.substr(pos_, semicolon - pos_);
        pos_ = semicolon + 1;
        if (entity == "lt") out += '<';
        else if (entity == "gt") out += '>';
        else if (entity == "amp") out += '&';
        else if (entity == "quot") out += '"';
        else if (entity == "apos") out += '\'';
        else if (entity.size() > 1 && entity[0] == '#') {
            const bool hex = entity[1] == 'x' || entity[1] == 'X';
            const std::string_view digits = entity.substr(hex ? 2 : 1);
            std::uint32_t scalar = 0;
            const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), scalar, hex ? 16 : 10);
            if (digits.empty() || result.ec != std::errc() || result.ptr != digits.data() + digits.size() ||
                scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
                odd_ = true;
            } else {
                // Earlier versions of this program wrote control characters, NUL included, as
                // references; they read back as themselves.
                Unicode::appendUtf8(out, scalar);
            }
        } else {
            odd_ = true;
        }
        return true;
    }

    // The character data of an element whose start tag was just read, up to its end tag:
    // references resolved, CDATA sections taken as they stand, comments and processing
    // instructions dropped. Absent when the element holds another element or never ends.
    std::optional<std::string> textUntilEnd(std::string_view element) {
        std::string out;
        for (;;) {
            const auto markup = text_.find('<', pos_);
            if (markup == std::string_view::npos) return std::nullopt;
            const auto ampersand = text_.substr(pos_, markup - pos_).find('&');
            const std::size_t special = ampersand == std::string_view::npos ? markup : pos_ + ampersand;
            out.append(text_.data() + pos_, special - pos_);
            pos_ = special;
            if (consume("&")) {
                if (!reference(out)) return std::nullopt;
            } else if (consume("<![CDATA[")) {
                const auto end = text_.find("]]>", pos_);
                if (end == std::string_view::npos) return std::nullopt;
                out.append(text_.data() + pos_, end - pos_);
                pos_ = end + 3;
            } else if (consume("<!--")) {
                if (!skipPast("-->")) return std::nullopt;
            } else if (consume("<?")) {
                if (!skipPast("?>")) return std::nullopt;
            } else {
                if (!endTag(element)) return std::nullopt;
                return out;
            }
        }
    }

    // A value the form holds but no value here can hold exactly: it is read past, and the top
    // entry around it is left out.
    PropertyList odd() {
        odd_ = true;
        return PropertyList();
    }

    bool countValue() { return ++values_ <= PropertyListBounds::maximumValues; }

    std::optional<std::string> key() {
        const auto tag = startTag();
        if (!tag || tag->name != "key" || !countValue()) return std::nullopt;
        if (tag->empty) return std::string();
        return textUntilEnd("key");
    }

    // The top dictionary, entry by entry.
    std::optional<PropertyListReading> topDictionary() {
        const auto tag = startTag();
        if (!tag || !countValue()) return std::nullopt;
        PropertyListEntries::Top entries;
        if (!tag->empty) {
            for (;;) {
                if (!skipMisc()) return std::nullopt;
                if (text_.substr(pos_, 2) == "</") {
                    if (!endTag("dict")) return std::nullopt;
                    break;
                }
                odd_ = false;
                auto name = key();
                if (!name || !skipMisc()) return std::nullopt;
                const bool oddKey = odd_ || !wellFormedText(*name);
                auto value = parseValue(1);
                if (!value) return std::nullopt;
                entries.add(std::move(*name), oddKey || odd_ ? std::nullopt : std::move(value));
            }
        }
        odd_ = false;
        return std::move(entries).finish();
    }

    std::optional<PropertyList> parseValue(std::size_t depth) {
        if (depth > PropertyListBounds::maximumDepth || !countValue()) return std::nullopt;
        const auto tag = startTag();
        if (!tag) return std::nullopt;
        const std::string_view element = tag->name;
        if (element == "dict") {
            PropertyList::Dictionary dictionary;
            if (tag->empty) return PropertyList(std::move(dictionary));
            for (;;) {
                if (!skipMisc()) return std::nullopt;
                if (text_.substr(pos_, 2) == "</") {
                    if (!endTag("dict")) return std::nullopt;
                    return PropertyList(std::move(dictionary));
                }
                auto name = key();
                if (!name || !skipMisc()) return std::nullopt;
                if (!wellFormedText(*name)) odd_ = true;
                auto value = parseValue(depth + 1);
                if (!value) return std::nullopt;
                if (!PropertyListEntries::insertNested(dictionary, std::move(*name), std::move(*value))) odd_ = true;
            }
        }
        if (element == "array") {
            PropertyList::Array array;
            if (tag->empty) return PropertyList(std::move(array));
            for (;;) {
                if (!skipMisc()) return std::nullopt;
                if (text_.substr(pos_, 2) == "</") {
                    if (!endTag("array")) return std::nullopt;
                    return PropertyList(std::move(array));
                }
                auto value = parseValue(depth + 1);
                if (!value) return std::nullopt;
                array.push_back(std::move(*value));
            }
        }
        const bool known = element == "string" || element == "integer" || element == "real" || element == "true" ||
                           element == "false" || element == "date" || element == "data";
        if (!known) return std::nullopt;
        std::string text;
        if (!tag->empty) {
            auto content = textUntilEnd(element);
            if (!content) return std::nullopt;
            text = std::move(*content);
        }
        if (element == "string") return wellFormedText(text) ? PropertyList(std::move(text)) : odd();
        const std::string_view trimmed = trimmedXml(text);
        if (element == "true" || element == "false") return trimmed.empty() ? PropertyList(element == "true") : odd();
        if (element == "integer") {
            auto value = xmlInteger(trimmed);
            return value ? std::move(*value) : odd();
        }
        if (element == "real") {
            const auto value = xmlReal(trimmed);
            return value ? PropertyList(*value) : odd();
        }
        if (element == "date") {
            const auto seconds = xmlDate(trimmed);
            return seconds ? PropertyList(PropertyList::Date{*seconds}) : odd();
        }
        auto bytes = base64Decoded(text, Base64Alphabet::standard);
        return bytes ? PropertyList(std::move(*bytes)) : odd();
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t values_ = 0;
    bool odd_ = false;  // set by a value that cannot be read exactly, until its top entry is done
};

}  // namespace

PropertyListReading read(std::string_view document) {
    if (document.empty()) return {};
    PropertyListReading reading =
        PropertyListBinary::looksBinary(document) ? PropertyListBinary::read(document) : XmlReader(document).document();
    // Every value read is one a settings file can hold; anything else would be a fault of the
    // readers, and is not handed on.
    if (reading.value && !reading.value->isStorable(PropertyListBounds::maximumDepth)) return {};
    return reading;
}

std::optional<PropertyList> decode(std::string_view document) { return read(document).value; }

}  // namespace PropertyListXml
}  // namespace TessivaneSensors
