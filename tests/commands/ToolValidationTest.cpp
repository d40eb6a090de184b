/*
 * Tests schema matching and argument validation of NativeAITool through tables, where each row
 * pairs a schema or tool with a value or argument set and the expected match or message. The
 * helpers parse JSON text into values and objects, and turn a validate call into the message it
 * throws, "" when it passes, so message tables compare as plain strings. The declaration test
 * checks the command declaration a tool builds from its name, description, properties, required
 * names and hints.
 */
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NativeAIFailure.h"
#include "TessivaneSensors/commands/NativeAITool.h"

using namespace TessivaneSensors;

namespace {

// Parses JSON text into a value; every schema, value and argument string in the tables goes
// through here.
NativeAIValue json(const std::string& text) { return NativeAIValue::parse(text); }
// Dereferences the object view, so the text must hold a JSON object; used for schemas and argument
// sets.
NativeAIValue::Object object(const std::string& text) { return *json(text).objectValue(); }

/// The message `validate` throws, or "" when it passes.
std::string failure(const NativeAITool& tool, const NativeAIValue::Object& arguments) {
    // Only a NativeAIError is caught and turned into its message; any other exception leaves the
    // test.
    return Testing::failure([&] { tool.validate(arguments); });
}

}  // namespace

// A schema with no type, anyOf or enum accepts nothing, even with other keywords present. anyOf
// decides alone when present, so later keywords are skipped: with minimum 5, null still matches.
// enum compares by value equality, which tells integer 1 from double 1.0, while type integer still
// accepts 3.0. Some forms are not checked at all: items given as an array, additionalProperties
// without properties, and property schemas that are not objects.
TEST(ToolSchemaMatch, KeywordsInTheirOrder) {
    // One table row: schema text, value text, and whether the value should match.
    struct Case {
        const char* schema;
        const char* value;
        bool matches;
    };
    const Case cases[] = {
        // No type, anyOf or enum: nothing is accepted; other keywords are ignored.
        {R"({"description":"anything"})", R"("x")", false},
        {R"({})", "null", false},
        {R"({"type":"string","pattern":"^a$","maxLength":0})", R"("bbb")", true},
        // type as text or list; unknown names accept nothing.
        {R"({"type":["string","null"]})", "null", true},
        {R"({"type":["string","null"]})", "1", false},
        {R"({"type":[]})", R"("x")", false},
        {R"({"type":["text",7]})", R"("x")", false},
        {R"({"type":[7,"string"]})", R"("x")", true},
        {R"({"type":"boolean"})", "false", true},
        {R"({"type":"boolean"})", "0", false},
        {R"({"type":"null"})", "null", true},
        {R"({"type":"array"})", "[]", true},
        {R"({"type":"object"})", "[]", false},
        // numbers: integer, unsigned and double readings; integral doubles are integers.
        {R"({"type":"number"})", "18446744073709551615", true},
        {R"({"type":"number"})", R"("1")", false},
        {R"({"type":"integer","minimum":1,"maximum":10})", "1", true},
        {R"({"type":"integer","minimum":1,"maximum":10})", "10", true},
        {R"({"type":"integer","minimum":1,"maximum":10})", "3.0", true},
        {R"({"type":"integer","minimum":1,"maximum":10})", "0", false},
        {R"({"type":"integer","minimum":1,"maximum":10})", "11", false},
        {R"({"type":"integer","minimum":1,"maximum":10})", "2.5", false},
        {R"({"type":"integer","minimum":-0.5})", "-1", false},
        {R"({"type":"number","maximum":"3"})", "100", true},  // a bound that is not numeric is ignored
        {R"({"type":"string","minimum":5})", R"("a")", true},  // bounds only touch numeric values
        // enum by the shared value's equality.
        {R"({"enum":["a","b"]})", R"("b")", true},
        {R"({"enum":["a","b"]})", R"("c")", false},
        {R"({"enum":["a","b"]})", "1", false},
        {R"({"type":"string","enum":[]})", R"("a")", false},
        {R"({"enum":[1]})", "1", true},
        {R"({"enum":[1]})", "1.0", false},
        {R"({"enum":[1.0]})", "1", false},
        {R"({"enum":[{"a":[1]}]})", R"({"a":[1]})", true},
        // anyOf: members that are not objects never match; an empty list fails; nothing later applies.
        {R"({"anyOf":[{"type":"string"},{"type":"null"}],"minimum":5})", "null", true},
        {R"({"anyOf":[{"type":"string"},{"type":"null"}],"minimum":5})", R"("x")", true},
        {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "3", false},
        {R"({"anyOf":[true,"number"]})", "3", false},
        {R"({"anyOf":[]})", "3", false},
        {R"({"anyOf":[{"type":"number"}],"type":"integer"})", "2.5", false},
        {R"({"anyOf":[{"type":"number"}],"enum":[3]})", "3", true},
        {R"({"anyOf":{"type":"number"}})", "3", false},  // not an array: ignored, and there is no type
        // objects: required, properties, additionalProperties false only.
        {R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":false})", R"({"a":"x","b":1})", false},
        {R"({"type":"object","properties":{"a":{"type":"string"}}})", R"({"a":"x","b":1})", true},
        {R"({"type":"object","properties":{"a":{"type":"string"}}})", R"({"a":1})", false},
        {R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":true})", R"({"b":1})", true},
        {R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":{"type":"string"}})", R"({"b":1})", true},
        {R"({"type":"object","additionalProperties":false})", R"({"b":1})", true},  // only with "properties"
        {R"({"type":"object","properties":{"a":true}})", R"({"a":1})", true},  // non-object schemas are not checked
        {R"({"type":"object","required":["a"]})", R"({"a":null})", true},
        {R"({"type":"object","required":["a"]})", R"({"b":1})", false},
        {R"({"type":"object","required":[1]})", R"({"1":1})", false},
        {R"({"type":"object","required":"a"})", R"({})", true},
        // arrays: items.
        {R"({"type":"array","items":{"type":"integer"}})", "[]", true},
        {R"({"type":"array","items":{"type":"integer"}})", "[1,2.0,3]", true},
        {R"({"type":"array","items":{"type":"integer"}})", R"([1,"2"])", false},
        {R"({"type":"array","items":[{"type":"integer"}]})", R"(["x"])", true},
        {R"({"type":"array","items":{"type":"array","items":{"enum":[null]}}})", "[[null],[null,null]]", true},
        {R"({"type":"array","items":{"type":"array","items":{"enum":[null]}}})", "[[null],[0]]", false},
    };
    // Every row is checked even after one fails, so a single run reports all mismatches.
    for (const Case& c : cases) {
        // Names the schema and value in any failure, since the rows carry no names of their own.
        SCOPED_TRACE(std::string(c.schema) + " with " + c.value);
        EXPECT_EQ(NativeAITool::matches(json(c.value), object(c.schema)), c.matches);
    }
}

// Infinity and NaN match neither number nor integer, even with both listed; -4.0 matches because
// it is finite and integral.
TEST(ToolSchemaMatch, NonFiniteNumbersAreNoNumbers) {
    const auto schema = object(R"({"type":["number","integer"]})");
    EXPECT_FALSE(NativeAITool::matches(NativeAIValue::number(std::numeric_limits<double>::infinity()), schema));
    EXPECT_FALSE(NativeAITool::matches(NativeAIValue::number(std::numeric_limits<double>::quiet_NaN()), schema));
    EXPECT_TRUE(NativeAITool::matches(NativeAIValue::number(-4.0), schema));
}

// The tool's properties: text is a string; maybe is a string or null; bare has no type, so it
// accepts nothing; flag has schema true, which is not an object, so an argument named flag is
// treated as unknown. Both text and maybe are required.
TEST(ToolValidate, MessagesAndTheirOrder) {
    NativeAITool tool{"demo", "A demonstration.",
                      object(R"({"text":{"type":"string"},"maybe":{"type":["string","null"]},
                                 "bare":{"description":"no type"},"flag":true})"),
                      {"text", "maybe"}, true, std::nullopt};
    struct Case {
        const char* arguments;
        const char* message;
    };
    // A missing required name is reported before any other fault, and the first absent name in
    // required order wins: {"other":1} reports text, not maybe or other.
    const Case cases[] = {
        {R"({"text":"a","maybe":null})", ""},
        {R"({"maybe":null})", "Missing argument: text"},
        {R"({"text":"a"})", "Missing argument: maybe"},
        {R"({"other":1})", "Missing argument: text"},  // missing before unknown
        {R"({"text":null,"maybe":null})", "Invalid argument: text"},
        {R"({"text":"a","maybe":3})", "Invalid argument: maybe"},
        {R"({"text":"a","maybe":"b","other":1})", "Unknown argument: other"},
        {R"({"text":"a","maybe":"b","flag":true})", "Unknown argument: flag"},  // schema not an object
        {R"({"text":"a","maybe":"b","bare":"x"})", "Invalid argument: bare"},
    };
    // Each row's arguments are validated on their own, and the message is compared exactly.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        EXPECT_EQ(failure(tool, object(c.arguments)), c.message);
    }

    // With no required names, an empty argument set passes.
    NativeAITool optionalOnly{"optional", "", object(R"({"a":{"type":"string"}})"), {}, false, std::nullopt};
    EXPECT_EQ(failure(optionalOnly, {}), "");
}

// The declaration repeats the name as title and wraps the properties in an object schema with the
// required list and additionalProperties false. The hints come out as readOnlyHint and
// openWorldHint, both true for this tool. The final object passed to the tool does not appear, and
// the slash in the description is kept as written.
TEST(ToolDeclaration, PublishesSchemaAndHintsButNotContent) {
    NativeAITool tool{"echo", "Echoes a/b.", object(R"({"text":{"type":"string"}})"), {"text"}, true,
                      object(R"({"kind":"note"})")};
    EXPECT_EQ(tool.commandDeclaration(),
              json(R"({"name":"echo","title":"echo","description":"Echoes a/b.",
                       "inputSchema":{"type":"object","properties":{"text":{"type":"string"}},
                                      "required":["text"],"additionalProperties":false},
                       "annotations":{"readOnlyHint":true,"openWorldHint":true}})"));
}
