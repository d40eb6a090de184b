// Validation of arbitrary JSON arguments against a few fixed tool schemas: no crash, no
// unbounded recursion (the value type bounds nesting), every refusal a NativeAIError.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "TessivaneSensors/commands/NativeAITool.h"
#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"

using namespace TessivaneSensors;

namespace {

// Builds the three tools once, on the first call, from the schema literals into a function-local
// static, so every fuzz input is checked against the same list. The tools cover scalars with
// bounds and enums, nested arrays of objects with an internal "$ref", and recursive object or
// array shapes.
const std::vector<NativeAITool>& tools() {
    static const NeverDestroyed<std::vector<NativeAITool>> list([] {
        // Each literal below is a JSON object, so dereferencing objectValue holds; a literal that
        // failed to parse would throw on the first call.
        auto schema = [](const char* text) { return *NativeAIValue::parse(text).objectValue(); };
        return std::vector<NativeAITool>{
            {"scalars", "", schema(R"({"text":{"type":"string"},"count":{"type":"integer","minimum":0,"maximum":100},
                                      "ratio":{"type":["number","null"]},"flag":{"type":"boolean"},
                                      "mode":{"enum":["a","b",1,null]}})"),
             {"text"}, true, std::nullopt},
            {"nested", "", schema(R"({"items":{"type":"array","items":{"type":"object","required":["id"],
                                        "properties":{"id":{"anyOf":[{"type":"string"},{"type":"integer"}]},
                                                      "tags":{"type":"array","items":{"type":"string"}}},
                                        "additionalProperties":false}},
                                      "any":{"anyOf":[{"type":"object"},{"type":"array","items":{"$ref":"#"}}]}})"),
             {}, false, std::nullopt},
            {"recursive", "", schema(R"({"tree":{"type":["object","array"],"items":{"type":["object","array"],
                                        "items":{"type":["object","array","null"]}},
                                        "properties":{"child":{"type":"object","properties":{"child":{"type":"object"}}}}}})"),
             {"tree"}, false, std::nullopt},
        };
    }());
    return *list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    NativeAIValue value;
    try {
        // Bytes that are not JSON end the run here, before any schema is consulted.
        value = NativeAIValue::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const JsonDecodeError&) {
        return 0;
    }
    for (const NativeAITool& tool : tools()) {
        // Only an object can be a tool's arguments; any refusal must be a NativeAIError, and any
        // other exception escapes and fails the run.
        if (const NativeAIValue::Object* arguments = value.objectValue()) {
            try {
                tool.validate(*arguments);
            } catch (const NativeAIError&) {
            }
        }
        // Every property schema is also matched against the whole value, whatever its kind, so
        // arrays, numbers and null reach the matcher too.
        for (const auto& [name, schema] : tool.properties)
            if (const NativeAIValue::Object* object = schema.objectValue()) (void)NativeAITool::matches(value, *object);
    }
    return 0;
}
