/*
 * Turns a JSON DOM into text by walking it with an explicit stack of open containers. Scalars are
 * written through the integer, number and string appenders that hand-built encoders also call.
 * Each stacked container remembers its next member and whether one was already written, and that
 * decides the commas, the pretty line breaks and the empty "{}" or "[]". A value with no JSON
 * form, a non-finite double or text that is not valid UTF-8 throws `JsonEncodeError`, and `encode`
 * then drops whatever it had written.
 */
#include "TessivaneSensors/json/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/Unicode.h"

namespace TessivaneSensors::Json {
namespace {

// Iterative walk, so deeply nested documents cannot exhaust the stack.
void encodeInto(std::string& out, const nlohmann::json& root, const EncodeOptions& options) {
    // One open container: `next` is the member to write next, and `first` stays true until one has
    // been written.
    struct Frame {
        const nlohmann::json* value;
        nlohmann::json::const_iterator next;
        bool first = true;
    };
    std::vector<Frame> stack;
    // Indents by the number of containers still open, so a member of the top-level object gets two
    // spaces.
    auto newline = [&](std::size_t depth) {
        out += '\n';
        out.append(2 * depth, ' ');
    };
    auto emitScalar = [&out, &options](const nlohmann::json& v) {
        switch (v.type()) {
            case nlohmann::json::value_t::null: out += "null"; break;
            case nlohmann::json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
            case nlohmann::json::value_t::number_integer: appendInteger(out, v.get<std::int64_t>()); break;
            case nlohmann::json::value_t::number_unsigned: appendInteger(out, v.get<std::uint64_t>()); break;
            case nlohmann::json::value_t::number_float: appendNumber(out, v.get<double>()); break;
            case nlohmann::json::value_t::string:
                appendString(out, v.get_ref<const std::string&>(), options.escapeSlashes);
                break;
            case nlohmann::json::value_t::binary: throw JsonEncodeError("binary values have no JSON form");
            case nlohmann::json::value_t::discarded: throw JsonEncodeError("discarded value");
            default: break;
        }
    };
    auto open = [&](const nlohmann::json& v) {
        if (v.is_object() || v.is_array()) {
            out += v.is_object() ? '{' : '[';
            stack.push_back(Frame{&v, v.cbegin()});
        } else {
            emitScalar(v);
        }
    };
    open(root);
    while (!stack.empty()) {
        Frame& top = stack.back();
        // At the container's end, `first` still being true means nothing was written, so pretty
        // output closes it on the same line. Otherwise the closer goes on a new line, indented
        // after the pop at its parent's depth, which lines it up with the line of its opener.
        if (top.next == top.value->cend()) {
            const bool wasEmpty = top.first;
            const char close = top.value->is_object() ? '}' : ']';
            stack.pop_back();
            if (options.pretty && !wasEmpty) newline(stack.size());
            out += close;
            continue;
        }
        if (!top.first) out += ',';
        top.first = false;
        if (options.pretty) newline(stack.size());
        // The iterator is advanced before descending, so once the child closes, this frame resumes
        // at the following member.
        auto it = top.next++;
        if (top.value->is_object()) {
            appendString(out, it.key(), options.escapeSlashes);
            out += options.pretty ? ": " : ":";
        }
        open(*it);  // may invalidate `top`
    }
}

template <class Integer>
void appendDecimal(std::string& out, Integer value) {
    char buffer[24];  // the longest, "-9223372036854775808", is 20
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)error;
    out.append(buffer, end);
}

}  // namespace

void appendInteger(std::string& out, std::int64_t value) { appendDecimal(out, value); }

void appendInteger(std::string& out, std::uint64_t value) { appendDecimal(out, value); }

void appendNumber(std::string& out, double value) {
    if (!std::isfinite(value)) throw JsonEncodeError("non-finite number cannot be encoded");
    // Integral values below 2^53 in magnitude are exact in int64 and are written without a
    // fraction, so 3.0 gives "3" and -2.0 gives "-2". Fractional or larger values take the
    // shortest form that `to_chars` gives, for example "0.5".
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
        appendInteger(out, static_cast<std::int64_t>(value));
        return;
    }
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    (void)ec;
    out.append(buffer, end);
}

void appendString(std::string& out, std::string_view utf8, bool escapeSlashes) {
    // Validation runs before the opening quote, so text that is refused appends nothing here.
    if (!Unicode::isValidUtf8(utf8)) throw JsonEncodeError("text is not valid UTF-8");
    out += '"';
    for (unsigned char c : utf8) {
        // Bytes of 0x80 and above pass through as raw UTF-8. Only controls below 0x20, the quote,
        // the backslash and, when asked, the slash are escaped.
        if (c < 0x20 || c == '"' || c == '\\' || (c == '/' && escapeSlashes)) {
            char buffer[6];
            out += escapeOf(c, buffer);
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
}

std::string_view escapeOf(unsigned char c, char (&buffer)[6]) {
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '/': return "\\/";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            buffer[0] = '\\';
            buffer[1] = 'u';
            buffer[2] = '0';
            buffer[3] = '0';
            buffer[4] = hex[c >> 4];
            buffer[5] = hex[c & 0xf];
            return {buffer, 6};
        }
    }
}

std::string encode(const nlohmann::json& value) { return encode(value, EncodeOptions{}); }

std::string encode(const nlohmann::json& value, const EncodeOptions& options) {
    std::string out;
    encodeInto(out, value, options);
    return out;
}

}  // namespace TessivaneSensors::Json
