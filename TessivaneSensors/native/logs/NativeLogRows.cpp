/*
 * Builds the error and information rows of the diagnostics log as plain objects, keeping context
 * text within a byte budget. contextValue decides whether the whole context fits as its debug
 * text. errorRow embeds that value and copies three context fields to the top level. infoRow
 * leaves "context" null and copies only two. Each copied field is tested alone against the budget.
 */
#include "TessivaneSensors/native/logs/NativeLogRows.h"

#include <algorithm>

#include "TessivaneSensors/native/errors/NativeErrorReport.h"

namespace TessivaneSensors::NativeLogRows {

namespace {

// Whether `text` has at most `limit` UTF-8 bytes (a held string's size costs nothing to read).
bool fitsWithin(const std::string& text, std::int64_t limit) {
    // A negative limit fits nothing. errorRow passes its budget unclamped, so a negative budget
    // adds no top-level context fields.
    return limit >= 0 && static_cast<std::uint64_t>(text.size()) <= static_cast<std::uint64_t>(limit);
}

}  // namespace

NativeAIValue contextValue(const std::optional<NativeDiagnosticContext>& context, std::int64_t logMaximumBytes) {
    if (!context) return NativeAIValue::null();
    // Each present field's byte length is taken from the clamped budget, and the first one that no
    // longer fits gives the omission text. Example: with budget 10, a 4-byte pageId and a 7-byte
    // operation, 4 leaves 6, then 7 > 6, so the context is omitted. Only the field lengths are
    // counted, not the wording the debug text adds around them.
    std::int64_t remaining = std::max<std::int64_t>(0, logMaximumBytes);
    for (auto* field : {&context->pageId, &context->screen, &context->componentId, &context->operation,
                        &context->stage, &context->requestId}) {
        // Absent fields cost nothing.
        if (!*field) continue;
        std::int64_t n = static_cast<std::int64_t>((*field)->size());
        if (n > remaining) return NativeAIValue::string("(omitted: [\"context\"])");
        remaining -= n;
    }
    return NativeAIValue::string(context->debugDescription());
}

NativeAIValue::Object errorRow(std::int64_t epochMs, const std::string& location, const std::string& filename,
                               const std::string& message, const std::string& details,
                               const std::optional<NativeDiagnosticContext>& context, std::int64_t logMaximumBytes) {
    NativeAIValue::Object row{
        {"epochMs", NativeAIValue::integer(epochMs)},
        {"level", NativeAIValue::string("error")},
        {"location", NativeAIValue::string(location)},
        {"filename", NativeAIValue::string(filename)},
        {"message", NativeAIValue::string(message)},
        {"details", NativeAIValue::string(details)},
        {"context", contextValue(context, logMaximumBytes)},
    };
    if (context) {
        // Each top-level copy is tested on its own, whether or not the context as a whole was
        // omitted above.
        for (auto [key, field] : {std::pair{"pageId", &context->pageId}, std::pair{"requestId", &context->requestId},
                                  std::pair{"operation", &context->operation}})
            if (*field && fitsWithin(**field, logMaximumBytes)) row.emplace(key, NativeAIValue::string(**field));
    }
    return row;
}

// The parameter order differs from errorRow: message comes before location and filename here.
NativeAIValue::Object infoRow(std::int64_t epochMs, const std::string& message, const std::string& location,
                              const std::string& filename, const std::optional<std::map<std::string, std::string>>& data,
                              const std::optional<NativeDiagnosticContext>& context, std::int64_t logMaximumBytes) {
    const std::int64_t B = std::max<std::int64_t>(0, logMaximumBytes);
    NativeAIValue details = NativeAIValue::null();
    if (data) {
        // The string map is turned into detail values so that the shared details encoding applies
        // budget B. The encoding's debug text becomes the "details" string.
        NativeDetailValue::Map map;
        for (auto& [key, value] : *data) map.emplace(key, value);
        details = NativeAIValue::string(NativeErrorReport::encodeDetails(map, B).debugDescription());
    }
    NativeAIValue::Object row{
        {"epochMs", NativeAIValue::integer(epochMs)},
        {"level", NativeAIValue::string("info")},
        {"location", NativeAIValue::string(location)},
        {"filename", NativeAIValue::string(filename)},
        {"message", NativeAIValue::string(message)},
        {"details", details},
        {"context", NativeAIValue::null()},
    };
    if (context) {
        if (context->pageId && fitsWithin(*context->pageId, B)) row.emplace("pageId", NativeAIValue::string(*context->pageId));
        if (context->requestId && fitsWithin(*context->requestId, B))
            row.emplace("requestId", NativeAIValue::string(*context->requestId));
    }
    return row;
}

}  // namespace TessivaneSensors::NativeLogRows
