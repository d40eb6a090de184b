#include "TessivaneSensors/json/JsonReader.h"

#include <clocale>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace TessivaneSensors::Json {

namespace {

/// Builds the document from the parser's events, refusing a container nested deeper than
/// `maximumNesting` at the moment it opens: a hostile document costs no more than the levels
/// it is allowed. Duplicate keys keep the last value, as the parser's own builder does.
class BoundedBuilder {
public:
    using json = nlohmann::json;

    explicit BoundedBuilder(Numbers numbers) : numbers_(numbers) {}

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(json::number_integer_t value) { return add(value); }
    bool number_unsigned(json::number_unsigned_t value) { return add(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) {
        if (numbers_ == Numbers::integral) {
            if (auto integral = integralNumber(standardPoint(text))) {
                if (const auto* u = std::get_if<std::uint64_t>(&*integral)) return add(*u);
                return add(std::get<std::int64_t>(*integral));
            }
        }
        return add(value);
    }
    bool string(json::string_t& value) { return add(std::move(value)); }
    bool binary(json::binary_t&) { return false; }  // never produced for JSON text
    bool start_object(std::size_t) { return open(json::value_t::object); }
    bool key(json::string_t& key) {
        member_ = &(*open_.back())[std::move(key)];
        return true;
    }
    bool end_object() {
        open_.pop_back();
        return true;
    }
    bool start_array(std::size_t) { return open(json::value_t::array); }
    bool end_array() {
        open_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    json& result() { return root_; }

private:
    template <class V>
    json* place(V&& value) {
        if (open_.empty()) {
            root_ = json(std::forward<V>(value));
            return &root_;
        }
        json& container = *open_.back();
        if (container.is_array()) {
            container.emplace_back(std::forward<V>(value));
            return &container.back();
        }
        *member_ = json(std::forward<V>(value));
        return member_;
    }
    template <class V>
    bool add(V&& value) {
        place(std::forward<V>(value));
        return true;
    }
    bool open(json::value_t type) {
        if (open_.size() > static_cast<std::size_t>(maximumNesting)) return false;
        open_.push_back(place(type));
        return true;
    }

    // The parser spells a number's point as the C library's current decimal point.
    static std::string_view standardPoint(const std::string& text) {
        static thread_local std::string copy;
        const char point = *std::localeconv()->decimal_point;
        if (point == '.' || point == '\0') return text;
        copy = text;
        for (char& c : copy)
            if (c == point) c = '.';
        return copy;
    }

    Numbers numbers_;
    json root_;
    std::vector<json*> open_;
    json* member_ = nullptr;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool acceptsText(std::string_view bytes) {
    // The parser takes a NUL byte for the end of its input and would accept whatever follows
    // it; a raw NUL is never part of JSON text, so such input is malformed.
    return !bytes.empty() && bytes.find('\0') == std::string_view::npos;
}

std::optional<IntegralNumber> integralNumber(std::string_view text) {
    // The grammar of a JSON number: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == '-';
    if (negative) ++i;
    const std::size_t integerStart = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    const std::string_view integerDigits = text.substr(integerStart, i - integerStart);
    if (integerDigits.empty() || (integerDigits.size() > 1 && integerDigits[0] == '0')) return std::nullopt;
    std::string_view fractionDigits;
    if (i < text.size() && text[i] == '.') {
        const std::size_t start = ++i;
        while (i < text.size() && isDigit(text[i])) ++i;
        fractionDigits = text.substr(start, i - start);
        if (fractionDigits.empty()) return std::nullopt;
    }
    // The exponent saturates far beyond any that matters: 10^(10^15) is out of range, and a
    // text long enough to bring it back would be larger than any input.
    constexpr std::int64_t exponentBound = 1'000'000'000'000'000;
    std::int64_t exponent = 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool exponentNegative = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) exponentNegative = text[i++] == '-';
        const std::size_t start = i;
        while (i < text.size() && isDigit(text[i])) {
            if (exponent < exponentBound) exponent = exponent * 10 + (text[i] - '0');
            ++i;
        }
        if (i == start) return std::nullopt;
        if (exponent > exponentBound) exponent = exponentBound;
        if (exponentNegative) exponent = -exponent;
    }
    if (i != text.size()) return std::nullopt;

    // The value is D * 10^scale, D being the integer and fraction digits side by side.
    const auto digit = [&](std::size_t k) {
        return k < integerDigits.size() ? integerDigits[k] : fractionDigits[k - integerDigits.size()];
    };
    const std::size_t count = integerDigits.size() + fractionDigits.size();
    std::size_t first = 0;
    while (first < count && digit(first) == '0') ++first;
    if (first == count) return IntegralNumber(std::uint64_t{0});  // zero, whatever its sign or exponent
    std::size_t last = count - 1;
    while (digit(last) == '0') --last;
    // Trailing zeros move into the exponent; a last digit that is not 0 below the units makes a
    // fraction.
    const std::int64_t scale =
        exponent - static_cast<std::int64_t>(fractionDigits.size()) + static_cast<std::int64_t>(count - 1 - last);
    if (scale < 0) return std::nullopt;
    const std::size_t significant = last - first + 1;
    if (static_cast<std::int64_t>(significant) + scale > 20) return std::nullopt;  // over 20 digits: above 2^64
    std::uint64_t magnitude = 0;
    for (std::size_t k = first; k <= last; ++k) {
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude) ||
            __builtin_add_overflow(magnitude, static_cast<unsigned>(digit(k) - '0'), &magnitude))
            return std::nullopt;
    }
    for (std::int64_t k = 0; k < scale; ++k) {
        if (__builtin_mul_overflow(magnitude, 10u, &magnitude)) return std::nullopt;
    }
    if (!negative) return IntegralNumber(magnitude);
    constexpr std::uint64_t lowest = std::uint64_t{1} << 63;  // the magnitude of -2^63
    if (magnitude > lowest) return std::nullopt;
    if (magnitude == lowest) return IntegralNumber(std::numeric_limits<std::int64_t>::min());
    return IntegralNumber(-static_cast<std::int64_t>(magnitude));
}

std::optional<nlohmann::json> parse(std::string_view bytes, std::size_t maximumBytes, Numbers numbers) {
    if (bytes.size() > maximumBytes || !acceptsText(bytes)) return std::nullopt;
    // Malformed JSON, invalid UTF-8 and nesting past the bound all end the parse at once.
    BoundedBuilder builder(numbers);
    if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder)) return std::nullopt;
    return std::move(builder.result());
}

nlohmann::json parseOrThrow(std::string_view bytes, std::size_t maximumBytes, Numbers numbers) {
    if (bytes.empty()) throw JsonDecodeError("empty JSON");
    if (bytes.size() > maximumBytes) throw JsonDecodeError("JSON over its byte limit");
    auto value = parse(bytes, maximumBytes, numbers);
    if (!value) throw JsonDecodeError("malformed JSON");
    return std::move(*value);
}

double number(const nlohmann::json& value, std::string_view what) {
    if (!value.is_number()) throw JsonDecodeError("expected a number for " + std::string(what));
    const double d = value.get<double>();
    if (!std::isfinite(d)) throw JsonDecodeError("non-finite number for " + std::string(what));
    return d;
}

bool boolean(const nlohmann::json& value, std::string_view what) {
    if (!value.is_boolean()) throw JsonDecodeError("expected a boolean for " + std::string(what));
    return value.get<bool>();
}

std::string string(const nlohmann::json& value, std::string_view what) {
    if (!value.is_string()) throw JsonDecodeError("expected a string for " + std::string(what));
    return value.get<std::string>();
}

ObjectReader::ObjectReader(const nlohmann::json& value, std::string_view what) : value_(value) {
    if (!value_.is_object()) throw JsonDecodeError("expected an object for " + std::string(what));
}

bool ObjectReader::has(std::string_view key) const { return optional(key) != nullptr; }

const nlohmann::json* ObjectReader::optional(std::string_view key) const {
    auto it = value_.find(key);
    if (it == value_.end() || it->is_null()) return nullptr;
    return &*it;
}

const nlohmann::json& ObjectReader::required(std::string_view key) const {
    const nlohmann::json* v = optional(key);
    if (!v) throw JsonDecodeError("missing required key " + std::string(key));
    return *v;
}

std::string ObjectReader::string(std::string_view key) const { return Json::string(required(key), key); }

std::optional<std::string> ObjectReader::optionalString(std::string_view key) const {
    const nlohmann::json* v = optional(key);
    if (!v) return std::nullopt;
    return Json::string(*v, key);
}

double ObjectReader::number(std::string_view key) const { return Json::number(required(key), key); }

std::optional<double> ObjectReader::optionalNumber(std::string_view key) const {
    const nlohmann::json* v = optional(key);
    if (!v) return std::nullopt;
    return Json::number(*v, key);
}

bool ObjectReader::boolean(std::string_view key) const { return Json::boolean(required(key), key); }

std::optional<bool> ObjectReader::optionalBoolean(std::string_view key) const {
    const nlohmann::json* v = optional(key);
    if (!v) return std::nullopt;
    return Json::boolean(*v, key);
}

ObjectReader ObjectReader::object(std::string_view key) const { return ObjectReader(required(key), key); }

const nlohmann::json& ObjectReader::array(std::string_view key) const {
    const nlohmann::json& v = required(key);
    if (!v.is_array()) throw JsonDecodeError("expected an array for " + std::string(key));
    return v;
}

}  // namespace TessivaneSensors::Json
