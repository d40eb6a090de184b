/*
 * Pins the wire contract of a sensor snapshot: which unit a reading key implies, the closed range
 * each unit allows, battery capacity bounds, the rules a snapshot must meet at a given time, and
 * how the JSON text is decoded and encoded. `validSnapshot` builds one baseline that passes
 * `isValid` close to its uptime of 100. Most table cases copy that baseline and apply a single
 * change, so a failing row points at one rule. `decode` always takes the current time and refuses
 * stale as well as malformed text. `encode` must match `Json::encode(toJson())` byte for byte, and
 * every valid snapshot must fit within `maximumBytes`.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/wire/SensorIdentity.h"
#include "TessivaneSensors/wire/SensorSnapshot.h"

using namespace TessivaneSensors;
using Unit = SensorReading::Unit;
using nlohmann::json;

namespace {

// Non-finite inputs for the rejection paths: NaN compares false with everything, so range checks
// have to refuse it explicitly.
constexpr double infinity = std::numeric_limits<double>::infinity();
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();

// Readings are in a fixed order that the cases index into: [0] celsius, [1] rpm with maximum 6000,
// [2] volts, [3] fraction, [4] megahertz with no value. Age is measured from uptime 100, so a
// `now` of 100 to 102 keeps the snapshot fresh.
SensorSnapshot validSnapshot() {
    SensorSnapshot s;
    s.version = 2;
    s.uptime = 100.0;
    // Larger than 2^32 (4294967296), so any 32-bit truncation of the identifier would show up on
    // round trips.
    s.registryID = 4294968123ULL;
    s.model = "Apple M3 Pro";
    s.readings = {
        SensorReading("TC0P", Unit::celsius, 48.25),
        SensorReading("F0Ac", Unit::rpm, 1800, 6000),
        SensorReading("VD0R", Unit::volts, 12.1),
        SensorReading("cpu.performance", Unit::fraction, 0.5),
        SensorReading("frequency:P-cluster", Unit::megahertz, std::nullopt),
    };
    // 4500 of 5000 is within the battery bounds tested below, so the baseline is valid.
    s.batteryCapacity = BatteryCapacity{5000, 4500};
    return s;
}

// Builds exactly four bytes, including an embedded NUL that a string literal would cut short.
std::string fourBytes(char a, char b, char c, char d) { return std::string{a, b, c, d}; }

}  // namespace

// Short keys must be exactly four bytes, and their leading letter selects the unit. The cases show
// that the fan form is narrower: "F", then a character such as a digit, a lowercase a, or F, then
// exactly "Ac". Control bytes, DEL and NUL are refused. Named keys are case-sensitive. A
// "frequency:" key needs a non-empty printable ASCII suffix, no tab, and at most 96 bytes in
// total.
TEST(SensorReadingUnit, KeyRuleDecidesTheOnlyUnit) {
    struct Case { std::string key; std::optional<Unit> unit; };
    const Case cases[] = {
        {"TC0P", Unit::celsius}, {"T   ", Unit::celsius}, {"tC0P", std::nullopt},
        {"F0Ac", Unit::rpm}, {"FaAc", Unit::rpm}, {"FFAc", Unit::rpm},
        {"FgAc", std::nullopt}, {"F0AC", std::nullopt}, {"FNum", std::nullopt},
        {"VD0R", Unit::volts}, {"IB0R", Unit::amperes}, {"PSTR", Unit::watts},
        {"TC0P1", std::nullopt}, {"TC0", std::nullopt}, {"", std::nullopt},
        {fourBytes('T', 'C', '\x7f', 'P'), std::nullopt}, {fourBytes('T', 'C', '\x1f', 'P'), std::nullopt},
        {fourBytes('T', '\0', '0', 'P'), std::nullopt},
        {"cpu.performance", Unit::fraction}, {"cpu.efficiency", Unit::fraction},
        {"CPU.performance", std::nullopt},
        {"frequency:", std::nullopt}, {"frequency:a", Unit::megahertz},
        {"frequency:" + std::string(86, 'x'), Unit::megahertz},  // 96 bytes
        {"frequency:" + std::string(87, 'x'), std::nullopt},     // 97 bytes
        {"frequency:\xc3\xa9t\xc3\xa9", std::nullopt},            // non-ASCII
        {"frequency:a\tb", std::nullopt},
    };
    // The trace prints the failing key, because one loop runs every row.
    for (const Case& c : cases) {
        SCOPED_TRACE("key '" + c.key + "'");
        EXPECT_EQ(SensorReading::unitFor(c.key), c.unit);
    }
}

// Every unit survives a round trip through `rawValue` and back. Parsing raw text is exact, with no
// case folding and no trimming. Both ends of a range are inclusive: celsius allows up to 150 but
// not 150.01, and megahertz starts at 1.
TEST(SensorReadingUnit, RawValuesAreExactAndRangesClosed) {
    for (Unit unit : SensorReading::allUnits) EXPECT_EQ(fromRaw<Unit>(rawValue(unit)), unit);
    EXPECT_EQ(fromRaw<Unit>("celsius"), Unit::celsius);
    EXPECT_EQ(fromRaw<Unit>("Celsius"), std::nullopt);
    EXPECT_EQ(fromRaw<Unit>("kelvin"), std::nullopt);
    EXPECT_EQ(fromRaw<Unit>("rpm "), std::nullopt);
    EXPECT_TRUE(SensorReading::range(Unit::celsius).contains(150));
    EXPECT_FALSE(SensorReading::range(Unit::celsius).contains(150.01));
    EXPECT_TRUE(SensorReading::range(Unit::megahertz).contains(1));
    EXPECT_FALSE(SensorReading::range(Unit::megahertz).contains(0.999));
    EXPECT_FALSE(SensorReading::range(Unit::fraction).contains(notANumber));
}

// Design capacity must lie between 1000 and 100000 inclusive. With a design of 5000, the full
// charge may run from 1 to 10000. The maximum uint64 pair is refused.
TEST(BatteryCapacity, ValidityBounds) {
    struct Case { std::uint64_t design, full; bool valid; };
    const Case cases[] = {
        {999, 500, false},   {1000, 500, true},    {100000, 500, true}, {100001, 500, false},
        {5000, 0, false},    {5000, 1, true},      {5000, 10000, true}, {5000, 10001, false},
        {0, 0, false},       {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.design) + "/" + std::to_string(c.full));
        EXPECT_EQ((BatteryCapacity{c.design, c.full}.isValid()), c.valid);
    }
    // 4500 / 5000 gives 0.9.
    EXPECT_DOUBLE_EQ((BatteryCapacity{5000, 4500}.retainedFraction()), 0.9);
}

// The cases show these rules. Age (now minus uptime) must lie between 0 and 2.0 inclusive, and
// both values must be finite, with uptime not negative. Version must be 1 or 2, and registryID
// must be non-zero. Model must be 1 to 128 bytes of UTF-8 with no tab or zero-width space. There
// may be at most 512 readings, with distinct keys, each carrying exactly `unitFor(key)`. Only rpm
// carries a maximum, between 1 and 20000. Values must be in range or absent. A battery, if
// present, must itself be valid.
TEST(SensorSnapshotValidity, RulesAndFreshness) {
    // The baseline is accepted at age 0.5, so each rejecting case below fails because of its own
    // change.
    ASSERT_TRUE(validSnapshot().isValid(100.5));
    struct Case { const char* name; std::function<void(SensorSnapshot&)> change; double now; bool valid; };
    // Leaves the baseline untouched, for the rows that vary only `now`.
    const auto none = [](SensorSnapshot&) {};
    const Case cases[] = {
        {"age exactly 2.0 s", none, 102.0, true},
        {"age just over 2 s", none, 102.000001, false},
        {"now equals uptime", none, 100.0, true},
        {"now before uptime", none, 99.999, false},
        {"now not finite", none, notANumber, false},
        {"now infinite", none, infinity, false},
        {"uptime zero", [](SensorSnapshot& s) { s.uptime = 0; }, 1.0, true},
        {"uptime negative", [](SensorSnapshot& s) { s.uptime = -1; }, 0.5, false},
        {"uptime NaN", [](SensorSnapshot& s) { s.uptime = notANumber; }, 100, false},
        {"version 0", [](SensorSnapshot& s) { s.version = 0; }, 100, false},
        {"version 3", [](SensorSnapshot& s) { s.version = 3; }, 100, false},
        {"registryID 0", [](SensorSnapshot& s) { s.registryID = 0; }, 100, false},
        {"model 128 bytes", [](SensorSnapshot& s) { s.model = std::string(128, 'm'); }, 100, true},
        {"model 129 bytes", [](SensorSnapshot& s) { s.model = std::string(129, 'm'); }, 100, false},
        {"model 40 two-byte characters", [](SensorSnapshot& s) {
             s.model.clear();
             // 40 two-byte characters make 80 bytes. The limit counts bytes, and each character is
             // well-formed UTF-8, so this passes.
             for (int i = 0; i < 40; ++i) s.model += "\xc3\xa9";
         }, 100, true},
        {"model empty", [](SensorSnapshot& s) { s.model = ""; }, 100, false},
        {"model with tab", [](SensorSnapshot& s) { s.model = "Apple\tM3"; }, 100, false},
        {"model with zero-width space", [](SensorSnapshot& s) { s.model = "Apple\xe2\x80\x8bM3"; }, 100, false},
        {"model not UTF-8", [](SensorSnapshot& s) { s.model = "Apple \xff"; }, 100, false},
        {"512 readings", [](SensorSnapshot& s) {
             s.readings.clear();
             // The keys "frequency:0" to "frequency:511" are distinct and all megahertz, so only
             // the count is being tested.
             for (int i = 0; i < 512; ++i) s.readings.emplace_back("frequency:" + std::to_string(i), Unit::megahertz, 1000);
         }, 100, true},
        {"513 readings", [](SensorSnapshot& s) {
             s.readings.clear();
             // One more than `maximumReadings`.
             for (int i = 0; i < 513; ++i) s.readings.emplace_back("frequency:" + std::to_string(i), Unit::megahertz, 1000);
         }, 100, false},
        {"no readings", [](SensorSnapshot& s) { s.readings.clear(); }, 100, true},
        {"duplicate key", [](SensorSnapshot& s) { s.readings.push_back(s.readings[0]); }, 100, false},
        {"unit not the key's", [](SensorSnapshot& s) { s.readings[0].unit = Unit::volts; }, 100, false},
        {"key with no unit", [](SensorSnapshot& s) { s.readings.emplace_back("FNum", Unit::rpm, 2); }, 100, false},
        {"fan maximum 1", [](SensorSnapshot& s) { s.readings[1].maximum = 1; }, 100, true},
        {"fan maximum 20000", [](SensorSnapshot& s) { s.readings[1].maximum = 20000; }, 100, true},
        {"fan maximum 0.5", [](SensorSnapshot& s) { s.readings[1].maximum = 0.5; }, 100, false},
        {"fan maximum 20000.5", [](SensorSnapshot& s) { s.readings[1].maximum = 20000.5; }, 100, false},
        {"fan maximum infinite", [](SensorSnapshot& s) { s.readings[1].maximum = infinity; }, 100, false},
        {"celsius with a maximum", [](SensorSnapshot& s) { s.readings[0].maximum = 100; }, 100, false},
        {"celsius 150", [](SensorSnapshot& s) { s.readings[0].value = 150; }, 100, true},
        {"celsius 150.01", [](SensorSnapshot& s) { s.readings[0].value = 150.01; }, 100, false},
        {"value NaN", [](SensorSnapshot& s) { s.readings[0].value = notANumber; }, 100, false},
        {"fraction 1", [](SensorSnapshot& s) { s.readings[3].value = 1; }, 100, true},
        {"no value for any unit", [](SensorSnapshot& s) { for (auto& r : s.readings) r.value.reset(); }, 100, true},
        {"battery absent", [](SensorSnapshot& s) { s.batteryCapacity.reset(); }, 100, true},
        {"battery invalid", [](SensorSnapshot& s) { s.batteryCapacity = BatteryCapacity{999, 1}; }, 100, false},
        {"version 1 with volts", [](SensorSnapshot& s) { s.version = 1; }, 100, false},
        {"version 1 celsius, rpm and battery", [](SensorSnapshot& s) {
             s.version = 1;
             // Keeps only TC0P (celsius) and F0Ac (rpm), dropping the volts, fraction and
             // megahertz readings. Version 1 then accepts the snapshot with its battery.
             s.readings.resize(2);
         }, 100, true},
    };
    // Each case starts from a fresh copy, so changes never accumulate across rows.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SensorSnapshot s = validSnapshot();
        c.change(s);
        EXPECT_EQ(s.isValid(c.now), c.valid);
    }
}

// Decoding accepts only one complete JSON object with the required keys of exact types. Integers
// must be exact: no text, no fraction, no sign, and nothing above 2^64-1. Unknown keys are
// skipped, and null counts as absent for optional members. Units are matched case-sensitively. The
// result must also pass `isValid` at the given time. The deep-nesting row is exactly 262144 bytes,
// so it gets past the length check and must then fail in parsing.
TEST(SensorSnapshotDecode, RefusesWhatItCannotTrust) {
    const std::string good = validSnapshot().encode();
    // At now 101 the encoded baseline is 1 second old.
    ASSERT_TRUE(SensorSnapshot::decode(good, 101));

    // At now 11 this is 1 second old, has no readings and no battery, and is still valid.
    const std::string minimal = R"({"version":2,"uptime":10,"registryID":7,"model":"m","readings":[]})";
    // Replaces the first match only. Every `from` below must occur in `minimal`; otherwise `find`
    // returns npos and `replace` throws `std::out_of_range`.
    const auto withReplaced = [&](const std::string& from, const std::string& to) {
        std::string text = minimal;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case { const char* name; std::string bytes; bool decodes; };
    const Case cases[] = {
        {"minimal", minimal, true},
        {"empty", "", false},
        {"unknown keys ignored", withReplaced("\"model\"", "\"extra\":{\"x\":[1]},\"model\""), true},
        {"null battery is absent", withReplaced("\"readings\"", "\"batteryCapacity\":null,\"readings\""), true},
        {"missing model", withReplaced("\"model\":\"m\",", ""), false},
        {"null model", withReplaced("\"m\"", "null"), false},
        {"model wrong type", withReplaced("\"m\"", "5"), false},
        {"version as text", withReplaced("\"version\":2", "\"version\":\"2\""), false},
        {"version fractional", withReplaced("\"version\":2", "\"version\":2.5"), false},
        {"registryID negative", withReplaced("\"registryID\":7", "\"registryID\":-7"), false},
        {"registryID over 64 bits", withReplaced("\"registryID\":7", "\"registryID\":18446744073709551616"), false},
        {"readings not an array", withReplaced("[]", "{}"), false},
        {"unit kelvin", withReplaced("[]", R"([{"key":"TC0P","unit":"kelvin"}])"), false},
        {"unit in other case", withReplaced("[]", R"([{"key":"TC0P","unit":"Celsius"}])"), false},
        {"reading value null is absent", withReplaced("[]", R"([{"key":"TC0P","unit":"celsius","value":null}])"), true},
        {"reading value as text", withReplaced("[]", R"([{"key":"TC0P","unit":"celsius","value":"40"}])"), false},
        {"battery capacity negative",
         withReplaced("\"readings\"", R"("batteryCapacity":{"designMilliampHours":-1,"fullChargeMilliampHours":1},"readings")"), false},
        {"stale", withReplaced("\"uptime\":10", "\"uptime\":5"), false},
        {"not an object", "[1,2]", false},
        {"truncated", minimal.substr(0, minimal.size() - 1), false},
        {"trailing garbage", minimal + "x", false},
        {"nested to the byte limit", std::string(131072, '[') + std::string(131072, ']'), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row is decoded at now 11. For "stale", uptime 5 gives an age of 6, which is over
        // the 2-second limit.
        EXPECT_EQ(SensorSnapshot::decode(c.bytes, 11).has_value(), c.decodes);
    }
}

// `maximumBytes` (262144) is an inclusive limit on the raw text. Trailing spaces are legal JSON
// whitespace, so the length alone decides the second call.
TEST(SensorSnapshotDecode, ByteLimitComesBeforeParsing) {
    // Pad a valid snapshot with spaces to exactly the limit and one byte over it.
    const std::string body = validSnapshot().encode();
    // Relies on the encoded baseline being shorter than the limit; otherwise the unsigned
    // subtraction would wrap.
    std::string atLimit = body + std::string(SensorSnapshot::maximumBytes - body.size(), ' ');
    ASSERT_EQ(atLimit.size(), 262144u);
    EXPECT_TRUE(SensorSnapshot::decode(atLimit, 100));
    EXPECT_FALSE(SensorSnapshot::decode(atLimit + " ", 100));
}

// 2^64-1 cannot be held exactly in a double, so these fields must be read as integers. Decoding at
// now 2 makes the age 1.
TEST(SensorSnapshotDecode, SixtyFourBitFieldsAreExact) {
    const std::string text =
        R"({"version":2,"uptime":1,"registryID":18446744073709551615,"model":"m","readings":[],)"
        R"("batteryCapacity":{"designMilliampHours":100000,"fullChargeMilliampHours":200000}})";
    const auto snapshot = SensorSnapshot::decode(text, 2);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->registryID, std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(snapshot->batteryCapacity, (BatteryCapacity{100000, 200000}));
    // The maximum value is written back as the same exact digits.
    EXPECT_NE(snapshot->encode().find("18446744073709551615"), std::string::npos);
}

TEST(SensorSnapshotEncode, RoundTripsAndRefusesNonFinite) {
    SensorSnapshot s = validSnapshot();
    s.registryID = std::numeric_limits<std::uint64_t>::max() - 1;
    s.uptime = 12345.678901234;
    s.readings[0].value = 0.1 + 0.2;  // needs the shortest exact form
    s.model = "Apple M3 Pro / \xc3\xa9";
    const auto back = SensorSnapshot::decode(s.encode(), s.uptime + 1.5);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);

    // An absent optional is written as no key at all.
    const json encoded = json::parse(s.encode());
    // readings[4] is the megahertz reading without a value, and readings[0] is celsius without a
    // maximum.
    EXPECT_FALSE(encoded["readings"][4].contains("value"));
    EXPECT_FALSE(encoded["readings"][0].contains("maximum"));
    s.batteryCapacity.reset();
    EXPECT_FALSE(json::parse(s.encode()).contains("batteryCapacity"));

    // JSON has no spelling for NaN or infinity, so encoding throws instead of writing invalid
    // text.
    s.readings[0].value = notANumber;
    EXPECT_THROW(s.encode(), JsonEncodeError);
    s.readings[0].value = 1;
    s.uptime = infinity;
    EXPECT_THROW(s.encode(), JsonEncodeError);
}

// `encode()` is compared with the generic encoder's output under its default options, and
// `encode(false)` with slash escaping turned off.
TEST(SensorSnapshotEncode, WritesWhatTheEncoderMakesOfItsDocument) {
    // The reply text is written member by member; it must stay the encoder's form of `toJson()`
    // byte for byte, absent optionals, escapes and every spelling of a number included.
    struct Case { const char* name; std::function<void(SensorSnapshot&)> change; };
    const Case cases[] = {
        {"every member", [](SensorSnapshot&) {}},
        {"no battery, no readings", [](SensorSnapshot& s) { s.batteryCapacity.reset(); s.readings.clear(); }},
        {"escaped model", [](SensorSnapshot& s) { s.model = "a/b \\ \"c\" \xc3\xa9 \x01"; }},
        {"numbers", [](SensorSnapshot& s) {
             s.version = 1;
             s.uptime = 0.1 + 0.2;
             s.registryID = std::numeric_limits<std::uint64_t>::max();
             // Negative zero must keep its sign exactly as the generic encoder writes it.
             s.readings[0].value = -0.0;
             s.readings[1].value = 9007199254740992.0;  // 2^53: no longer written as an integer
             s.readings[1].maximum = 1e-7;
             // A float widened to a double has a long decimal expansion, which exercises the
             // shortest round-trip spelling.
             s.readings[2].value = static_cast<double>(0.901f);
         }},
        {"battery extremes", [](SensorSnapshot& s) { s.batteryCapacity = BatteryCapacity{0, std::numeric_limits<std::uint64_t>::max()}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SensorSnapshot s = validSnapshot();
        c.change(s);
        EXPECT_EQ(s.encode(), Json::encode(s.toJson()));
        EXPECT_EQ(s.encode(false), Json::encode(s.toJson(), {.escapeSlashes = false}));
    }
    SensorSnapshot s = validSnapshot();
    // A lone 0xFF byte is never valid UTF-8, so the model cannot be encoded.
    s.model = "\xff";
    EXPECT_THROW(s.encode(), JsonEncodeError);
}

// Builds the worst case of 512 readings, each a 96-byte key whose characters escape to two bytes,
// plus a 128-byte model of escaped characters.
TEST(SensorSnapshotEncode, AValidSnapshotAlwaysFitsTheByteLimit) {
    // The companion checks its snapshots with `isValid` alone, relying on this: the largest valid
    // snapshot (every reading a 96-byte key of characters written as two, a model of them, long
    // numbers) still encodes within what a receiver accepts.
    SensorSnapshot s = validSnapshot();
    s.uptime = 1.0 / 3.0 + 1e6;
    // Each quote is written as two bytes.
    s.model = std::string(128, '"');
    s.readings.clear();
    const std::string escaped = "/\"\\";
    for (std::size_t i = 0; i < SensorSnapshot::maximumReadings; ++i) {
        // By default each slash is written as "\/", two bytes.
        std::string key = "frequency:" + std::string(86, '/');
        // Writes i in base 3 from position 10 onward, using '/', '"' and '\\' as the digits. Every
        // key is then distinct, since duplicates would fail `isValid`, and every character still
        // escapes to two bytes. 511 needs 6 digits, positions 10 to 15.
        for (std::size_t n = i, at = 10; n > 0; n /= 3, ++at) key[at] = escaped[n % 3];
        // 4/3 has no short decimal form, which keeps the numbers at full length.
        s.readings.emplace_back(key, Unit::megahertz, 1.0 / 3.0 + 1.0);
    }
    // Age 0, so the snapshot is fresh, and the loop produced exactly `maximumReadings` readings.
    ASSERT_TRUE(s.isValid(s.uptime));
    EXPECT_LE(s.encode().size(), SensorSnapshot::maximumBytes);
}

// All three fields take part, and their order matters: {1, "TC0P", "M3"} differs from `a`. Six
// initializers with `a` repeated leave 5 elements.
TEST(SensorIdentity, HashesAndComparesAllThreeFields) {
    const SensorIdentity a{1, "M3", "TC0P"};
    EXPECT_EQ(a, (SensorIdentity{1, "M3", "TC0P"}));
    EXPECT_EQ(std::hash<SensorIdentity>{}(a), std::hash<SensorIdentity>{}(SensorIdentity{1, "M3", "TC0P"}));
    std::unordered_set<SensorIdentity> set{a, {2, "M3", "TC0P"}, {1, "M4", "TC0P"}, {1, "M3", "TC1P"},
                                           {1, "TC0P", "M3"}, a};
    EXPECT_EQ(set.size(), 5u);
}
