#include "TessivaneSensors/json/JsonReader.h"

namespace TessivaneSensors::Json {

std::optional<nlohmann::json> parse(std::string_view bytes, std::size_t maximumBytes) {
    if (bytes.empty() || bytes.size() > maximumBytes) return std::nullopt;
    // The parser takes a NUL byte for the end of its input and would accept whatever follows
    // it; a raw NUL is never part of JSON text, so such input is malformed.
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    // allow_exceptions=false answers a discarded value for malformed input and invalid UTF-8.
    nlohmann::json value = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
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
