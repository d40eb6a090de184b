// The event parser against nlohmann's own: for texts at every edge of the grammar, the same
// texts are taken and the same events come out, in the same order with the same values.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/EventParser.h"

namespace TessivaneSensors {
namespace {

/// Writes down every event as a line.
struct Recorder {
    using json = nlohmann::json;
    std::vector<std::string> events;
    std::size_t stopAfter = SIZE_MAX;

    bool note(std::string event) {
        events.push_back(std::move(event));
        return events.size() < stopAfter;
    }
    bool null() { return note("null"); }
    bool boolean(bool value) { return note(value ? "true" : "false"); }
    bool number_integer(json::number_integer_t value) { return note("integer " + std::to_string(value)); }
    bool number_unsigned(json::number_unsigned_t value) { return note("unsigned " + std::to_string(value)); }
    bool number_float(json::number_float_t value, const json::string_t&) {
        return note("float " + json(value).dump());  // the double's shortest exact text
    }
    bool string(json::string_t& value) { return note("string " + json(value).dump()); }
    bool binary(json::binary_t&) { return note("binary"); }
    bool start_object(std::size_t) { return note("{"); }
    bool key(json::string_t& key) { return note("key " + json(key).dump()); }
    bool end_object() { return note("}"); }
    bool start_array(std::size_t) { return note("["); }
    bool end_array() { return note("]"); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
};

struct Outcome {
    bool accepted;
    std::vector<std::string> events;
};

Outcome nlohmannReads(const std::string& text, std::size_t stopAfter = SIZE_MAX) {
    Recorder recorder;
    recorder.stopAfter = stopAfter;
    const bool accepted = nlohmann::json::sax_parse(text.begin(), text.end(), &recorder);
    return {accepted, recorder.events};
}

Outcome eventParserReads(const std::string& text, std::size_t stopAfter = SIZE_MAX) {
    Recorder recorder;
    recorder.stopAfter = stopAfter;
    const bool accepted = Json::parseEvents(text, recorder);
    return {accepted, recorder.events};
}


/// Each text accepted or refused as nlohmann does, and an accepted one read into the same events.
void expectReadAsNlohmannReads(const std::vector<std::string>& texts) {
    for (const std::string& text : texts) {
        SCOPED_TRACE(::testing::PrintToString(text));
        const Outcome expected = nlohmannReads(text);
        const Outcome read = eventParserReads(text);
        EXPECT_EQ(read.accepted, expected.accepted);
        if (expected.accepted) {
            EXPECT_EQ(read.events, expected.events);
        }
    }
}

TEST(EventParser, TakesWhatNlohmannTakesWithTheSameEvents) {
    const std::vector<std::string> texts = {
        // structure and whitespace
        "[]", "{}", " \t\r\n[ ] ", R"({"a":[1,{"b":null}],"c":{}})", R"({"a" : 1 , "a" : 2})", "[1,]", "[,1]",
        "{,}", R"({"a"})", R"({"a":})", R"({1:2})", "[1 2]", "[[]", "[]]", "", " ", "1 2", "[1]x", "nul", "truex",
        "True", "[true,false,null]",
        // byte-order marks
        "\xEF\xBB\xBF[1]", "\xEF\xBB\xBF", "\xEF\xBB[1]", "\xEF[1]", " \xEF\xBB\xBF[1]",
        // numbers
        "0", "-0", "01", "-", "-a", "1.", ".5", "1e", "1e+", "1E-2", "0.0", "-0.0", "1.5e300", "1e400", "-1e400",
        "1e-400", "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
        "18446744073709551615", "18446744073709551616", "123456789012345678901234567890", "[1.0,2e0,-3E+1]",
        // strings
        R"("")", R"("a\"b\\c\/d\be\ff\ng\rh\ti")", R"("\u0000")", R"("\u00e9\u00E9")", R"("\ud83d\ude00")",
        R"("\ud83d")", R"("\ud83dx")", R"("\ud83d\u0041")", R"("\ude00")", R"("\u12")", R"("\u12G4")", R"("\x")",
        "\"a\x01\"", "\"tab\there\"", "\"\x7f\"", "\"\xC2\x80\"", "\"\xC1\xBF\"", "\"\xDF\xBF\"", "\"\xE0\x9F\x80\"",
        "\"\xE0\xA0\x80\"", "\"\xED\x9F\xBF\"", "\"\xED\xA0\x80\"", "\"\xEF\xBF\xBF\"", "\"\xF0\x8F\xBF\xBF\"",
        "\"\xF0\x90\x80\x80\"", "\"\xF4\x8F\xBF\xBF\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"",
        "\"\x80\"", "\"\xC2\"", "\"\xE2\x82\"", "\"\xE2\x82\xAC\"", "\"unterminated", "\"ends in \\\"",
        "\"\\", "\"\\u", R"({"\u00e9":"k"})",
    };
    expectReadAsNlohmannReads(texts);
}

TEST(EventParser, ReadsLongStringsAndNumbersAsNlohmannDoes) {
    // A plain string is scanned sixty-four bytes at a step up to its closing quote, then
    // sixteen, and any other's closing quote is searched ahead and its plain bytes copied in the
    // same steps: the closing quote, and every special byte, at every offset of two long steps
    // and the short ones after them, and runs of backslashes before a quote.
    constexpr std::size_t offsets = 2 * 64 + 2 * 16 + 2;
    std::vector<std::string> texts;
    for (std::size_t offset = 0; offset < offsets; ++offset) texts.push_back("[\"" + std::string(offset, 'a') + "\",\"b\"]");
    for (const std::string special : {"\\\"", "\\\\", "\\n", "\\u00e9", "\\ud83d\\ude00", "\xC3\xA9",
                                      "\xE2\x82\xAC", "\x01", "\x7f", "\x80", "\\x", "\\\\\\\"", "\\\\\\\\"}) {
        for (std::size_t offset = 0; offset < offsets; ++offset) {
            texts.push_back("[\"" + std::string(offset, 'a') + special + std::string(37, 'b') + "\"]");
            texts.push_back("[\"" + std::string(offset, 'a') + special + "\"]");
        }
    }
    texts.push_back("\"" + std::string(100, '\\') + "\"");
    texts.push_back("\"" + std::string(101, '\\') + "\"");
    texts.push_back("\"" + std::string(99, '\\') + "\"\"");
    // Whole numbers of up to 18 digits are read at once; longer ones as before.
    for (const std::string digits : {"1", "12", "999999999999999999", "100000000000000000", "1234567890123456789",
                                     "9999999999999999999", "12345678901234567890", "000", "0123"}) {
        texts.push_back("[" + digits + "]");
        texts.push_back("[-" + digits + "]");
        texts.push_back("[" + digits + ".5]");
    }
    expectReadAsNlohmannReads(texts);
}

TEST(EventParser, StopsAtTheFirstEventTheHandlerRefuses) {
    const std::string text = R"({"a":[1,2,3],"b":"x"})";
    for (std::size_t stop = 1; stop <= 8; ++stop) {
        SCOPED_TRACE(stop);
        const Outcome read = eventParserReads(text, stop);
        EXPECT_FALSE(read.accepted);
        EXPECT_EQ(read.events, nlohmannReads(text, stop).events);
    }
}

}  // namespace
}  // namespace TessivaneSensors
