#pragma once

// Where in an application an operation runs: page, screen, component, operation, stage,
// request and elapsed milliseconds, each optional. Travels with every reported failure.
//
// JSON form: an object whose keys are the field names; absent fields are left out (never
// null). Decoding accepts any subset of the keys; a missing key or null gives an absent field,
// other keys are ignored, a present key of the wrong JSON type fails the whole decoding.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/native/errors/NativeError.h"

namespace TessivaneSensors {

struct NativeDiagnosticContext {
    std::optional<std::string> pageId;
    std::optional<std::string> screen;
    std::optional<std::string> componentId;
    std::optional<std::string> operation;
    std::optional<std::string> stage;
    std::optional<std::string> requestId;
    std::optional<double> elapsedMs;

    NativeDiagnosticContext() = default;
    NativeDiagnosticContext(std::optional<std::string> pageId, std::optional<std::string> screen,
                            std::optional<std::string> componentId, std::optional<std::string> operation,
                            std::optional<std::string> stage, std::optional<std::string> requestId,
                            std::optional<double> elapsedMs)
        : pageId(std::move(pageId)),
          screen(std::move(screen)),
          componentId(std::move(componentId)),
          operation(std::move(operation)),
          stage(std::move(stage)),
          requestId(std::move(requestId)),
          elapsedMs(elapsedMs) {}

    /// A context from an untyped value: absent unless `value` is a map; each text field taken
    /// when its key holds text, `elapsedMs` when it holds a double (text digits are not
    /// converted). A map without any of the keys gives a context with every field absent.
    static std::optional<NativeDiagnosticContext> bridgeContext(const std::optional<NativeDetailValue>& value);

    /// The JSON text of the context (keys sorted; throws `JsonEncodeError` for a non-finite
    /// `elapsedMs`).
    std::string encodeJson() const;
    /// Decodes the JSON text of a context; throws `JsonDecodeError` on malformed text, a
    /// non-object, or a field of the wrong type.
    static NativeDiagnosticContext decodeJson(std::string_view text);

    /// "TessivaneSensors.NativeDiagnosticContext(pageId: Optional("p"), screen: nil, ...)".
    std::string debugDescription() const;

    bool operator==(const NativeDiagnosticContext&) const = default;
};

/// nlohmann conversions of the JSON form above.
void to_json(nlohmann::json& json, const NativeDiagnosticContext& context);
void from_json(const nlohmann::json& json, NativeDiagnosticContext& context);

/// "nil" or "Optional(<debug description>)".
std::string debugDescription(const std::optional<NativeDiagnosticContext>& context);

}  // namespace TessivaneSensors
