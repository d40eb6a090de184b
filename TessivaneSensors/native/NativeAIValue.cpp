#include "TessivaneSensors/native/NativeAIValue.h"

#include <limits>
#include <variant>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/BoundedBuilder.h"
#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/json/Unicode.h"

namespace TessivaneSensors {

struct NativeAIValue::Box {
    std::variant<Object, Array, std::string, std::int64_t, std::uint64_t, double, bool, std::nullptr_t> payload;
};

namespace {
const std::shared_ptr<const NativeAIValue::Box>& nullBox() {
    static const auto* box = new std::shared_ptr<const NativeAIValue::Box>(
        std::make_shared<const NativeAIValue::Box>(NativeAIValue::Box{nullptr}));
    return *box;
}
}  // namespace

NativeAIValue::NativeAIValue() : box_(nullBox()) {}

NativeAIValue NativeAIValue::object(Object members) {
    return NativeAIValue(std::make_shared<const Box>(Box{std::move(members)}));
}
NativeAIValue NativeAIValue::array(Array elements) {
    return NativeAIValue(std::make_shared<const Box>(Box{std::move(elements)}));
}
NativeAIValue NativeAIValue::string(std::string text) {
    return NativeAIValue(std::make_shared<const Box>(Box{std::move(text)}));
}
namespace {
/// Boxes never change, so the commonest scalars share one box each: an array of a million
/// zeros or flags then costs its references, not a million boxes.
constexpr std::int64_t sharedIntegers = 256;

const std::shared_ptr<const NativeAIValue::Box>& integerBox(std::int64_t value) {
    static const auto* boxes = [] {
        auto* table = new std::vector<std::shared_ptr<const NativeAIValue::Box>>();
        for (std::int64_t i = 0; i < sharedIntegers; ++i)
            table->push_back(std::make_shared<const NativeAIValue::Box>(NativeAIValue::Box{i}));
        return table;
    }();
    return (*boxes)[static_cast<std::size_t>(value)];
}

const std::shared_ptr<const NativeAIValue::Box>& booleanBox(bool value) {
    static const auto* boxes = new std::shared_ptr<const NativeAIValue::Box>[2]{
        std::make_shared<const NativeAIValue::Box>(NativeAIValue::Box{false}),
        std::make_shared<const NativeAIValue::Box>(NativeAIValue::Box{true})};
    return boxes[value ? 1 : 0];
}
}  // namespace

NativeAIValue NativeAIValue::integer(std::int64_t value) {
    if (value >= 0 && value < sharedIntegers) return NativeAIValue(integerBox(value));
    return NativeAIValue(std::make_shared<const Box>(Box{value}));
}
NativeAIValue NativeAIValue::unsignedInteger(std::uint64_t value) {
    return NativeAIValue(std::make_shared<const Box>(Box{value}));
}
NativeAIValue NativeAIValue::number(double value) { return NativeAIValue(std::make_shared<const Box>(Box{value})); }
NativeAIValue NativeAIValue::boolean(bool value) { return NativeAIValue(booleanBox(value)); }
NativeAIValue NativeAIValue::null() { return NativeAIValue(); }

NativeAIValue::Kind NativeAIValue::kind() const { return static_cast<Kind>(box_->payload.index()); }

const NativeAIValue::Object* NativeAIValue::objectValue() const { return std::get_if<Object>(&box_->payload); }
const NativeAIValue::Array* NativeAIValue::arrayValue() const { return std::get_if<Array>(&box_->payload); }
const std::string* NativeAIValue::stringValue() const { return std::get_if<std::string>(&box_->payload); }

std::optional<double> NativeAIValue::numberValue() const {
    if (auto d = std::get_if<double>(&box_->payload)) return *d;
    if (auto i = std::get_if<std::int64_t>(&box_->payload)) return static_cast<double>(*i);
    if (auto u = std::get_if<std::uint64_t>(&box_->payload)) return static_cast<double>(*u);
    return std::nullopt;
}

std::optional<bool> NativeAIValue::boolValue() const {
    if (auto b = std::get_if<bool>(&box_->payload)) return *b;
    return std::nullopt;
}

std::optional<std::int64_t> NativeAIValue::integerValue() const {
    if (auto i = std::get_if<std::int64_t>(&box_->payload)) return *i;
    return std::nullopt;
}

std::optional<std::uint64_t> NativeAIValue::unsignedValue() const {
    if (auto u = std::get_if<std::uint64_t>(&box_->payload)) return *u;
    return std::nullopt;
}

bool NativeAIValue::operator==(const NativeAIValue& other) const {
    if (box_ == other.box_) {
        // The same box: equal unless it holds NaN somewhere, which the walk below decides.
        if (kind() != Kind::number && kind() != Kind::object && kind() != Kind::array) return true;
    }
    if (box_->payload.index() != other.box_->payload.index()) return false;
    return std::visit(
        [&](const auto& mine) -> bool {
            using T = std::decay_t<decltype(mine)>;
            const T& theirs = std::get<T>(other.box_->payload);
            if constexpr (std::is_same_v<T, std::string>) {
                return mine == theirs || Unicode::canonicallyEqual(mine, theirs);
            } else if constexpr (std::is_same_v<T, Object>) {
                if (mine.size() != theirs.size()) return false;
                for (auto& [key, value] : mine) {
                    auto it = theirs.find(key);
                    if (it == theirs.end() || !(value == it->second)) return false;
                }
                return true;
            } else {
                return mine == theirs;
            }
        },
        box_->payload);
}

namespace {
// The platform's JSON reader refuses documents nested deeper than this; so does this one, so a
// hostile document cannot exhaust the stack of the recursive conversion.
constexpr int maximumNesting = Json::maximumNesting;

/// Values built straight from the parser's events by the shared bounded builder, with no
/// document in between. A whole number that fits the signed range is an `integer`, a larger one
/// `unsigned`; a number written with a fraction or an exponent stays a `number`.
class ValueTraits {
public:
    using Value = NativeAIValue;
    struct Container {
        NativeAIValue::Array elements;
        NativeAIValue::Object members;
    };

    Value null() { return NativeAIValue::null(); }
    Value boolean(bool value) { return NativeAIValue::boolean(value); }
    Value integer(std::int64_t value) { return NativeAIValue::integer(value); }
    Value unsignedInteger(std::uint64_t value) {
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return NativeAIValue::integer(static_cast<std::int64_t>(value));
        return NativeAIValue::unsignedInteger(value);
    }
    Value number(double value, const std::string&) { return NativeAIValue::number(value); }
    Value string(std::string&& value) { return NativeAIValue::string(std::move(value)); }

    Container openArray() { return {}; }
    Container openObject() { return {}; }
    void append(Container& array, Value&& value) { array.elements.push_back(std::move(value)); }
    void insert(Container& object, std::string&& key, Value&& value) {
        object.members.insert_or_assign(std::move(key), std::move(value));
    }
    Value close(Container&& container, bool isObject) {
        return isObject ? NativeAIValue::object(std::move(container.members))
                        : NativeAIValue::array(std::move(container.elements));
    }
    bool withinLimits() const { return true; }
};
}  // namespace

NativeAIValue NativeAIValue::fromJson(const nlohmann::json& json) { return fromJson(json, 0); }

NativeAIValue NativeAIValue::fromJson(const nlohmann::json& json, int depth) {
    using V = nlohmann::json::value_t;
    if (depth > maximumNesting && (json.is_array() || json.is_object()))
        throw JsonDecodeError("JSON nested deeper than 512 levels");
    switch (json.type()) {
        case V::null: return null();
        case V::boolean: return boolean(json.get<bool>());
        case V::number_integer: return integer(json.get<std::int64_t>());
        case V::number_unsigned: {
            auto u = json.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return integer(static_cast<std::int64_t>(u));
            return unsignedInteger(u);
        }
        case V::number_float: return number(json.get<double>());
        case V::string: return string(json.get<std::string>());
        case V::array: {
            Array elements;
            elements.reserve(json.size());
            for (auto& element : json) elements.push_back(fromJson(element, depth + 1));
            return array(std::move(elements));
        }
        case V::object: {
            Object members;
            for (auto it = json.begin(); it != json.end(); ++it) members.emplace(it.key(), fromJson(it.value(), depth + 1));
            return object(std::move(members));
        }
        default: throw JsonDecodeError("value has no JSON form");
    }
}

nlohmann::json NativeAIValue::toJson() const {
    return std::visit(
        [](const auto& payload) -> nlohmann::json {
            using T = std::decay_t<decltype(payload)>;
            if constexpr (std::is_same_v<T, Object>) {
                nlohmann::json json = nlohmann::json::object();
                for (auto& [key, value] : payload) json[key] = value.toJson();
                return json;
            } else if constexpr (std::is_same_v<T, Array>) {
                nlohmann::json json = nlohmann::json::array();
                for (auto& value : payload) json.push_back(value.toJson());
                return json;
            } else {
                return nlohmann::json(payload);
            }
        },
        box_->payload);
}

NativeAIValue NativeAIValue::parse(std::string_view text) {
    if (text.empty()) throw JsonDecodeError("empty JSON");
    if (!Json::acceptsText(text)) throw JsonDecodeError("malformed JSON");
    ValueTraits traits;
    Json::BoundedBuilder<ValueTraits> builder(traits);
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &builder))
        throw JsonDecodeError(builder.tooDeep() ? "JSON nested deeper than 512 levels" : "malformed JSON");
    return std::move(builder.result());
}

std::string NativeAIValue::encode() const { return Json::encode(toJson()); }

const NativeAIValue& NativeAIValue::stringSchema() {
    static const auto* v = new NativeAIValue(object({{"type", string("string")}}));
    return *v;
}
const NativeAIValue& NativeAIValue::numberSchema() {
    static const auto* v = new NativeAIValue(object({{"type", string("number")}}));
    return *v;
}
const NativeAIValue& NativeAIValue::boolSchema() {
    static const auto* v = new NativeAIValue(object({{"type", string("boolean")}}));
    return *v;
}
const NativeAIValue& NativeAIValue::objectSchema() {
    static const auto* v = new NativeAIValue(object({{"type", string("object")}}));
    return *v;
}
const NativeAIValue& NativeAIValue::nullableObjectSchema() {
    static const auto* v = new NativeAIValue(object({{"type", array({string("object"), string("null")})}}));
    return *v;
}
NativeAIValue NativeAIValue::enumSchema(const std::vector<std::string>& values) {
    Array texts;
    for (auto& value : values) texts.push_back(string(value));
    return object({{"type", string("string")}, {"enum", array(std::move(texts))}});
}

}  // namespace TessivaneSensors
