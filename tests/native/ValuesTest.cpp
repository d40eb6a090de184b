// The shared JSON value, the diagnostic context's JSON form and debug text, and the client
// configuration's transport rule and service addresses.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/native/errors/NativeDebugText.h"
#include "TessivaneSensors/native/errors/NativeDiagnosticContext.h"
#include "TessivaneSensors/platform/PageMemory.h"

namespace TessivaneSensors {
namespace {

using Kind = NativeAIValue::Kind;

TEST(NativeAIValue, ReadsEachJsonValueAsTheFirstCaseThatFits) {
    struct Case {
        const char* json;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"true", Kind::boolean},          {"0", Kind::integer},
        {"-1", Kind::integer},            {"1.5", Kind::number},
        {"\"1\"", Kind::string},          {"null", Kind::null},
        {"[]", Kind::array},              {"{}", Kind::object},
        {"9223372036854775807", Kind::integer}, {"9223372036854775808", Kind::unsignedInteger},
        {"18446744073709551615", Kind::unsignedInteger}, {"18446744073709551616", Kind::number},
    };
    for (const Case& c : cases) EXPECT_EQ(NativeAIValue::parse(c.json).kind(), c.kind) << c.json;
    EXPECT_THROW(NativeAIValue::parse("{"), JsonDecodeError);
    // Deep documents are refused rather than walked into a stack overflow.
    EXPECT_NO_THROW(NativeAIValue::parse(std::string(500, '[') + std::string(500, ']')));
    EXPECT_THROW(NativeAIValue::parse(std::string(100000, '[') + std::string(100000, ']')), JsonDecodeError);
}

TEST(NativeAIValue, ParseReadsWhatTheParsersDocumentHoldsAndStopsAtTheNestingBound) {
    // Read straight from the parser's events, a text gives the same value as its document.
    for (const char* text : {R"({"a":1,"b":[true,false,null,-0,0.5,1e2,"x\u00e9\/"],"a":"last"})",
                             R"([18446744073709551615,9223372036854775807,-9223372036854775808,1e400])",
                             R"(  {"": {"": []}}  )", "255", "256", "-1", R"("\ud83d\ude00")"}) {
        SCOPED_TRACE(text);
        const auto document = nlohmann::json::parse(text, nullptr, false);
        if (document.is_discarded()) {
            EXPECT_THROW(NativeAIValue::parse(text), JsonDecodeError);
        } else {
            EXPECT_EQ(NativeAIValue::parse(text), NativeAIValue::fromJson(document));
        }
    }
    EXPECT_EQ(*NativeAIValue::parse(R"({"a":1,"a":2})").objectValue()->at("a").integerValue(), 2);  // the last wins

    struct Case {
        std::string text;
        const char* failure;  // nullptr: accepted
    } cases[] = {
        {std::string(513, '[') + std::string(513, ']'), nullptr},
        {std::string(514, '[') + std::string(514, ']'), "JSON nested deeper than 512 levels"},
        {std::string(8 << 20, '['), "JSON nested deeper than 512 levels"},  // never built past level 512
        {std::string(100, '[') + "1,]" + std::string(99, ']'), "malformed JSON"},
        {"", "empty JSON"},
        {std::string("[1]\0[", 5), "malformed JSON"},
        {std::string("[\"a\0\"]", 6), "malformed JSON"},
        {std::string("{\"a\":1\0}", 8), "malformed JSON"},
        {std::string("\0", 1), "malformed JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 16));
        if (!c.failure) {
            EXPECT_NO_THROW(NativeAIValue::parse(c.text));
            continue;
        }
        try {
            NativeAIValue::parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const JsonDecodeError& error) {
            EXPECT_STREQ(error.what(), c.failure);
        }
    }
}

TEST(NativeAIValue, RoundTripsKeepWholeNumbersExact) {
    EXPECT_EQ(NativeAIValue::integer((std::int64_t{1} << 53) + 1).numberValue(), 9007199254740992.0);
    NativeAIValue big = NativeAIValue::unsignedInteger(std::uint64_t{1} << 63);
    EXPECT_EQ(NativeAIValue::parse(big.encode()), big);
    NativeAIValue small = NativeAIValue::unsignedInteger(5);
    EXPECT_NE(NativeAIValue::parse(small.encode()), small);  // comes back as integer 5
    EXPECT_EQ(NativeAIValue::parse(small.encode()), NativeAIValue::integer(5));
    NativeAIValue nested = NativeAIValue::object(
        {{"a", NativeAIValue::array({NativeAIValue::integer(-3), NativeAIValue::string("x/y")})},
         {"b", NativeAIValue::null()}});
    EXPECT_EQ(nested.encode(), R"({"a":[-3,"x\/y"],"b":null})");
    EXPECT_EQ(NativeAIValue::parse(nested.encode()), nested);
    EXPECT_THROW(NativeAIValue::number(std::numeric_limits<double>::infinity()).encode(), JsonEncodeError);
}

TEST(NativeAIValue, EqualityFollowsCaseAndPayload) {
    EXPECT_NE(NativeAIValue::integer(1), NativeAIValue::unsignedInteger(1));
    EXPECT_NE(NativeAIValue::integer(1), NativeAIValue::number(1.0));
    NativeAIValue nan = NativeAIValue::number(std::numeric_limits<double>::quiet_NaN());
    EXPECT_NE(nan, nan);
    EXPECT_EQ(NativeAIValue::number(0.0), NativeAIValue::number(-0.0));
    EXPECT_EQ(NativeAIValue::string("\u00e9"), NativeAIValue::string("e\u0301"));  // canonically equivalent
    EXPECT_EQ(NativeAIValue::string("1").numberValue(), std::nullopt);
    EXPECT_EQ(NativeAIValue::enumSchema({}).encode(), R"({"enum":[],"type":"string"})");
    EXPECT_EQ(NativeAIValue::nullableObjectSchema().encode(), R"({"type":["object","null"]})");
}

TEST(NativeAIValue, WholeNumbersWithoutABoxReadAsThoseWithOne) {
    // From -2^62 to 2^62 - 1 a whole number sits in the value itself; beyond, it takes a box.
    const std::int64_t edge = std::int64_t{1} << 62;
    for (const std::int64_t n : {std::int64_t{0}, std::int64_t{255}, std::int64_t{-1}, std::int64_t{1000}, edge - 1,
                                 -edge, edge, -edge - 1, std::numeric_limits<std::int64_t>::max(),
                                 std::numeric_limits<std::int64_t>::min()}) {
        SCOPED_TRACE(n);
        const std::int64_t before = PageMemory::takenByThisThread();
        {
            const NativeAIValue value = NativeAIValue::integer(n);
            EXPECT_EQ(PageMemory::takenByThisThread() == before, n >= -edge && n < edge);
            EXPECT_EQ(value.kind(), Kind::integer);
            EXPECT_EQ(value.integerValue(), n);
            EXPECT_EQ(value.numberValue(), static_cast<double>(n));
            EXPECT_EQ(value.unsignedValue(), std::nullopt);
            EXPECT_EQ(value.boolValue(), std::nullopt);
            EXPECT_EQ(value.encode(), std::to_string(n));
            EXPECT_EQ(value.toJson(), nlohmann::json(n));
            const NativeAIValue copy = value;
            EXPECT_EQ(copy, value);
            EXPECT_EQ(NativeAIValue::parse(std::to_string(n)), value);
            EXPECT_EQ(NativeAIValue::fromJson(nlohmann::json(n)), value);
            EXPECT_NE(value, NativeAIValue::integer(n ^ 1));
            EXPECT_NE(value, NativeAIValue::number(static_cast<double>(n)));
            EXPECT_NE(value, NativeAIValue::null());
        }
        EXPECT_EQ(PageMemory::takenByThisThread(), before);
    }
}

TEST(NativeAIValue, ArraysOfEverySizeAndNestingReadAsTheDocumentDoes) {
    // Open arrays share one stack of growing segments while they are read: arrays that start,
    // end or spill at a segment's edge (512, 1536, 3584, 7680, ... elements in), below and
    // above arrays of their own.
    auto numbers = [](std::string& text, std::size_t count, std::size_t first) {
        for (std::size_t i = 0; i < count; ++i) (text += std::to_string(first + i)) += ',';
    };
    std::vector<std::string> texts;
    for (const std::size_t outer : {1u, 511u, 512u, 513u, 1535u, 1537u, 3584u, 7681u, 20000u}) {
        std::string text = "[";
        for (std::size_t i = 0; i < outer; ++i) {
            if (i % 97 == 5) {
                text += '[';
                numbers(text, i * 37 % 1700, i);
                text += text.back() == ',' ? "[]]," : "],";
            } else {
                (text += std::to_string(i)) += ',';
            }
        }
        text.back() = ']';
        texts.push_back(std::move(text));
    }
    // Deep: every level holds numbers before and after the next one.
    std::string deep;
    for (std::size_t level = 0; level < 60; ++level) {
        deep += '[';
        numbers(deep, level * 53 % 700, level);
    }
    for (std::size_t level = 60; level-- > 0;) {
        if (deep.back() == ',') deep.pop_back();
        deep += "],";
        numbers(deep, level * 31 % 900, level);
    }
    deep.pop_back();
    texts.push_back(std::move(deep));
    texts.push_back(R"([[1,2],{"a":[3,[4,5,[]],6],"b":[]},[[],[[7]]],8])");

    const std::int64_t before = PageMemory::takenByThisThread();
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 40));
        const auto document = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(document.is_discarded());
        const NativeAIValue value = NativeAIValue::parse(text);
        EXPECT_EQ(value, NativeAIValue::fromJson(document));
        EXPECT_EQ(value.toJson(), document);
    }
    // Refused past the nesting bound, with arrays open on the stack.
    EXPECT_THROW(NativeAIValue::parse("[1,[2,[3," + std::string(600, '[') + std::string(600, ']') + "]]]"), JsonDecodeError);
    EXPECT_EQ(PageMemory::takenByThisThread(), before);
}

TEST(NativeAIValue, CopiesShareOneBoxAndTheLastOneFreesIt) {
    const std::int64_t before = PageMemory::takenByThisThread();
    {
        NativeAIValue tree = NativeAIValue::parse(R"({"a":[1000,"a text longer than a string holds",[-1,2.5]],"b":{"c":{}}})");
        const std::int64_t built = PageMemory::takenByThisThread();
        NativeAIValue copy = tree;
        NativeAIValue moved = std::move(copy);
        EXPECT_EQ(copy.kind(), Kind::null);  // a moved-from value is null
        EXPECT_EQ(PageMemory::takenByThisThread(), built);  // copies made no box
        const NativeAIValue& same = moved;
        moved = same;  // assigned to itself: kept
        EXPECT_EQ(moved, tree);
        // A value replaced by a part of itself: the part outlives the box that held it.
        moved = moved.objectValue()->at("a");
        moved = std::move(moved.arrayValue()->at(2));
        EXPECT_EQ(moved.encode(), "[-1,2.5]");
        EXPECT_EQ(tree.objectValue()->at("a").arrayValue()->size(), 3u);
    }
    // Every box and container is back: the counts let none leak.
    EXPECT_EQ(PageMemory::takenByThisThread(), before);
}

TEST(NativeAIValue, AnArrayThatGoesReleasesEachElementOnceWhateverItHolds) {
    // Elements of every kind, some held elsewhere too, in arrays shorter and longer than the
    // distance at which their release looks ahead: what is held elsewhere stays whole, and all
    // the rest comes back.
    const std::int64_t before = PageMemory::takenByThisThread();
    {
        const NativeAIValue kept = NativeAIValue::string("a text held elsewhere too, longer than a few bytes");
        const NativeAIValue keptArray = NativeAIValue::parse(R"([[1,"x"],{"k":2.5}])");
        for (const std::size_t size : {1, 7, 8, 9, 10, 100}) {
            SCOPED_TRACE(size);
            NativeAIValue::Array elements;
            for (std::size_t i = 0; i < size; ++i) {
                switch (i % 6) {
                    case 0: elements.push_back(kept); break;
                    case 1: elements.push_back(NativeAIValue::integer(static_cast<std::int64_t>(i))); break;
                    case 2: elements.push_back(NativeAIValue::string(std::string(40 + i, 'y'))); break;
                    case 3: elements.push_back(keptArray); break;
                    case 4: elements.push_back(NativeAIValue::array({NativeAIValue::number(0.5), NativeAIValue::null()})); break;
                    default: elements.push_back(NativeAIValue::unsignedInteger(18446744073709551615u)); break;
                }
            }
            NativeAIValue array = NativeAIValue::array(std::move(elements));
            const NativeAIValue copy = array;
            array = NativeAIValue();  // the copy still holds it
            EXPECT_EQ(copy.arrayValue()->size(), size);
        }
        EXPECT_EQ(kept.stringValue(), "a text held elsewhere too, longer than a few bytes");
        EXPECT_EQ(keptArray.encode(), R"([[1,"x"],{"k":2.5}])");
    }
    EXPECT_EQ(PageMemory::takenByThisThread(), before);
}

TEST(NativeAIValue, ParseHoldsAtMostItsLimitAndKeepsNothingOfARefusedText) {
    // Whole numbers take no box and the cheapest other values share theirs: a text of numbers or
    // of empty objects holds one pointer per element, so that the densest 8 MiB text (over four
    // million zeros) holds 32 MiB and stays within the limit.
    for (const char* element : {"0", "{}", "true", "[]", "1000", "-4611686018427387904"}) {
        SCOPED_TRACE(element);
        constexpr std::size_t count = 100000;
        std::string text = "[";
        for (std::size_t i = 0; i < count; ++i) (text += element) += ',';
        text.back() = ']';
        const std::int64_t before = PageMemory::takenByThisThread();
        const NativeAIValue value = NativeAIValue::parse(text);
        const std::int64_t held = PageMemory::takenByThisThread() - before;
        // The elements and the array's own box.
        EXPECT_LE(held, static_cast<std::int64_t>(PageMemory::footprint(count * sizeof(NativeAIValue)) + 64));
    }
    static_assert(8388608 / 2 * sizeof(NativeAIValue) + (1 << 20) < NativeAIValue::maximumParsedBytes);

    // Small arrays, each a box of its own, pass a small limit; the reading stops there and
    // gives back what it built.
    std::string arrays = "[";
    for (int i = 0; i < 1000; ++i) arrays += "[0],";
    arrays.back() = ']';
    EXPECT_NO_THROW(NativeAIValue::parse(arrays, 1 << 20));
    const std::int64_t before = PageMemory::takenByThisThread();
    EXPECT_THROW(NativeAIValue::parse(arrays, 4096), JsonSizeError);
    EXPECT_EQ(PageMemory::takenByThisThread(), before);
    // A text counts by its block (three pages for 10 000 characters and its box's header).
    const std::string longText = "[\"" + std::string(10000, 'x') + "\"]";
    EXPECT_THROW(NativeAIValue::parse(longText, 8192), JsonSizeError);
    EXPECT_THROW(NativeAIValue::parse(longText, 16384), JsonSizeError);
    EXPECT_NO_THROW(NativeAIValue::parse(longText, 20480));
}

TEST(NativeAIValue, EncodesAsTheEncoderWritesItsDocument) {
    // Every byte an encoded text escapes, at every offset of an eight-byte step and next to
    // plain runs, ASCII and not.
    std::vector<std::string> texts = {"", "plain", "\u00e9\u4e2d\U0001F600", std::string(20, 'x')};
    for (int c = 0; c < 0x80; ++c) {
        for (std::size_t at = 0; at < 9; ++at) {
            std::string text(11, 'a');
            text[at] = static_cast<char>(c);
            texts.push_back(text);
        }
    }
    texts.push_back("\"\\/\b\f\n\r\t\x1f\x7f " + std::string(1000, 'y') + "\u00e9/");
    NativeAIValue::Array all;
    for (const std::string& text : texts) {
        const NativeAIValue value = NativeAIValue::string(text);
        EXPECT_EQ(value.encode(), Json::encode(value.toJson())) << text;
        all.push_back(value);
    }
    NativeAIValue::Object members;
    for (const std::string& text : texts) members.emplace(text, NativeAIValue::integer(static_cast<std::int64_t>(text.size())));
    const NativeAIValue mixed = NativeAIValue::object({
        {"texts", NativeAIValue::array(all)},
        {"keys", NativeAIValue::object(members)},
        {"numbers", NativeAIValue::array({NativeAIValue::integer(-9223372036854775807 - 1), NativeAIValue::integer(255),
                                          NativeAIValue::unsignedInteger(18446744073709551615u), NativeAIValue::number(0.1),
                                          NativeAIValue::number(-0.0), NativeAIValue::number(1e300), NativeAIValue::number(3.0)})},
        {"empty", NativeAIValue::array({NativeAIValue::array({}), NativeAIValue::object({}), NativeAIValue::string(""),
                                        NativeAIValue::null(), NativeAIValue::boolean(true), NativeAIValue::boolean(false)})},
    });
    EXPECT_EQ(mixed.encode(), Json::encode(mixed.toJson()));
    EXPECT_EQ(std::string_view(mixed.encodeString(1 << 20).value()), mixed.encode());

    // Nested deeper than a read value may be.
    NativeAIValue deep = NativeAIValue::string("/");
    for (int i = 0; i < 2000; ++i)
        deep = i % 2 ? NativeAIValue::array({deep}) : NativeAIValue::object({{"k", deep}});
    EXPECT_EQ(deep.encode(), Json::encode(deep.toJson()));

    // What cannot be written throws what the document's encoder throws, first failure first.
    auto failure = [](const auto& encode) -> std::string {
        try {
            encode();
        } catch (const JsonEncodeError& error) {
            return error.what();
        }
        return "encoded";
    };
    const NativeAIValue nan = NativeAIValue::number(std::numeric_limits<double>::quiet_NaN());
    const NativeAIValue badText = NativeAIValue::string(std::string_view("ok\xc3", 3));
    for (const NativeAIValue& value : {
             NativeAIValue::array({nan, badText}),
             NativeAIValue::array({badText, nan}),
             NativeAIValue::object({{std::string("\xff"), nan}}),
             NativeAIValue::object({{"a", NativeAIValue::string(std::string(10000, 'x') + "\xed\xa0\x80")}}),
         }) {
        const std::string expected = failure([&] { Json::encode(value.toJson()); });
        ASSERT_NE(expected, "encoded");
        EXPECT_EQ(failure([&] { value.encode(); }), expected);
        EXPECT_EQ(failure([&] { value.encodeString(1 << 20); }), expected);
        EXPECT_EQ(failure([&] { value.encodeString(0); }), expected);
        // Even when the text is known to be over the bound before the failure is reached.
        EXPECT_EQ(failure([&] { value.encode(0); }), expected);
    }

    // The bounded form: the whole text up to the bound, nothing past it.
    const std::string full = mixed.encode();
    EXPECT_EQ(mixed.encode(full.size()), full);
    EXPECT_EQ(mixed.encode(full.size() - 1), std::nullopt);
    EXPECT_EQ(NativeAIValue::string("a/b").encode(6), R"("a\/b")");
    EXPECT_EQ(NativeAIValue::string("a/b").encode(5), std::nullopt);
    EXPECT_EQ(mixed.encodeString(full.size() - 1), std::nullopt);
}

TEST(NativeAIValue, EncodesEveryByteToEscapeAtEveryOffsetOfALongText) {
    // The encoder looks for bytes to escape (and, until the first, for bytes above 0x7F) sixteen
    // at a step: each kind of byte, put at every offset of texts longer than two steps, whether
    // plain ASCII or with characters of every length before and around it, is written as the
    // document's encoder writes it, counted as long, or refused as it refuses it.
    struct Kind {
        const char* name;
        std::string bytes;
    };
    std::vector<Kind> kinds = {{"quote", "\""}, {"backslash", "\\"}, {"slash", "/"}, {"DEL (as it is)", "\x7f"},
                               {"two-byte character", "\u00e9"}, {"three-byte character", "\u4e2d"},
                               {"four-byte character", "\U0001F600"}, {"lone continuation byte", "\x80"},
                               {"cut-off character", "\xc3"}, {"byte never in UTF-8", "\xff"},
                               {"overlong form", "\xc0\xaf"}, {"surrogate", "\xed\xa0\x80"}};
    for (int c = 0; c < 0x20; ++c) kinds.push_back({"control character", std::string(1, static_cast<char>(c))});
    // Plain ASCII; and characters of one to four bytes in turn, so that the offsets between
    // characters fall on every place of a sixteen-byte step.
    std::string mixed;
    while (mixed.size() < 48) mixed += "a\u00e9\u4e2d\U0001F600";
    const std::vector<std::string> bases = {std::string(48, 'a'), mixed};

    auto encoded = [](const NativeAIValue& value) -> std::string {
        try {
            return value.encode();
        } catch (const JsonEncodeError& error) {
            return std::string("refused: ") + error.what();
        }
    };
    auto expected = [](const NativeAIValue& value) -> std::string {
        try {
            return Json::encode(value.toJson());
        } catch (const JsonEncodeError& error) {
            return std::string("refused: ") + error.what();
        }
    };
    int places = 0;
    int refused = 0;
    for (const std::string& base : bases) {
        for (std::size_t at = 0; at <= base.size(); ++at) {
            // Only between characters of the mixed text.
            if (at < base.size() && (static_cast<unsigned char>(base[at]) & 0xc0) == 0x80) continue;
            ++places;
            for (const Kind& kind : kinds) {
                const std::string text = base.substr(0, at) + kind.bytes + base.substr(at);
                SCOPED_TRACE(std::string(kind.name) + " at " + std::to_string(at) + " of " +
                             (base == bases[0] ? "ASCII" : "mixed text"));
                const NativeAIValue value = NativeAIValue::string(text);
                const std::string written = expected(value);
                ASSERT_EQ(encoded(value), written);
                if (written.starts_with("refused")) {
                    ++refused;
                    continue;
                }
                // The measure agrees with the text written, to the byte.
                EXPECT_EQ(value.encode(written.size()), written);
                EXPECT_EQ(value.encode(written.size() - 1), std::nullopt);
                // In the plain text, the byte's own escape between the untouched halves.
                if (base == bases[0] && kind.bytes.size() == 1 && static_cast<unsigned char>(kind.bytes[0]) < 0x80) {
                    const unsigned char c = static_cast<unsigned char>(kind.bytes[0]);
                    char buffer[6];
                    const std::string_view escape = c == 0x7f ? std::string_view(kind.bytes) : Json::escapeOf(c, buffer);
                    EXPECT_EQ(written, "\"" + base.substr(0, at) + std::string(escape) + base.substr(at) + "\"");
                }
            }
        }
    }
    // The five invalid sequences, and only they, were refused wherever they were put.
    EXPECT_EQ(refused, 5 * places);
}

TEST(NativeAIValue, ATextLivesInOneBlockOfPageMemoryGoneWithItsValue) {
    // Its box's header and its bytes, read or made, plain or escaped: one block, whose footprint is
    // all that the text adds, given back with the value. (Two blocks, a box and its text, would
    // add a footprint and a half-used class: a figure no single block takes.)
    for (const std::size_t length : {std::size_t{1000}, std::size_t{5000}, PageMemory::largestPooled - 100,
                                     std::size_t{8200}, std::size_t{50000}, std::size_t{200000}}) {
        SCOPED_TRACE(length);
        const std::string text(length, 'x');
        std::string escaped = text;
        escaped.replace(length / 2, 1, "\\u0078");
        const std::string documents[] = {"\"" + text + "\"", "\"" + escaped + "\""};
        const std::int64_t before = PageMemory::takenByThisThread();
        std::vector<NativeAIValue> values;
        for (int way = 0; way < 3; ++way) {
            const std::int64_t taken = PageMemory::takenByThisThread();
            values.push_back(way == 0 ? NativeAIValue::string(text) : NativeAIValue::parse(documents[way - 1]));
            const auto block = static_cast<std::size_t>(PageMemory::takenByThisThread() - taken);
            EXPECT_EQ(PageMemory::footprint(block), block) << "way " << way;
            // An escaped text's block has room for the text as it stands in the document.
            EXPECT_GE(block, length);
            EXPECT_LE(block, PageMemory::footprint(length + 64)) << "way " << way;
            ASSERT_TRUE(values.back().stringValue());
            EXPECT_EQ(*values.back().stringValue(), text);
        }
        EXPECT_EQ(values[1], values[0]);
        EXPECT_EQ(values[2], values[0]);
        EXPECT_EQ(values[0].encodeString(text.size() + 2).value().size(), text.size() + 2);
        EXPECT_EQ(values[0].encodeString(text.size() + 1), std::nullopt);
        values.clear();
        EXPECT_EQ(PageMemory::takenByThisThread(), before);
    }
}

TEST(NativeDiagnosticContext, EncodesOnlyPresentFieldsAndDecodesStrictly) {
    EXPECT_EQ(NativeDiagnosticContext().encodeJson(), "{}");
    EXPECT_EQ(NativeDiagnosticContext::decodeJson("{}"), NativeDiagnosticContext());
    NativeDiagnosticContext only;
    only.operation = "sync";
    EXPECT_EQ(only.encodeJson(), R"({"operation":"sync"})");
    NativeDiagnosticContext decoded = NativeDiagnosticContext::decodeJson(R"({"elapsedMs":null,"other":1,"stage":"s"})");
    EXPECT_FALSE(decoded.elapsedMs);
    EXPECT_EQ(decoded.stage, "s");
    EXPECT_THROW(NativeDiagnosticContext::decodeJson(R"({"pageId":3})"), JsonDecodeError);
    EXPECT_THROW(NativeDiagnosticContext::decodeJson(R"([])"), JsonDecodeError);
}

TEST(NativeDiagnosticContext, BridgesOnlyMapsAndTypedValues) {
    using Map = NativeDetailValue::Map;
    EXPECT_FALSE(NativeDiagnosticContext::bridgeContext(std::nullopt));
    EXPECT_FALSE(NativeDiagnosticContext::bridgeContext(NativeDetailValue("text")));
    EXPECT_FALSE(NativeDiagnosticContext::bridgeContext(NativeDetailValue(NativeDetailValue::Array{})));
    EXPECT_EQ(NativeDiagnosticContext::bridgeContext(NativeDetailValue(Map{})), NativeDiagnosticContext());
    auto bridged = NativeDiagnosticContext::bridgeContext(
        NativeDetailValue(Map{{"elapsedMs", "12"}, {"pageId", "p"}, {"screen", 5}}));
    ASSERT_TRUE(bridged);
    EXPECT_FALSE(bridged->elapsedMs);
    EXPECT_EQ(bridged->pageId, "p");
    EXPECT_FALSE(bridged->screen);
}

TEST(NativeDebugText, RendersValuesOnOneReadableLine) {
    EXPECT_EQ(NativeDebugText::string("a\"b'c\\d\n\t\r"), R"("a\"b\'c\\d\n\t\r")");
    EXPECT_EQ(NativeDebugText::string(std::string("\0\x1b", 2)), R"("\0\u{1B}")");
    struct Case {
        double value;
        const char* text;
    };
    for (const Case& c : std::vector<Case>{{12.0, "12.0"}, {0.25, "0.25"}, {1e20, "1e+20"}, {-3.5, "-3.5"},
                                           {1e-5, "1e-05"}, {0.0001, "0.0001"}, {1e16, "1e+16"},
                                           {123456789012345.0, "123456789012345.0"},
                                           {std::numeric_limits<double>::quiet_NaN(), "nan"},
                                           {-std::numeric_limits<double>::infinity(), "-inf"}})
        EXPECT_EQ(NativeDebugText::number(c.value), c.text);
    EXPECT_EQ(NativeDebugText::map({}), "[:]");
    EXPECT_EQ(NativeDebugText::map({{"a", NativeDetailValue::Array{1, "x"}}}), R"(["a": [1, "x"]])");
    NativeDiagnosticContext context;
    context.elapsedMs = 12;
    EXPECT_EQ(debugDescription(std::optional(context)),
              "Optional(TessivaneSensors.NativeDiagnosticContext(pageId: nil, screen: nil, componentId: nil, "
              "operation: nil, stage: nil, requestId: nil, elapsedMs: Optional(12.0)))");
}

TEST(NativeClientConfig, DefaultsAndTheApplicationsInstance) {
    NativeClientConfig defaults;
    EXPECT_FALSE(defaults.apiUrl);
    EXPECT_FALSE(defaults.providerReturnURL);
    EXPECT_EQ(defaults.logMaximumBytes, 100000);
    EXPECT_FALSE(defaults.appleSignInSheet);
    NativeClientConfig application = clientConfig();
    ASSERT_TRUE(application.apiUrl);
    EXPECT_EQ(application.apiUrl->absoluteString(), "https://tessivane.com/access/");
    EXPECT_EQ(application.logMaximumBytes, 100000);
    EXPECT_FALSE(nativeAppleSheetAvailable());
}

TEST(NativeClientConfig, AllowsHttpsAndOnlyTheLoopbackDevelopmentPorts) {
    struct Case {
        const char* url;
        bool allowed;
    };
    for (const Case& c : std::vector<Case>{
             {"https://tessivane.com/access/", true},
             {"https://example.org:8443/x", true},
             {"http://127.0.0.1:20081/", true},
             {"http://127.0.0.1:3001/a", true},
             {"http://127.0.0.1:3002", true},
             {"http://127.0.0.1/", false},
             {"http://127.0.0.1:3003/", false},
             {"http://localhost:3001/", false},
             {"http://127.0.0.2:3001/", false},
             {"ftp://127.0.0.1:3001/", false},
             {"HTTPS://tessivane.com/", false},
         }) {
        auto url = Url::parse(c.url);
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(NativeClientConfig::allowsTransport(*url), c.allowed) << c.url;
    }
}

class ServerUrl : public ::testing::Test {
protected:
    void SetUp() override { saved_ = clientConfig(); }
    void TearDown() override { setClientConfig(saved_); }
    static void useApiUrl(const char* text) {
        modifyClientConfig([&](NativeClientConfig& config) { config.apiUrl = text ? Url::parse(text) : std::nullopt; });
    }
    static std::string resolve(std::string_view path) { return serverUrl(path).absoluteString(); }

private:
    NativeClientConfig saved_;
};

TEST_F(ServerUrl, JoinsPathsUnderTheServiceAddressWithOneSlash) {
    EXPECT_EQ(resolve("auth/check"), "https://tessivane.com/access/auth/check");
    EXPECT_EQ(resolve("///auth/check"), "https://tessivane.com/access/auth/check");
    EXPECT_EQ(resolve(""), "https://tessivane.com/access/");
    for (const char* api : {"https://tessivane.com/access", "https://tessivane.com/access///"}) {
        useApiUrl(api);
        EXPECT_EQ(resolve("auth/check"), "https://tessivane.com/access/auth/check") << api;
    }
    useApiUrl("http://127.0.0.1:3001/access/");
    EXPECT_EQ(resolve("ostrel/"), "http://127.0.0.1:3001/access/ostrel/");
}

TEST_F(ServerUrl, RefusesUnusableServiceAddresses) {
    for (const char* api : {static_cast<const char*>(nullptr), "http://127.0.0.1:3003/access/",
                            "https://user@tessivane.com/access/", "https://u:p@tessivane.com/access/",
                            "https://tessivane.com/access/?q=1", "https://tessivane.com/access/#f"}) {
        useApiUrl(api);
        try {
            serverUrl("auth/check");
            ADD_FAILURE() << (api ? api : "absent");
        } catch (const NativeURLError& error) {
            EXPECT_EQ(error.code(), NativeURLError::badURL);
        }
    }
}

}  // namespace
}  // namespace TessivaneSensors
