/*
 * Converts diagnostic contexts between untyped detail maps, nlohmann JSON and debug text. The six
 * text fields sit once in `textFields` as key and member-pointer pairs. Bridging, encoding,
 * decoding and debug printing all loop over that table, so they use the same keys in the same
 * order. Each of them handles `elapsedMs`, the one double, separately after the loop.
 */
#include "TessivaneSensors/native/errors/NativeDiagnosticContext.h"

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/native/errors/NativeDebugText.h"

namespace TessivaneSensors {

namespace {

struct TextField {
    const char* key;
    std::optional<std::string> NativeDiagnosticContext::*member;
};

// The order here is the order `debugDescription` prints the fields in. A text field added to the
// struct without an entry here is skipped by bridging, JSON and debug text alike.
constexpr TextField textFields[] = {
    {"pageId", &NativeDiagnosticContext::pageId},
    {"screen", &NativeDiagnosticContext::screen},
    {"componentId", &NativeDiagnosticContext::componentId},
    {"operation", &NativeDiagnosticContext::operation},
    {"stage", &NativeDiagnosticContext::stage},
    {"requestId", &NativeDiagnosticContext::requestId},
};

}  // namespace

std::optional<NativeDiagnosticContext> NativeDiagnosticContext::bridgeContext(
    const std::optional<NativeDetailValue>& value) {
    if (!value) return std::nullopt;
    const NativeDetailValue::Map* map = value->map();
    // Anything but a map gives no context at all. Any map, even one holding none of the keys,
    // gives a context.
    if (!map) return std::nullopt;
    NativeDiagnosticContext context;
    for (const TextField& field : textFields) {
        auto it = map->find(field.key);
        if (it == map->end()) continue;
        // A key holding something other than text, such as the integer 5 under "screen", leaves
        // that field absent instead of failing.
        if (auto text = it->second.get<std::string>()) context.*field.member = *text;
    }
    auto it = map->find("elapsedMs");
    if (it != map->end())
        if (auto number = it->second.get<double>()) context.elapsedMs = *number;
    return context;
}

void to_json(nlohmann::json& json, const NativeDiagnosticContext& context) {
    // Starting from an empty object is what makes absent fields leave no key rather than a null.
    json = nlohmann::json::object();
    for (const TextField& field : textFields)
        if (const auto& text = context.*field.member) json[field.key] = *text;
    if (context.elapsedMs) json["elapsedMs"] = *context.elapsedMs;
}

void from_json(const nlohmann::json& json, NativeDiagnosticContext& context) {
    Json::ObjectReader reader(json, "NativeDiagnosticContext");
    // Fields are read into a fresh value and moved into `context` only at the end, so a read that
    // throws partway leaves `context` as it was.
    NativeDiagnosticContext result;
    for (const TextField& field : textFields) result.*field.member = reader.optionalString(field.key);
    result.elapsedMs = reader.optionalNumber("elapsedMs");
    context = std::move(result);
}

std::string NativeDiagnosticContext::encodeJson() const {
    nlohmann::json json = *this;
    return Json::encode(json);
}

NativeDiagnosticContext NativeDiagnosticContext::decodeJson(std::string_view text) {
    nlohmann::json json = Json::parseOrThrow(text, text.size() + 1);
    return json.get<NativeDiagnosticContext>();
}

std::string NativeDiagnosticContext::debugDescription() const {
    std::string text = "TessivaneSensors.NativeDiagnosticContext(";
    for (const TextField& field : textFields)
        text += std::string(field.key) + ": " + NativeDebugText::optionalString(this->*field.member) + ", ";
    text += "elapsedMs: " + NativeDebugText::optionalNumber(elapsedMs) + ")";
    return text;
}

std::string debugDescription(const std::optional<NativeDiagnosticContext>& context) {
    return context ? "Optional(" + context->debugDescription() + ")" : "nil";
}

}  // namespace TessivaneSensors
