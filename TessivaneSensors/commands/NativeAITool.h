#pragma once

// One action as local tools see it: its name, description, one JSON Schema per argument, the
// required argument names, a read-only flag and an optional content declaration.
//
// `validate` checks a call's arguments against the declared schemas with this program's own
// small schema rules. They differ from full JSON Schema on purpose, and only these keywords take
// effect, in this order: "anyOf", "enum", "type" (a name or a list of names), then for objects
// "required" and "properties" with "additionalProperties" false, for arrays "items", and for
// numbers "minimum"/"maximum" (inclusive). Every other keyword may appear and is ignored. A
// schema with no "type", "anyOf" or "enum" accepts nothing, and a malformed part of a schema
// simply fails the match. "enum" compares with the shared value's equality, so the integer 1
// does not match the number 1.0; "integer" is any finite whole number, 2.0 included.
//
// Both operations are pure; a tool is a value that may be passed between threads.

#include <optional>
#include <string>
#include <vector>

#include "TessivaneSensors/native/NativeAIValue.h"

namespace TessivaneSensors {

struct NativeAITool {
    std::string name;
    std::string description;
    /// One schema per argument name; only object schemas are usable.
    NativeAIValue::Object properties;
    /// Checked in this order.
    std::vector<std::string> required;
    bool readOnly = false;
    /// The content declaration of the action; never part of the published declaration.
    std::optional<NativeAIValue::Object> content;

    /// Returns when the arguments satisfy the tool; otherwise throws `NativeAIError` with
    /// "Missing argument: ", "Unknown argument: " or "Invalid argument: " and the name of the
    /// first offending argument. Missing required names are reported before anything else;
    /// an entry holding null counts as present.
    void validate(const NativeAIValue::Object& arguments) const;

    /// The published declaration: "name", "title" (the name again), "description",
    /// "inputSchema" {"type":"object","properties":…,"required":[…],"additionalProperties":false}
    /// and "annotations" {"readOnlyHint":…,"openWorldHint":true}.
    NativeAIValue commandDeclaration() const;

    /// Whether `value` matches `schema` under the rules above (exposed for the fuzz target).
    static bool matches(const NativeAIValue& value, const NativeAIValue::Object& schema);
};

}  // namespace TessivaneSensors
