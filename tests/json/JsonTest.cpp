/*
 * Tests for the JSON helpers and the Unicode helpers. `Json::parse` takes a text and a byte limit
 * and yields an optional document, while `parseOrThrow` throws `JsonDecodeError` instead.
 * `ObjectReader`, `integer` and `array` read typed values out of nlohmann documents and throw
 * `JsonDecodeError` on any mismatch. `encode` writes compact text with sorted keys, or formats it
 * as `EncodeOptions` asks, and throws `JsonEncodeError` for values JSON cannot hold. The Unicode
 * checks compare the helpers' answers with ICU's, including the ASCII answers made without ICU.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/json/Unicode.h"

using namespace TessivaneSensors;
using nlohmann::json;

// The limit is inclusive: "[1,2]" is five bytes, so a limit of 5 accepts it and 4 refuses it.
// Empty text, a cut-off object and invalid UTF-8 are refused however large the limit.
TEST(JsonParse, ChecksByteLimitBeforeParsing) {
    EXPECT_FALSE(Json::parse("", 10));
    EXPECT_TRUE(Json::parse("[1,2]", 5));
    EXPECT_FALSE(Json::parse("[1,2]", 4));
    EXPECT_FALSE(Json::parse("{\"a\":", 100));
    EXPECT_FALSE(Json::parse("\"\xff\"", 100));  // invalid UTF-8
    // A raw NUL byte is never part of JSON text, wherever it stands.
    EXPECT_FALSE(Json::parse(std::string("[1]\0junk", 8), 100));
    EXPECT_FALSE(Json::parse(std::string("[1]\0", 4), 100));
    // The NUL goes first, in whitespace, after a number, inside a number, inside a string, inside
    // a key, after a colon, after a bare scalar, or alone. Both entry points must refuse every
    // case, one with an empty result and one with `JsonDecodeError`.
    for (const std::string& text : {std::string("\0[1]", 4), std::string("[\0 1]", 5), std::string("[1\0]", 4),
                                    std::string("[1.5\0]", 6), std::string("[\"a\0\"]", 6),
                                    std::string("{\"a\0\":1}", 8), std::string("{\"a\":\0 1}", 9),
                                    std::string("1\0", 2), std::string("\0", 1)}) {
        // PrintToString escapes the embedded NUL, so a failing case shows its full bytes in the
        // trace.
        SCOPED_TRACE(testing::PrintToString(text));
        EXPECT_FALSE(Json::parse(text, 100));
        EXPECT_THROW(Json::parseOrThrow(text, 100), JsonDecodeError);
    }
}

// Each flag says whether `Json::integer` accepts the value for uint64, int64 and int32. For
// example, "2147483648" is 2^31, one past the int32 maximum, so only the two 64-bit targets take
// it. "-1" fails only the unsigned target.
TEST(JsonInteger, ReadsExactlyAndChecksRange) {
    struct Case { const char* text; bool okU64; bool okI64; bool okI32; };
    const Case cases[] = {
        {"18446744073709551615", true, false, false},
        {"18446744073709551616", false, false, false},  // parses as a float 2^64
        {"9223372036854775807", true, true, false},
        {"-9223372036854775808", false, true, false},
        {"-1", false, true, true},
        {"2147483648", true, true, false},
        // Doubles, as the parser's own builder makes them: a double cannot tell 2^53 from the
        // integer after it, so it is never an integer (`Json::parse` decides such texts before).
        {"3.0", false, false, false},
        {"1e2", false, false, false},
        {"9007199254740993.0", false, false, false},
        {"1.5", false, false, false},
        {"true", false, false, false},
        {"\"1\"", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const json v = json::parse(c.text);
        // The lambda discards the read value and records only whether it threw.
        EXPECT_EQ(c.okU64, [&] { try { Json::integer<uint64_t>(v); return true; } catch (const JsonDecodeError&) { return false; } }());
        EXPECT_EQ(c.okI64, [&] { try { Json::integer<int64_t>(v); return true; } catch (const JsonDecodeError&) { return false; } }());
        EXPECT_EQ(c.okI32, [&] { try { Json::integer<int32_t>(v); return true; } catch (const JsonDecodeError&) { return false; } }());
    }
    // Beyond acceptance, the uint64 maximum must come back exactly, not through a double.
    EXPECT_EQ(Json::integer<uint64_t>(json::parse("18446744073709551615")), std::numeric_limits<uint64_t>::max());
}

// Required accessors throw on a missing key, a null or a wrong type. Optional ones treat missing
// and null as absent but still throw on a wrong type. The unread "extra" key does not make
// construction fail, but a non-object document does.
TEST(JsonObjectReader, RequiredOptionalAndTypes) {
    const json doc = json::parse(R"({"s":"x","n":null,"d":2.5,"b":true,"o":{"k":1},"a":[1],"extra":7})");
    Json::ObjectReader r(doc);
    EXPECT_EQ(r.string("s"), "x");
    EXPECT_THROW(r.string("n"), JsonDecodeError);     // null for a required key
    EXPECT_THROW(r.string("missing"), JsonDecodeError);
    EXPECT_EQ(r.optionalString("n"), std::nullopt);     // null reads as absent
    EXPECT_EQ(r.optionalString("missing"), std::nullopt);
    EXPECT_THROW(r.optionalString("d"), JsonDecodeError);  // wrong type is not absent
    EXPECT_DOUBLE_EQ(r.number("d"), 2.5);
    EXPECT_TRUE(r.boolean("b"));
    EXPECT_THROW(r.boolean("s"), JsonDecodeError);
    EXPECT_EQ(r.object("o").integer<int>("k"), 1);
    EXPECT_EQ(r.array("a").size(), 1u);
    EXPECT_THROW(r.array("o"), JsonDecodeError);
    EXPECT_THROW(Json::ObjectReader(json::parse("[]")), JsonDecodeError);
    // `enumeration` passes the string to the callback, and an empty result from the callback
    // becomes `JsonDecodeError`. This callback matches only "rpm" exactly, so "RPM" is refused.
    auto unit = [](const std::string& s) -> std::optional<int> { if (s == "rpm") return 1; return std::nullopt; };
    const json e = json::parse(R"({"u":"rpm","v":"RPM"})");
    Json::ObjectReader er(e);
    EXPECT_EQ(er.enumeration<int>("u", unit), 1);
    EXPECT_THROW(er.enumeration<int>("v", unit), JsonDecodeError);
}

TEST(JsonArray, ChecksCountBeforeElements) {
    const json doc = json::parse("[1,2,3]");
    std::function<int(const json&)> element = [](const json& v) { return Json::integer<int>(v); };
    // The second argument is the largest element count allowed, and the count is checked first.
    // Three elements pass a limit of 3 and fail a limit of 2. With a limit of 5, the "x" element
    // fails inside the element reader instead.
    EXPECT_EQ(Json::array<int>(doc, 3, element).size(), 3u);
    EXPECT_THROW(Json::array<int>(doc, 2, element), JsonDecodeError);
    EXPECT_THROW(Json::array<int>(json::parse("[1,\"x\"]"), 5, element), JsonDecodeError);
}

TEST(JsonEncode, CompactSortedEscaped) {
    const json doc = json::parse(R"({"b":[1,-2,18446744073709551615],"a":"x/y\"\\\n\u0001é","c":null,"d":true})");
    EXPECT_EQ(Json::encode(doc),
              "{\"a\":\"x\\/y\\\"\\\\\\n\\u0001é\",\"b\":[1,-2,18446744073709551615],\"c\":null,\"d\":true}");
}

TEST(JsonEncode, Numbers) {
    struct Case { double value; const char* text; };
    // A whole double such as 1.0 is written without a fraction, and very large magnitudes use
    // exponent form such as "1e+300".
    const Case cases[] = {{1.0, "1"}, {-0.5, "-0.5"}, {0.1, "0.1"}, {1e300, "1e+300"}, {123456.789, "123456.789"}};
    for (const Case& c : cases) EXPECT_EQ(Json::encode(json(c.value)), c.text);
    // NaN, an infinity nested in an array, and a string ending in a lone 0xC3 lead byte each throw
    // `JsonEncodeError`.
    EXPECT_THROW(Json::encode(json(std::nan(""))), JsonEncodeError);
    EXPECT_THROW(Json::encode(json::array({1, std::numeric_limits<double>::infinity()})), JsonEncodeError);
    EXPECT_THROW(Json::encode(json(std::string("\xc3"))), JsonEncodeError);
}

TEST(JsonEncode, IntegersAppendedByHandAreWhatTheEncoderWrites) {
    using Signed = std::numeric_limits<std::int64_t>;
    // `appendInteger` keeps what `out` already holds (the "x") and appends the same digits
    // `encode` writes, down to the int64 minimum.
    for (const std::int64_t value : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{42}, Signed::min(), Signed::max()}) {
        std::string out = "x";
        Json::appendInteger(out, value);
        EXPECT_EQ(out, "x" + Json::encode(json(value)));
    }
    for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{7}, std::numeric_limits<std::uint64_t>::max()}) {
        std::string out;
        Json::appendInteger(out, value);
        EXPECT_EQ(out, Json::encode(json(value)));
    }
    std::string out;
    Json::appendInteger(out, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(out, "-9223372036854775808");
    out.clear();
    Json::appendInteger(out, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(out, "18446744073709551615");
}

// The 100000-level document is built with nlohmann's own parser, since `Json::parse` caps nesting.
// The encoder must reproduce it byte for byte at that depth.
TEST(JsonEncode, DeepNestingDoesNotOverflowTheStack) {
    std::string text(100000, '[');
    text += std::string(100000, ']');
    const json doc = json::parse(text);  // deeper than our readers take
    EXPECT_EQ(Json::encode(doc), text);
}

TEST(JsonParse, NestingIsBoundedWhileParsing) {
    // `levels` containers, one inside the other, around `middle`.
    auto nested = [](int levels, const std::string& open, const std::string& middle, const std::string& close) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += open;
        text += middle;
        for (int i = 0; i < levels; ++i) text += close;
        return text;
    };
    // The case comment shows the accepted levels run from 0 to `maximumNesting`, so `bound + 1`
    // containers is the deepest text accepted.
    const int bound = Json::maximumNesting;
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {nested(bound + 1, "[", "", "]"), true},  // levels 0 to 512
        {nested(bound + 2, "[", "", "]"), false},
        {nested(bound + 1, "{\"a\":", "1", "}"), true},
        {nested(bound + 2, "{\"a\":", "1", "}"), false},
        {nested(bound / 2, "[{\"k\":", "[]", "}]"), true},
        {nested(bound / 2 + 1, "[{\"k\":", "[]", "}]"), false},
        {std::string(200000, '['), false},  // refused at level 513, long before the text ends
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 12) + "... " + std::to_string(c.text.size()) + " bytes");
        // The byte limit equals the text's size, so only nesting decides. Each accepted document
        // must equal nlohmann's parse of the same text.
        const auto document = Json::parse(c.text, c.text.size());
        EXPECT_EQ(document.has_value(), c.accepted);
        if (document) {
            EXPECT_EQ(*document, json::parse(c.text));
        }
    }
}

TEST(Unicode, ControlCharactersAndTrimming) {
    // Both Cc characters (tab) and Cf characters count as control characters, and so does a byte
    // that is not valid UTF-8.
    EXPECT_TRUE(Unicode::containsControlCharacters("a\tb"));
    EXPECT_TRUE(Unicode::containsControlCharacters("a\u200Bb"));  // zero-width space, Cf
    EXPECT_TRUE(Unicode::containsControlCharacters("\xff"));
    EXPECT_FALSE(Unicode::containsControlCharacters("Apple M2 Pro é"));
    // Trimming strips NBSP, space, newline and U+2028 from both ends but keeps the inner space.
    EXPECT_EQ(Unicode::trimmingWhitespaceAndNewlines("\u00A0 \n x y \u2028"), "x y");
    EXPECT_EQ(Unicode::trimmingWhitespaceAndNewlines(" \t "), "");
    EXPECT_EQ(Unicode::sanitizeUtf8("a\xffz"), "a\uFFFDz");
    EXPECT_TRUE(Unicode::canonicallyEqual("e\u0301", "\u00e9"));
    EXPECT_FALSE(Unicode::canonicallyEqual("e", "\u00e9"));
    // The count is in scalars, not bytes: "aé€" is 1 + 2 + 3 = 6 bytes but 3 scalars.
    EXPECT_EQ(Unicode::scalarCount("aé€"), 3u);
}

TEST(Unicode, AsciiIsAnsweredAsIcuAnswersIt) {
    // ASCII is answered without ICU; every answer must be the one ICU gives.
    for (char32_t c = 0; c < 0x80; ++c) {
        SCOPED_TRACE(static_cast<int>(c));
        const int8_t type = u_charType(static_cast<UChar32>(c));
        // Whitespace here means 0x09 to 0x0D plus the Zs, Zl and Zp categories.
        EXPECT_EQ(Unicode::isControlCharacter(c), type == U_CONTROL_CHAR || type == U_FORMAT_CHAR);
        EXPECT_EQ(Unicode::isWhitespaceOrNewline(c), (c >= 0x09 && c <= 0x0D) || type == U_SPACE_SEPARATOR ||
                                                         type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR);
    }
    // A non-ASCII tail sends the same text through ICU.
    const std::string tail = "\u00e9";
    // Appending é sends the text through ICU, and the count must rise by exactly one. So "\r\n" is
    // one cluster on both paths, while "\n\r" is two.
    for (const std::string text : {"\r\n", "\n\r", "a\r\n\r\nb", "\r\r\n", "\r", "x\ty\x1f", "Tab\t\r\nEnd"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Unicode::graphemeCount(text) + 1, Unicode::graphemeCount(text + tail));
    }
    // '@' (0x40) and '`' (0x60) differ only in bit 0x20, just as 'A' and 'a' do. The ASCII answer
    // for "a@" against "A`" must therefore agree with ICU's.
    const std::pair<std::string, std::string> pairs[] = {{"ABC", "abc"}, {"Fan [2]", "fan [2]"}, {"a@", "A`"}, {"Z", "z"}};
    for (const auto& [a, b] : pairs) {
        SCOPED_TRACE(a + " " + b);
        EXPECT_EQ(Unicode::equalIgnoringCase(a, b), Unicode::equalIgnoringCase(a + tail, b + tail));
    }
}

TEST(Unicode, NormalizesFoldsAndCountsBeyondAscii) {
    std::string twentySharpS, twentySs, twentyTonos, twentyDecomposed;
    for (int i = 0; i < 20; ++i) {
        twentySharpS += "\u00df";
        twentySs += "SS";
        // Each U+0344 is two bytes and composes to U+0308 U+0301, which is four bytes, so the
        // result is twice the input's length.
        twentyTonos += "\u0344";  // composition-excluded: its canonical composition is two scalars
        twentyDecomposed += "\u0308\u0301";
    }
    // Both grow past the first guess of the result's length.
    EXPECT_TRUE(Unicode::equalIgnoringCase(twentySharpS, twentySs));
    EXPECT_EQ(Unicode::canonicalComposition(twentyTonos), twentyDecomposed);
    EXPECT_TRUE(Unicode::equalIgnoringCase("Stra\u00dfe", "STRASSE"));
    EXPECT_TRUE(Unicode::equalIgnoringCase("\u00c9T\u00c9", "e\u0301t\u00e9"));
    EXPECT_FALSE(Unicode::equalIgnoringCase("\u00e9", "e"));
    // An invalid byte becomes U+FFFD rather than causing a failure.
    EXPECT_EQ(Unicode::canonicalComposition("a\xff"), "a\uFFFD");
    EXPECT_EQ(Unicode::graphemeCount("e\u0301"), 1u);
    // Two regional indicators join into one cluster, so the flag plus "x" counts as 2.
    EXPECT_EQ(Unicode::graphemeCount("\U0001F1EB\U0001F1F7x"), 2u);  // a flag, then x
    EXPECT_EQ(Unicode::graphemeCount(""), 0u);
}

TEST(JsonEncode, OptionsLeaveSlashesAndPrettyPrint) {
    const json doc = json::parse(R"({"b":[1,{}],"a":"x/y","c":[],"d/e":{"f":null}})");
    Json::EncodeOptions unescaped;
    unescaped.escapeSlashes = false;
    // With `escapeSlashes` off, "/" stays raw in both values and keys. Default options must match
    // the one-argument `encode`.
    EXPECT_EQ(Json::encode(doc, unescaped), R"({"a":"x/y","b":[1,{}],"c":[],"d/e":{"f":null}})");
    EXPECT_EQ(Json::encode(doc, Json::EncodeOptions{}), Json::encode(doc));

    Json::EncodeOptions pretty;
    pretty.pretty = true;
    // Pretty output indents by two spaces, writes ": " after keys, keeps empty containers as "[]"
    // and "{}", still escapes slashes by default, and ends without a newline.
    EXPECT_EQ(Json::encode(doc, pretty),
              "{\n"
              "  \"a\": \"x\\/y\",\n"
              "  \"b\": [\n"
              "    1,\n"
              "    {}\n"
              "  ],\n"
              "  \"c\": [],\n"
              "  \"d\\/e\": {\n"
              "    \"f\": null\n"
              "  }\n"
              "}");
    EXPECT_EQ(Json::encode(json(5), pretty), "5");
    // Pretty text must parse back into the same document.
    EXPECT_EQ(Json::parse(Json::encode(doc, pretty), 1000).value(), doc);
}
