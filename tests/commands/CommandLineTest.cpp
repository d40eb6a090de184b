/*
 * Checks PublicAPI::commandLine, which turns an argument vector into an outcome of taken, status,
 * standard output and standard error, and PublicAPI::formatUIList, which renders a control tree as
 * indented text. The run helper passes either a two-action local table or no table at all. With
 * the table, help, the catalogue and argument errors are answered in process; without it, every
 * recognised command fails because the application cannot be reached. Arguments the command line
 * does not recognise come back untaken and silent, so the caller can handle them.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/commands/PublicAPI.h"

using namespace TessivaneSensors;

namespace {

NativeAIValue json(const std::string& text) { return NativeAIValue::parse(text); }

// The table inserts "b" before "a", yet help and the catalogue list "a" first, which shows they
// are ordered by name rather than by insertion. Only "b" declares a property, a string "url" that
// is also required.
PublicAPI::Functions actions() {
    PublicAPI::Functions functions;
    // The handler is never reached here, because every local path below only formats text.
    auto none = [](const std::string&, const NativeAIValue::Object&) { return NativeAIValue::null(); };
    functions["b"] = PublicAPIFunction{none, "Second action.", *json(R"({"url":{"type":"string","description":"a/b"}})").objectValue(),
                                       {"url"}, false, std::nullopt};
    functions["a"] = PublicAPIFunction{none, "First action.", {}, {}, true, std::nullopt};
    return functions;
}

// With local false no table is passed, which is how the last command-line test reaches the
// connecting path.
PublicAPI::CommandLineOutcome run(std::vector<std::string> arguments, bool local = true) {
    return PublicAPI::commandLine(arguments, local ? std::optional<PublicAPI::Functions>(actions()) : std::nullopt);
}

}  // namespace

// Empty input, a bare "--mcp" with or without a locale, "help" without dashes, "--diagnostics" and
// a lone "/" are all left to the caller, with nothing printed.
TEST(CommandLine, OtherArgumentsAreNotTaken) {
    for (std::vector<std::string> arguments :
         std::vector<std::vector<std::string>>{{}, {"--mcp"}, {"--mcp", "--locale=de"}, {"help"}, {"--diagnostics"}, {"/"}}) {
        const auto outcome = run(arguments);
        EXPECT_FALSE(outcome.taken);
        EXPECT_EQ(outcome.standardOutput, "");
        EXPECT_EQ(outcome.standardError, "");
    }
}

TEST(CommandLine, LocalFailuresAreOneLineAndStatusOne) {
    struct Case {
        std::vector<std::string> arguments;
        const char* message;
    };
    // Each message is printed as "App command: " plus the message and a newline, with status 1 and
    // nothing on standard output; an index is refused unless it is a nonnegative integer, so "-1",
    // "first", "1.5" and "" all fail.
    const Case cases[] = {
        {{"--help", "a", "b"}, "Usage: --help [action_name]"},
        {{"-h", "a", "b"}, "Usage: --help [action_name]"},
        {{"--help", "zzz"}, "Unknown app action: zzz"},
        {{"--list-actions", "x"}, "Usage: --list-actions"},
        {{"--action"}, "Usage: --action action_name [JSON object]"},
        {{"--action", "a", "{}", "x"}, "Usage: --action action_name [JSON object]"},
        {{"--action", "a", "[1]"}, "Arguments must be a JSON object."},
        {{"--action", "a", "\"text\""}, "Arguments must be a JSON object."},
        {{"/list", "x"}, "Usage: /list or /click 'page:tab:label' [index]"},
        {{"/list", "x", "y"}, "Usage: /list or /click 'page:tab:label' [index]"},
        {{"/click"}, "Usage: /list or /click 'page:tab:label' [index]"},
        {{"/click", "p", "-1"}, "UI match index must be a nonnegative integer (0 first, 1 second)."},
        {{"/click", "p", "first"}, "UI match index must be a nonnegative integer (0 first, 1 second)."},
        {{"/click", "p", "1.5"}, "UI match index must be a nonnegative integer (0 first, 1 second)."},
        {{"/click", "p", ""}, "UI match index must be a nonnegative integer (0 first, 1 second)."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto outcome = run(c.arguments);
        EXPECT_TRUE(outcome.taken);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.standardOutput, "");
        EXPECT_EQ(outcome.standardError, std::string("App command: ") + c.message + "\n");
    }
    // Malformed JSON arguments fail with the reader's message, before any connection.
    const auto malformed = run({"--action", "a", "{"});
    EXPECT_EQ(malformed.status, 1);
    // rfind at position 0 tests a prefix; the absence of "Open the app" shows the JSON was
    // rejected before any attempt to reach the app.
    EXPECT_EQ(malformed.standardError.rfind("App command: ", 0), 0u);
    EXPECT_EQ(malformed.standardError.find("Open the app"), std::string::npos);
}

TEST(CommandLine, LocalHelpAndCatalogue) {
    const auto help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    // The usage text is pinned at 560 bytes, so any edit to it must update this count too.
    EXPECT_EQ(PublicAPI::usageText().size(), 560u);
    EXPECT_EQ(help.standardOutput, PublicAPI::usageText() +
                                       "\nActions:\n"
                                       "  a \u2014 First action.\n"
                                       "  b \u2014 Second action.\n"
                                       "\nUse --help action_name for every option, allowed value and required field.\n");
    EXPECT_EQ(run({"-h"}).standardOutput, help.standardOutput);

    const auto one = run({"--help", "b"});
    // Help for one action prints its schema with sorted keys and two-space indentation, wrapping
    // the declared properties in an object schema with additionalProperties, required and type.
    EXPECT_EQ(one.standardOutput, PublicAPI::usageText() +
                                      "\nb\nSecond action.\n\nOptions (JSON Schema; required lists mandatory fields):\n"
                                      "{\n"
                                      "  \"additionalProperties\": false,\n"
                                      "  \"properties\": {\n"
                                      "    \"url\": {\n"
                                      "      \"description\": \"a/b\",\n"
                                      "      \"type\": \"string\"\n"
                                      "    }\n"
                                      "  },\n"
                                      "  \"required\": [\n"
                                      "    \"url\"\n"
                                      "  ],\n"
                                      "  \"type\": \"object\"\n"
                                      "}\n");

    const auto list = run({"--list-actions"});
    EXPECT_EQ(list.status, 0);
    ASSERT_FALSE(list.standardOutput.empty());
    EXPECT_EQ(list.standardOutput.back(), '\n');
    // The catalogue is a single JSON reply ending in a newline; its result.tools array holds each
    // action's command declaration, "a" first.
    const NativeAIValue reply = json(list.standardOutput);
    const auto& tools = *reply.objectValue()->at("result").objectValue()->at("tools").arrayValue();
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0], actions().at("a").tool("a").commandDeclaration());
    EXPECT_EQ(tools[1].objectValue()->at("name"), NativeAIValue::string("b"));
}

// Even --help and --list-actions, answered locally when a table exists, fail with this one line
// when none is passed.
TEST(CommandLine, WithoutTheApplicationEveryExchangeFails) {
    // This test program runs from no bundle, so no commands socket can be found.
    for (std::vector<std::string> arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"--list-actions"}, {"--action", "a"}, {"/list"}, {"/click", "p", "0"}}) {
        const auto outcome = run(arguments, false);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.standardError, "App command: The installed app bundle is required for MCP.\n");
    }
}

TEST(ControlTree, RendersLabelsIdsAndStates) {
    struct Case {
        const char* tree;
        const char* text;
    };
    // A label replaces the kind; the id follows in parentheses only when it differs from the
    // label, so "Go" with id "Go" prints "Go"; "unbuilt" prints "[not built]", "loading" prints
    // "[loading]", and enabled false or selected true add "[disabled]" or "[selected]"; children
    // nest in braces two spaces deeper per level; an empty list renders as "".
    const Case cases[] = {
        {R"([{"kind":"button","label":"Go","id":"Go","contents":"mounted","children":[]}])", "Go\n"},
        {R"([{"kind":"button","label":"Go","id":"go","contents":"unbuilt","enabled":false,"children":[]}])",
         "Go(go) [not built] [disabled]\n"},
        {R"([{"kind":"button","id":"go","contents":"loading","selected":true,"enabled":true,"children":[]}])",
         "button(go) [loading] [selected]\n"},
        {R"([{"kind":"page","label":"P","contents":"mounted","children":[
               {"kind":"tab","label":"T","contents":"mounted","children":[{"kind":"x","contents":"mounted","children":[]}]}]},
             {"kind":"page","label":"Q","contents":"mounted","children":[]}])",
         "P {\n  T {\n    x\n  }\n}\nQ\n"},
        {"[]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tree);
        EXPECT_EQ(PublicAPI::formatUIList(*json(c.tree).arrayValue(), ""), c.text);
    }
    // A non-object entry, an entry without children, a child without contents and a non-string
    // kind each raise NativeAIError with one shared message.
    for (const char* invalid : {R"([1])", R"([{"kind":"x","contents":"mounted"}])",
                                R"([{"kind":"x","contents":"mounted","children":[{"kind":"y","children":[]}]}])",
                                R"([{"kind":1,"contents":"mounted","children":[]}])"}) {
        SCOPED_TRACE(invalid);
        try {
            PublicAPI::formatUIList(*json(invalid).arrayValue(), "");
            ADD_FAILURE() << "rendered";
        } catch (const NativeAIError& error) {
            EXPECT_EQ(error.message(), "read_ui returned an invalid control tree.");
        }
    }
}
