// Integral numbers are decided on their decimal text, and every decoder of an integer field
// reads them the same way: the account's user id, the release manifest's sizes, the wire's
// registry entry. Commands keep numbers as the client wrote them.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TessivaneSensors/account/NativeAccountRecords.h"
#include "TessivaneSensors/commands/NativeAIArguments.h"
#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/update/SensorInstallManifest.h"
#include "TessivaneSensors/wire/SensorSnapshot.h"

namespace TessivaneSensors {
namespace {

constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t uint64Max = std::numeric_limits<std::uint64_t>::max();

/// A number's text and what it is as a signed and as an unsigned 64-bit integer field.
struct Case {
    const char* text;
    std::optional<std::int64_t> signedValue;
    std::optional<std::uint64_t> unsignedValue;
};

const Case cases[] = {
    {"7", 7, 7},
    {"7.0", 7, 7},
    {"7.000", 7, 7},
    {"700e-2", 7, 7},
    {"1e2", 100, 100},
    {"1E+2", 100, 100},
    {"1.5e1", 15, 15},
    {"0.5e1", 5, 5},
    {"-0.0", 0, 0},
    {"0e999999999999999999999", 0, 0},
    {"-12.0", -12, std::nullopt},
    {"-1.5e1", -15, std::nullopt},
    {"7.5", std::nullopt, std::nullopt},
    {"1e-1", std::nullopt, std::nullopt},
    {"1.05e1", std::nullopt, std::nullopt},
    {"1e-400", std::nullopt, std::nullopt},  // a double reads 0: the text is no integer
    {"9007199254740993.0", 9007199254740993, 9007199254740993u},  // a double reads 2^53
    {"9223372036854775807", int64Max, 9223372036854775807u},
    {"9.223372036854775807e18", int64Max, 9223372036854775807u},
    {"9223372036854775808", std::nullopt, 9223372036854775808u},
    {"9223372036854775808.0", std::nullopt, 9223372036854775808u},
    {"-9223372036854775808", int64Min, std::nullopt},
    {"-9.223372036854775808e18", int64Min, std::nullopt},
    {"-9223372036854775809", std::nullopt, std::nullopt},
    {"18446744073709551615", std::nullopt, uint64Max},
    {"1.8446744073709551615e19", std::nullopt, uint64Max},
    {"18446744073709551616", std::nullopt, std::nullopt},
    {"18446744073709551616e-1", std::nullopt, std::nullopt},  // 2^64 / 10 has a fraction
    {"1e20", std::nullopt, std::nullopt},
    {"1e400", std::nullopt, std::nullopt},  // no double holds it: the whole text is refused
};

std::optional<std::int64_t> signedOf(const std::optional<Json::IntegralNumber>& n) {
    if (!n) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&*n)) return *i;
    const std::uint64_t u = std::get<std::uint64_t>(*n);
    if (u > static_cast<std::uint64_t>(int64Max)) return std::nullopt;
    return static_cast<std::int64_t>(u);
}

std::optional<std::uint64_t> unsignedOf(const std::optional<Json::IntegralNumber>& n) {
    if (!n || !std::holds_alternative<std::uint64_t>(*n)) return std::nullopt;
    return std::get<std::uint64_t>(*n);
}

template <class T>
std::optional<T> decoded(const std::function<T()>& decode) {
    try {
        return decode();
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

TEST(IntegralNumber, DecidedOnTheDecimalText) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto n = Json::integralNumber(c.text);
        EXPECT_EQ(signedOf(n), c.signedValue);
        EXPECT_EQ(unsignedOf(n), c.unsignedValue);
    }
    // Only JSON number texts are numbers.
    for (const char* text : {"", "-", "+7", "07", "7.", ".5", "1e", "1e+", "0x10", "7 ", "Infinity", "1,0"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Json::integralNumber(text));
    }
}

TEST(IntegralNumber, EveryDecoderOfAnIntegerFieldReadsTheSame) {
    const std::string manifest = R"({"schemaVersion":1,"bundleIdentifier":"b","teamIdentifier":"t","version":"1",
        "build":"1","minimumMacOS":"5","architectures":[],"signing":"s","notarized":true,"stapled":true,
        "gatekeeperAccepted":true,"archive":"a.zip","sha256":"00","bytes":)";
    // Uptime equal to the time of reading, so that the snapshot is fresh.
    const std::string snapshot = R"({"version":2,"uptime":5,"model":"M","readings":[],"registryID":)";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        EXPECT_EQ(decoded<std::optional<std::int64_t>>(
                      [&] { return NativeAccountRecords::Receipt::decodeText(R"({"userId":)" + text + "}").userId; }),
                  c.signedValue ? std::optional<std::optional<std::int64_t>>(c.signedValue) : std::nullopt);
        EXPECT_EQ(decoded<std::int64_t>([&] { return SensorInstallManifest::decode(manifest + text + "}").bytes; }),
                  c.signedValue);
        // A snapshot names a registry entry other than 0.
        const auto received = SensorSnapshot::decode(snapshot + text + "}", 5);
        EXPECT_EQ(received ? std::optional<std::uint64_t>(received->registryID) : std::nullopt,
                  c.unsignedValue == 0u ? std::nullopt : c.unsignedValue);
    }
}

TEST(IntegralNumber, NarrowFieldsAndDoublesKeepTheirMeaning) {
    const auto int32 = [](const char* text) {
        return decoded<std::int32_t>([&] { return Json::integer<std::int32_t>(Json::parseOrThrow(text, 100)); });
    };
    EXPECT_EQ(int32("2147483647.0"), 2147483647);
    EXPECT_EQ(int32("-2.147483648e9"), std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(int32("2147483648.0"), std::nullopt);
    // A number field reads an integral text as the same double the text names.
    const nlohmann::json read = Json::parseOrThrow(R"([9007199254740993.0, 2.5, 1e300, -0.0])", 100);
    EXPECT_EQ(Json::number(read[0]), 9007199254740992.0);
    EXPECT_EQ(Json::number(read[1]), 2.5);
    EXPECT_EQ(Json::number(read[2]), 1e300);
    EXPECT_EQ(Json::number(read[3]), 0.0);
}

TEST(IntegralNumber, ValuesPassedOnKeepTheirSpelling) {
    const auto kept = Json::parseOrThrow(R"({"a":1.0,"b":1,"c":1e2})", 100, Json::Numbers::asWritten);
    EXPECT_TRUE(kept["a"].is_number_float());
    EXPECT_TRUE(kept["b"].is_number_integer());
    EXPECT_TRUE(kept["c"].is_number_float());
    EXPECT_THROW(Json::integer<int>(kept["a"]), JsonDecodeError);

    // A tool's argument keeps its kind: a real number stays one even where its digits name an
    // integer.
    const auto value = NativeAIValue::parse(R"({"real":1e19,"whole":10000000000000000000})");
    const NativeAIArguments arguments(*value.objectValue());
    EXPECT_TRUE(arguments.json("real").is_number_float());
    EXPECT_TRUE(arguments.json("whole").is_number_unsigned());
}

}  // namespace
}  // namespace TessivaneSensors
