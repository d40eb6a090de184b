#pragma once

// Content records: an action's content declaration says where the value it returned holds a
// collection of items, and how each item yields an identity, a title and a text.
// `NativeAIContent::records` applies a declaration to a returned value and gives one record per
// item, in item order, each with an id unique within the call
// ("<action>:<kind>:<scope>:<identity>"). `NativeAIContent::value` is the dotted-path reader it
// uses: "a.b" walks object members, empty components are ignored, "$key" is the item's key in an
// object collection, and a path never enters an array.
//
// Values that are not text (identities, titles, text fields) are written as compact JSON with
// sorted keys and "/" left unescaped. The records of one call are capped at 8 MiB of ids, kinds,
// titles and texts together. Both operations are synchronous and keep no state; `records` checks
// the cancellation of the task that runs it once per item.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/native/NativeAIValue.h"

namespace TessivaneSensors {

struct NativeAIContentRecord {
    std::string id;
    std::string kind;
    std::string title;
    std::string text;

    bool operator==(const NativeAIContentRecord&) const = default;

    /// {"id","kind","title","text"}: the encoder writes keys sorted, so the text reads
    /// "id", "kind", "text", "title".
    NativeAIValue json() const;
    /// All four keys are required strings; throws `NativeAIError` naming the first bad key.
    static NativeAIContentRecord fromJson(const NativeAIValue& value);
};

namespace NativeAIContent {

/// The total of record ids, kinds, titles and texts (UTF-8 bytes) one call may produce.
inline constexpr std::size_t maximumBytes = 8388608;

/// The value at `path` inside `value`; `key` is the item's key in an object collection.
std::optional<NativeAIValue> value(std::string_view path, const NativeAIValue& value,
                                   const std::optional<std::string>& key = std::nullopt);

/// The records of `returnedValue` under `declaration`. Throws `NativeAIError` (a fixed text
/// followed by the action, the action and path, or the record id), `CancellationError` when the
/// running task is cancelled, or the encoder's `JsonEncodeError`. An unmet "onscreen.readyWhen"
/// and a single returned value without identity give an empty list.
std::vector<NativeAIContentRecord> records(const std::string& action, const NativeAIValue::Object& declaration,
                                           const NativeAIValue& returnedValue,
                                           const std::string& scope = "device");

}  // namespace NativeAIContent
}  // namespace TessivaneSensors
