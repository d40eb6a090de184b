/*
 * Checks a tool call's arguments against per-argument schemas and builds the tool's published
 * declaration. `matches` tests a schema's keywords one after another, returning false at the first
 * that the value breaks, and recursing into "anyOf" candidates, declared object members and array
 * items. `validate` runs it on each argument once every required name is present. The lookup
 * helpers give null when a keyword is absent or holds another kind of value, and each caller then
 * skips that keyword.
 */
#include "TessivaneSensors/commands/NativeAITool.h"

#include <algorithm>
#include <cmath>

namespace TessivaneSensors {
namespace {

const NativeAIValue* member(const NativeAIValue::Object& schema, const char* key) {
    auto it = schema.find(key);
    return it == schema.end() ? nullptr : &it->second;
}

const NativeAIValue::Array* arrayMember(const NativeAIValue::Object& schema, const char* key) {
    const NativeAIValue* value = member(schema, key);
    return value ? value->arrayValue() : nullptr;
}

const NativeAIValue::Object* objectMember(const NativeAIValue::Object& schema, const char* key) {
    const NativeAIValue* value = member(schema, key);
    return value ? value->objectValue() : nullptr;
}

// False for any non-number, whose `numberValue` is empty, and for NaN or an infinity.
bool finiteNumber(const NativeAIValue& value) {
    auto number = value.numberValue();
    return number && std::isfinite(*number);
}

// An unknown type name matches nothing, so a "type" that lists only unknown names rejects every
// value.
bool isOfType(const NativeAIValue& value, const std::string& type) {
    using Kind = NativeAIValue::Kind;
    if (type == "null") return value.kind() == Kind::null;
    if (type == "string") return value.kind() == Kind::string;
    if (type == "number") return finiteNumber(value);
    // A whole number rounds to itself: 2.0 passes, while 2.5 rounds to 3 and fails.
    if (type == "integer") return finiteNumber(value) && *value.numberValue() == std::round(*value.numberValue());
    if (type == "boolean") return value.kind() == Kind::boolean;
    if (type == "object") return value.kind() == Kind::object;
    if (type == "array") return value.kind() == Kind::array;
    return false;
}

}  // namespace

bool NativeAITool::matches(const NativeAIValue& value, const NativeAIValue::Object& schema) {
    const NativeAIValue::Array* anyOf = arrayMember(schema, "anyOf");
    // A candidate that is not an object never matches, and an empty "anyOf" list rejects every
    // value because `none_of` over no elements is true.
    if (anyOf && std::ranges::none_of(*anyOf, [&](const NativeAIValue& candidate) {
            const NativeAIValue::Object* candidateSchema = candidate.objectValue();
            return candidateSchema && matches(value, *candidateSchema);
        }))
        return false;

    const NativeAIValue::Array* enumeration = arrayMember(schema, "enum");
    if (enumeration && std::ranges::find(*enumeration, value) == enumeration->end()) return false;

    // Non-string entries of a "type" list are dropped; if none remain, the `none_of` test below
    // rejects the value.
    std::vector<std::string> types;
    const NativeAIValue* type = member(schema, "type");
    if (type && type->stringValue()) {
        types.emplace_back(*type->stringValue());
    } else if (type && type->arrayValue()) {
        for (const NativeAIValue& name : *type->arrayValue())
            if (const std::optional<std::string_view> text = name.stringValue()) types.emplace_back(*text);
    } else {
        // Without a type the schema is only as permissive as its "anyOf" or "enum".
        return anyOf != nullptr || enumeration != nullptr;
    }

    if (std::ranges::none_of(types, [&](const std::string& name) { return isOfType(value, name); })) return false;

    if (const NativeAIValue::Object* object = value.objectValue()) {
        if (const NativeAIValue::Array* required = arrayMember(schema, "required")) {
            for (const NativeAIValue& name : *required) {
                const std::optional<std::string_view> key = name.stringValue();
                if (!key || !object->contains(std::string(*key))) return false;
            }
        }
        if (const NativeAIValue::Object* properties = objectMember(schema, "properties")) {
            const NativeAIValue* additional = member(schema, "additionalProperties");
            // Only a literal false closes the object; true, or a schema object, lets undeclared
            // members through unchecked.
            if (additional && *additional == NativeAIValue::boolean(false)) {
                for (const auto& entry : *object)
                    if (!properties->contains(entry.first)) return false;
            }
            for (const auto& [key, memberValue] : *object) {
                auto declared = properties->find(key);
                if (declared == properties->end()) continue;
                // A declared member whose schema is not an object puts no constraint on that
                // member.
                const NativeAIValue::Object* memberSchema = declared->second.objectValue();
                if (memberSchema && !matches(memberValue, *memberSchema)) return false;
            }
        }
    }

    if (const NativeAIValue::Array* elements = value.arrayValue()) {
        if (const NativeAIValue::Object* items = objectMember(schema, "items")) {
            for (const NativeAIValue& element : *elements)
                if (!matches(element, *items)) return false;
        }
    }

    // Both bounds are inclusive because only a strict comparison rejects: with minimum 3, the
    // value 3 passes and 2.9 fails. A bound that is not a number is ignored.
    if (auto number = value.numberValue()) {
        const NativeAIValue* minimum = member(schema, "minimum");
        if (minimum && minimum->numberValue() && *minimum->numberValue() > *number) return false;
        const NativeAIValue* maximum = member(schema, "maximum");
        if (maximum && maximum->numberValue() && *maximum->numberValue() < *number) return false;
    }
    return true;
}

void NativeAITool::validate(const NativeAIValue::Object& arguments) const {
    // All required names are checked before any argument's value, in the vector's order, so a
    // missing argument is reported even when another argument is unknown or invalid.
    for (const std::string& name : required)
        if (!arguments.contains(name)) throw NativeAIError("Missing argument: " + name);
    for (const auto& [name, value] : arguments) {
        auto declared = properties.find(name);
        // A declared property whose schema is not an object is reported as unknown, the same as an
        // undeclared name.
        const NativeAIValue::Object* schema = declared == properties.end() ? nullptr : declared->second.objectValue();
        if (!schema) throw NativeAIError("Unknown argument: " + name);
        if (!matches(value, *schema)) throw NativeAIError("Invalid argument: " + name);
    }
}

NativeAIValue NativeAITool::commandDeclaration() const {
    NativeAIValue::Array requiredNames;
    for (const std::string& name : required) requiredNames.push_back(NativeAIValue::string(name));
    // The published schema closes the object to the declared properties, matching what `validate`
    // enforces by rejecting unknown argument names.
    NativeAIValue inputSchema = NativeAIValue::object({
        {"type", NativeAIValue::string("object")},
        {"properties", NativeAIValue::object(properties)},
        {"required", NativeAIValue::array(std::move(requiredNames))},
        {"additionalProperties", NativeAIValue::boolean(false)},
    });
    NativeAIValue annotations = NativeAIValue::object({
        {"readOnlyHint", NativeAIValue::boolean(readOnly)},
        {"openWorldHint", NativeAIValue::boolean(true)},
    });
    return NativeAIValue::object({
        {"name", NativeAIValue::string(name)},
        {"title", NativeAIValue::string(name)},
        {"description", NativeAIValue::string(description)},
        {"inputSchema", std::move(inputSchema)},
        {"annotations", std::move(annotations)},
    });
}

}  // namespace TessivaneSensors
