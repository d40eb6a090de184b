#include "TessivaneSensors/json/JsonReader.h"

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

    bool null() { return add(nullptr); }
    bool boolean(bool value) { return add(value); }
    bool number_integer(json::number_integer_t value) { return add(value); }
    bool number_unsigned(json::number_unsigned_t value) { return add(value); }
    bool number_float(json::number_float_t value, const json::string_t&) { return add(value); }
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

    json root_;
    std::vector<json*> open_;
    json* member_ = nullptr;
};

}  // namespace

bool acceptsText(std::string_view bytes) {
    // The parser takes a NUL byte for the end of its input and would accept whatever follows
    // it; a raw NUL is never part of JSON text, so such input is malformed.
    return !bytes.empty() && bytes.find('\0') == std::string_view::npos;
}

std::optional<nlohmann::json> parse(std::string_view bytes, std::size_t maximumBytes) {
    if (bytes.size() > maximumBytes || !acceptsText(bytes)) return std::nullopt;
    // Malformed JSON, invalid UTF-8 and nesting past the bound all end the parse at once.
    BoundedBuilder builder;
    if (!nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder)) return std::nullopt;
    return std::move(builder.result());
}

nlohmann::json parseOrThrow(std::string_view bytes, std::size_t maximumBytes) {
    if (bytes.empty()) throw JsonDecodeError("empty JSON");
    if (bytes.size() > maximumBytes) throw JsonDecodeError("JSON over its byte limit");
    auto value = parse(bytes, maximumBytes);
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
