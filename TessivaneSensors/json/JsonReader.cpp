#include "TessivaneSensors/json/JsonReader.h"

#include <cmath>
#include <limits>
#include <utility>

#include "TessivaneSensors/json/BoundedBuilder.h"
#include "TessivaneSensors/json/EventParser.h"
#include "TessivaneSensors/platform/Ascii.h"

namespace TessivaneSensors::Json {

namespace {

/// The parser's own document, built by the shared bounded builder. With `Numbers::integral`,
/// a number written with a fraction or an exponent that denotes an integer is kept as that
/// integer; every other value is what the parser read.
class DocumentTraits {
public:
    using json = nlohmann::json;
    using Value = json;
    using Container = json;

    explicit DocumentTraits(Numbers numbers) : numbers_(numbers) {}

    Value null() { return nullptr; }
    Value boolean(bool value) { return value; }
    Value integer(std::int64_t value) { return value; }
    Value unsignedInteger(std::uint64_t value) { return value; }
    Value number(double value, const std::string& text) {
        if (numbers_ == Numbers::integral) {
            if (auto integral = integralNumber(text)) {
                if (const auto* u = std::get_if<std::uint64_t>(&*integral)) return *u;
                return std::get<std::int64_t>(*integral);
            }
        }
        return value;
    }
    Value string(std::string&& value) { return std::move(value); }

    Container openArray() { return json::array(); }
    Container openObject() { return json::object(); }
    void append(Container& array, Value&& value) { array.get_ref<json::array_t&>().push_back(std::move(value)); }
    void insert(Container& object, std::string&& key, Value&& value) {
        object.get_ref<json::object_t&>().insert_or_assign(std::move(key), std::move(value));
    }
    Value close(Container&& container, bool) { return std::move(container); }
    bool withinLimits() const { return true; }

private:
    Numbers numbers_;
};

using Ascii::isDigit;

}  // namespace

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
    if (bytes.size() > maximumBytes) return std::nullopt;
    // Malformed JSON, invalid UTF-8 and nesting past the bound all end the parse at once.
    // Read with the program's own event parser, which takes the texts nlohmann's parser takes,
    // but refuses any text holding a NUL byte (where nlohmann stops reading), and reports the
    // same events (the bounded reader's fuzz target holds both to that parser), at a fraction of
    // its cost: every reply a client decodes goes through here.
    DocumentTraits traits(numbers);
    BoundedBuilder<DocumentTraits> builder(traits);
    if (!parseEvents(bytes, builder)) return std::nullopt;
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
