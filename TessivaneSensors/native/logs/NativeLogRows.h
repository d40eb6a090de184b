#pragma once

// The diagnostics rows of the reporting road, built as pure functions so their budgets can be
// checked directly: the error row of `logError` and the information row of `logInfo`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/native/errors/NativeDiagnosticContext.h"

namespace TessivaneSensors::NativeLogRows {

/// The context's value in an error row: null without a context; its debug text when the UTF-8
/// lengths of its present text fields add up to at most max(0, `logMaximumBytes`) (elapsedMs
/// never counts); else the text `(omitted: ["context"])`.
NativeAIValue contextValue(const std::optional<NativeDiagnosticContext>& context, std::int64_t logMaximumBytes);

/// {"epochMs", "level": "error", "location", "filename", "message", "details", "context"},
/// plus "pageId", "requestId" and "operation" of the context, each only when present and at
/// most `logMaximumBytes` bytes long.
NativeAIValue::Object errorRow(std::int64_t epochMs, const std::string& location, const std::string& filename,
                               const std::string& message, const std::string& details,
                               const std::optional<NativeDiagnosticContext>& context, std::int64_t logMaximumBytes);

/// {"epochMs", "level": "info", "location", "filename", "message", "details" (null without
/// data, else the debug text of the data's details encoding within max(0, L)), "context":
/// null}, plus "pageId" and "requestId" when present and within max(0, L); never "operation".
NativeAIValue::Object infoRow(std::int64_t epochMs, const std::string& message, const std::string& location,
                              const std::string& filename, const std::optional<std::map<std::string, std::string>>& data,
                              const std::optional<NativeDiagnosticContext>& context, std::int64_t logMaximumBytes);

}  // namespace TessivaneSensors::NativeLogRows
