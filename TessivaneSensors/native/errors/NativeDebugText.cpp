/*
 * Turns values into debug text: strings quoted with escapes, doubles in shortest round-trip digits
 * laid out as plain decimal or scientific, optionals as "Optional(...)" or "nil", and lists and
 * maps in brackets. `render` walks a `NativeDetailValue`, testing one payload kind after another.
 * `value` quotes its strings and `plain` leaves them raw. Nested elements and map entries always
 * go back through `value`. A per-thread depth count caps how deep nesting is printed.
 */
#include "TessivaneSensors/native/errors/NativeDebugText.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace TessivaneSensors::NativeDebugText {

std::string string(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\'': out += "\\'"; break;
            case '\\': out += "\\\\"; break;
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buffer[12];
                    std::snprintf(buffer, sizeof buffer, "\\u{%X}", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

std::string optionalString(const std::optional<std::string>& text) {
    return text ? "Optional(" + string(*text) + ")" : "nil";
}

std::string number(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then laid out the way the platform prints doubles: plain
    // decimal for exponents -4 to 15, scientific with a signed two-digit exponent otherwise.
    char buffer[64];
    // Scientific form gives one leading digit and the shortest digits that round-trip; the rest
    // only moves the point. Example: 1234.5 gives "1.2345e+03", so digits "12345" and exponent 3,
    // which become whole "1234" and fraction "5", giving "1234.5".
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string sci(buffer, result.ptr);
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    std::size_t e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    // atoi accepts the sign in "+03" or "-05".
    int exponent = std::atoi(sci.c_str() + e + 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        if (exponent >= 0) {
            std::string whole = digits.substr(0, std::min<std::size_t>(digits.size(), exponent + 1));
            while (whole.size() < static_cast<std::size_t>(exponent + 1)) whole += '0';
            std::string fraction = digits.size() > static_cast<std::size_t>(exponent + 1)
                                       ? digits.substr(exponent + 1)
                                       : "0";
            out += whole + "." + fraction;
        } else {
            // Exponent -3 puts two zeros after the point: 0.0012 prints as "0.0012".
            out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char exp[16];
        // Outside -4 to 15 the exponent is signed with at least two digits: 1e16 gives "1e+16" and
        // 1e-5 gives "1e-05".
        std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
        out += exp;
    }
    return out;
}

std::string optionalNumber(const std::optional<double>& value) {
    return value ? "Optional(" + number(*value) + ")" : "nil";
}

std::string optionalInteger(const std::optional<std::int64_t>& value) {
    return value ? "Optional(" + std::to_string(*value) + ")" : "nil";
}

std::string boolean(bool value) { return value ? "true" : "false"; }

std::string stringList(const std::vector<std::string>& list) {
    std::string out = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ", ";
        out += string(list[i]);
    }
    return out + "]";
}

namespace {

// Nesting beyond this depth prints as "[...]": a log line stays readable and the rendering
// never runs out of stack on pathological input.
constexpr int maximumDepth = 64;
// Each thread keeps its own count, so concurrent renders do not share a depth.
thread_local int depth = 0;

// Increments on entry and decrements on every exit, early returns and unwinding alike.
struct DepthGuard {
    DepthGuard() { ++depth; }
    ~DepthGuard() { --depth; }
};

template <class Render>
std::string render(const NativeDetailValue& v, Render&& text) {
    DepthGuard guard;
    // The top-level call sees depth 1. Only maps and arrays past 64 levels collapse; scalars print
    // at any depth.
    if (depth > maximumDepth && (v.map() || v.array())) return "[...]";
    // The first matching kind wins, in the order checked here.
    if (v.get<std::nullptr_t>()) return "<null>";
    if (auto b = v.get<bool>()) return boolean(*b);
    if (auto i = v.get<std::int64_t>()) return std::to_string(*i);
    if (auto u = v.get<std::uint64_t>()) return std::to_string(*u);
    if (auto d = v.get<double>()) return number(*d);
    if (auto s = v.get<std::string>()) return text(*s);
    if (auto data = v.get<NativeDetailValue::Data>()) return std::to_string(data->bytes.size()) + " bytes";
    // A present but empty error reference prints "nil".
    if (auto e = v.get<NativeDetailValue::ErrorRef>()) return *e ? (*e)->debugDescription() : "nil";
    // Map entries and array elements render through `value`, so even under `plain` only a
    // top-level string stays unquoted.
    if (auto m = v.map()) return map(*m);
    if (auto a = v.array()) {
        std::string out = "[";
        bool first = true;
        for (auto& element : *a) {
            if (!first) out += ", ";
            first = false;
            out += value(element);
        }
        return out + "]";
    }
    if (auto u = v.get<NativeDetailValue::Unsupported>()) return "<" + u->typeName + ">";
    return "nil";
}

}  // namespace

std::string value(const NativeDetailValue& v) {
    return render(v, [](const std::string& s) { return string(s); });
}

std::string plain(const NativeDetailValue& v) {
    return render(v, [](const std::string& s) { return s; });
}

std::string map(const NativeDetailValue::Map& m) {
    // An empty map prints "[:]", which keeps it apart from an empty array's "[]".
    if (m.empty()) return "[:]";
    std::string out = "[";
    bool first = true;
    for (auto& [key, element] : m) {
        if (!first) out += ", ";
        first = false;
        out += string(key) + ": " + value(element);
    }
    return out + "]";
}

}  // namespace TessivaneSensors::NativeDebugText
