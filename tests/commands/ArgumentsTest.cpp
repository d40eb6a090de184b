/*
 * Checks NativeAIArguments in three parts: its typed readers over a parsed JSON object and the
 * exact message each failure carries, the strict internet-date format the date readers accept, and
 * decode, which hands the raw JSON value to a decoder the caller supplies. The failure helper runs
 * a callable and yields the message of what it throws.
 */
#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "NativeAIFailure.h"
#include "TessivaneSensors/commands/NativeAIArguments.h"
#include "TessivaneSensors/json/JsonReader.h"

using namespace TessivaneSensors;
using namespace std::chrono;
using Testing::failure;

namespace {

// Parses the text and wraps its object; the result is dereferenced without a check, so the text
// must be a JSON object.
NativeAIArguments arguments(const std::string& text) { return NativeAIArguments(*NativeAIValue::parse(text).objectValue()); }

}  // namespace

TEST(Arguments, TypedReadersAndTheirMessages) {
    const auto a = arguments(R"({"s":"","n":3,"big":18446744073709551615,"d":2.5,"b":true,"nul":null,
        "t":"3","one":1,"id":"0f8fad5b-d9cb-469f-a165-70867728950e","ID":"0F8FAD5B-D9CB-469F-A165-70867728950E",
        "notid":"0f8fad5b-d9cb-469f-a165-70867728950","date":"2025-01-31T12:00:00.250Z","day":"2025-01-31"})");
    EXPECT_EQ(a.string("s"), "");
    EXPECT_EQ(a.number("n"), 3.0);
    // The largest 64-bit unsigned value has no exact double, so number returns the nearest one.
    EXPECT_EQ(a.number("big"), 18446744073709551615.0);
    EXPECT_EQ(a.number("d"), 2.5);
    EXPECT_TRUE(a.boolean("b"));
    // UUIDs compare by value, so letter case in the text does not matter, and uuidString prints
    // capitals.
    EXPECT_EQ(a.uuid("id"), a.uuid("ID"));
    EXPECT_EQ(a.uuid("id").uuidString(), "0F8FAD5B-D9CB-469F-A165-70867728950E");

    EXPECT_EQ(a.optionalString("absent"), std::nullopt);
    EXPECT_EQ(a.optionalNumber("absent"), std::nullopt);
    EXPECT_EQ(a.optionalBoolean("absent"), std::nullopt);
    EXPECT_EQ(a.optionalUUID("absent"), std::nullopt);
    EXPECT_EQ(a.optionalDate("absent"), std::nullopt);
    // Only an absent key gives nullopt; an empty string is still a string.
    EXPECT_EQ(a.optionalString("s"), "");

    struct Case {
        std::function<void()> read;
        const char* message;
    };
    // A present null fails even the optional readers. A value of the wrong type is reported as
    // missing, not coerced: "3" is no number and 1 is no boolean. uuid and date check for a string
    // before they parse it, and an empty string is an invalid UUID.
    const Case cases[] = {
        {[&] { a.string("absent"); }, "Missing string: absent"},
        {[&] { a.optionalString("nul"); }, "Missing string: nul"},
        {[&] { a.string("n"); }, "Missing string: n"},
        {[&] { a.number("t"); }, "Missing finite number: t"},
        {[&] { a.optionalNumber("nul"); }, "Missing finite number: nul"},
        {[&] { a.number("absent"); }, "Missing finite number: absent"},
        {[&] { a.boolean("one"); }, "Missing boolean: one"},
        {[&] { a.optionalBoolean("t"); }, "Missing boolean: t"},
        {[&] { a.uuid("n"); }, "Missing string: n"},
        {[&] { a.uuid("notid"); }, "Invalid UUID: notid"},
        {[&] { a.optionalUUID("s"); }, "Invalid UUID: s"},
        {[&] { a.date("one"); }, "Missing string: one"},
        {[&] { a.date("day"); }, "Invalid ISO 8601 date: day"},
        {[&] { a.optionalDate("nul"); }, "Missing string: nul"},
        {[&] { a.json("absent"); }, "Missing argument: absent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(failure(c.read), c.message);
    }
}

// Only full timestamps with seconds and an explicit zone parse. A numeric offset is subtracted to
// give UTC, so 12:00 at "+02:00" is 10:00 and 12:00 at "-00:30" is 12:30.
TEST(Arguments, InternetDatesOnly) {
    const auto epoch = [](int y, unsigned m, unsigned d, int h, int mi, int s) {
        return NativeAIArguments::Date(sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(mi) + seconds(s));
    };
    struct Case {
        const char* text;
        std::optional<NativeAIArguments::Date> date;
    };
    // Fractions keep up to nanoseconds and times before 1970 parse. Date-only text, missing
    // seconds or zone, a space separator, an empty fraction, an offset without a colon, trailing
    // text, 30 February, hour 24, a one-digit month and empty text all give nullopt.
    const Case cases[] = {
        {"2025-01-31T12:00:00.250Z", epoch(2025, 1, 31, 12, 0, 0) + milliseconds(250)},
        {"2025-01-31T12:00:00+02:00", epoch(2025, 1, 31, 10, 0, 0)},
        {"2025-01-31T12:00:00-00:30", epoch(2025, 1, 31, 12, 30, 0)},
        {"2024-02-29T23:59:59.123456789Z", epoch(2024, 2, 29, 23, 59, 59) + nanoseconds(123456789)},
        {"1969-12-31T23:59:59Z", epoch(1969, 12, 31, 23, 59, 59)},
        {"2025-01-31", std::nullopt},
        {"2025-01-31T12:00Z", std::nullopt},
        {"2025-01-31T12:00:00", std::nullopt},
        {"2025-01-31 12:00:00Z", std::nullopt},
        {"2025-01-31T12:00:00.Z", std::nullopt},
        {"2025-01-31T12:00:00+0200", std::nullopt},
        {"2025-01-31T12:00:00Zjunk", std::nullopt},
        {"2025-02-30T12:00:00Z", std::nullopt},
        {"2025-01-31T24:00:00Z", std::nullopt},
        {"2025-1-31T12:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(NativeAIArguments::parseDate(c.text), c.date);
    }
}

TEST(Arguments, DecodeHandsNullToTheDecoder) {
    const auto a = arguments(R"({"nul":null,"obj":{"x":"a/b"}})");
    // The decoder is called even for a present null, so the decoder decides what null means.
    auto optionalText = [](const nlohmann::json& j) -> std::optional<std::string> {
        if (j.is_null()) return std::nullopt;
        return Json::string(j);
    };
    EXPECT_EQ(a.decode("nul", optionalText), std::nullopt);
    auto structure = [](const nlohmann::json& j) { return Json::ObjectReader(j).string("x"); };
    EXPECT_EQ(a.decode("obj", structure), "a/b");
    // The decoder's own exception passes through unchanged and is not turned into an argument
    // failure.
    EXPECT_THROW(a.decode("nul", structure), JsonDecodeError);  // the decoder's own error
    // An absent key never reaches the decoder.
    EXPECT_EQ(failure([&] { a.decode("absent", structure); }), "Missing argument: absent");
}
