/*
 * Checks the accessory battery wire types: whether a single reading is valid, the grammar of
 * selection identifiers, whether a snapshot is valid against the caller's current uptime, and the
 * JSON decode and encode path. Each table test starts from a known-good value built by the helpers
 * below, applies one change through a lambda, and compares the validity or decode result with the
 * expected flag. SCOPED_TRACE names the row that fails. Decoding takes the current uptime as its
 * second argument and applies the byte limit before parsing. Encoding must round-trip exactly and
 * throws JsonEncodeError for a non-finite uptime.
 */
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/wire/AccessoryBatterySnapshot.h"

using namespace TessivaneSensors;
using Transport = AccessoryBatteryReading::Transport;
using nlohmann::json;

namespace {

// These non-finite values serve both as a stored uptime and as the caller's now argument.
constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// This is the baseline reading that every ValidityRules row mutates. It has registryID 42 and no
// sourceID, so id() falls back to the registry form "registry:42".
AccessoryBatteryReading keyboard() { return {42, "Magic Keyboard", Transport::bluetooth, 80, std::nullopt}; }

// This snapshot is valid at now 100.0, with age zero. The second reading keeps its surrounding
// spaces and has no percent. The third reading uses the largest 64-bit registryID with percent 0.
// These boundary values are therefore carried through every snapshot case and through the round
// trip.
AccessoryBatterySnapshot validSnapshot() {
    AccessoryBatterySnapshot s;
    s.version = 1;
    s.uptime = 100.0;
    s.readings = {keyboard(), {7, "  AirPods Pro ", Transport::bluetoothLowEnergy, std::nullopt, "power:7"},
                  {std::numeric_limits<std::uint64_t>::max(), "USB mouse", Transport::usb, 0, std::nullopt}};
    return s;
}

}  // namespace

// Each row starts from keyboard() and changes one field. The name limit counts bytes, not
// characters: 126 ASCII letters plus a two-byte sequence make 128 bytes and pass, while 129 bytes
// fail. A name must hold something other than whitespace. Padded names pass untouched, but an
// inner tab or zero-width joiner fails. A present sourceID must use the lowercase power: prefix
// with no leading zero, and an empty value or the registry form is rejected.
TEST(AccessoryBatteryReading, ValidityRules) {
    struct Case { const char* name; std::function<void(AccessoryBatteryReading&)> change; bool valid; };
    const Case cases[] = {
        {"as built", [](AccessoryBatteryReading&) {}, true},
        {"registryID 0", [](AccessoryBatteryReading& r) { r.registryID = 0; }, false},
        {"name 128 bytes", [](AccessoryBatteryReading& r) { r.name = std::string(126, 'k') + "\xc3\xa9"; }, true},
        {"name 129 bytes", [](AccessoryBatteryReading& r) { r.name = std::string(129, 'k'); }, false},
        {"name only spaces", [](AccessoryBatteryReading& r) { r.name = "   "; }, false},
        {"name only line breaks and no-break space", [](AccessoryBatteryReading& r) { r.name = "\n\xc2\xa0\r"; }, false},
        {"name empty", [](AccessoryBatteryReading& r) { r.name = ""; }, false},
        {"name padded with spaces", [](AccessoryBatteryReading& r) { r.name = "  Mouse  "; }, true},
        {"name with zero-width joiner", [](AccessoryBatteryReading& r) { r.name = "Mo\xe2\x80\x8duse"; }, false},
        {"name with tab inside", [](AccessoryBatteryReading& r) { r.name = "Mo\tuse"; }, false},
        {"percent absent", [](AccessoryBatteryReading& r) { r.percent.reset(); }, true},
        {"percent 0", [](AccessoryBatteryReading& r) { r.percent = 0; }, true},
        {"percent 100", [](AccessoryBatteryReading& r) { r.percent = 100; }, true},
        {"percent -1", [](AccessoryBatteryReading& r) { r.percent = -1; }, false},
        {"percent 101", [](AccessoryBatteryReading& r) { r.percent = 101; }, false},
        {"sourceID power:42", [](AccessoryBatteryReading& r) { r.sourceID = "power:42"; }, true},
        {"sourceID power:042", [](AccessoryBatteryReading& r) { r.sourceID = "power:042"; }, false},
        {"sourceID registry:42", [](AccessoryBatteryReading& r) { r.sourceID = "registry:42"; }, false},
        {"sourceID Power:42", [](AccessoryBatteryReading& r) { r.sourceID = "Power:42"; }, false},
        {"sourceID empty", [](AccessoryBatteryReading& r) { r.sourceID = ""; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessoryBatteryReading r = keyboard();
        c.change(r);
        EXPECT_EQ(r.isValid(), c.valid);
    }
    // id() prefers sourceID whenever it is set, even when it is empty. It falls back to
    // "registry:<registryID>" only when sourceID is absent.
    AccessoryBatteryReading r = keyboard();
    EXPECT_EQ(r.id(), "registry:42");
    r.sourceID = "power:42";
    EXPECT_EQ(r.id(), "power:42");
    r.sourceID = "";
    EXPECT_EQ(r.id(), "");
}

// These rows accept three shapes: the literal thisMac in exact case, power:N with N a positive
// decimal that has no sign or leading zero, and registry:N up to 18446744073709551615. One past
// that maximum fails, so overflow is rejected rather than wrapped.
TEST(AccessoryBatteryReading, SelectionIdentifierGrammar) {
    struct Case { std::string id; bool valid; };
    const Case cases[] = {
        {"thisMac", true}, {"power:1", true}, {"registry:18446744073709551615", true}, {"registry:42", true},
        {"ThisMac", false}, {"power:0", false}, {"power:01", false}, {"power:+1", false}, {"power:-1", false},
        {"power:1:", false}, {"power::1", false}, {":1", false}, {"registry:18446744073709551616", false},
        {"battery:1", false}, {"", false}, {"power:", false}, {"power", false}, {"power:1 ", false},
        {"power:1a", false}, {"Power:1", false}, {std::string("power:1\0", 8), false},
    };
    // The last row is built with an explicit length of 8 so the trailing NUL byte stays in the
    // string, and it must still fail.
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.id + "'");
        EXPECT_EQ(AccessoryBatteryReading::validSelectionID(c.id), c.valid);
    }
}

TEST(AccessoryBatterySnapshot, ValidityAndFreshness) {
    ASSERT_TRUE(validSnapshot().isValid(100.0));
    struct Case { const char* name; std::function<void(AccessoryBatterySnapshot&)> change; double now; bool valid; };
    const auto none = [](AccessoryBatterySnapshot&) {};
    // fill(n) replaces the readings with n USB readings whose registryIDs run from 1 to n, so only
    // the count varies. With this, 32 readings pass and 33 fail.
    const auto fill = [](std::size_t count) {
        return [count](AccessoryBatterySnapshot& s) {
            s.readings.clear();
            for (std::size_t i = 1; i <= count; ++i) s.readings.push_back({i, "Device", Transport::usb, 50, std::nullopt});
        };
    };
    const Case cases[] = {
        {"age exactly 2.0 s", none, 102.0, true},
        {"age 2.001 s", none, 102.001, false},
        {"uptime later than now", none, 99.0, false},
        {"now NaN", none, notANumber, false},
        {"now infinite", none, infinity, false},
        {"uptime NaN", [](AccessoryBatterySnapshot& s) { s.uptime = notANumber; }, 100, false},
        {"uptime infinite", [](AccessoryBatterySnapshot& s) { s.uptime = infinity; }, 100, false},
        {"uptime negative", [](AccessoryBatterySnapshot& s) { s.uptime = -0.5; }, 0, false},
        {"version 2", [](AccessoryBatterySnapshot& s) { s.version = 2; }, 100, false},
        {"32 readings", fill(32), 100, true},
        {"33 readings", fill(33), 100, false},
        {"no readings", fill(0), 100, true},
        {"incomplete", [](AccessoryBatterySnapshot& s) { s.incomplete = true; }, 100, true},
        {"invalid reading", [](AccessoryBatterySnapshot& s) { s.readings[1].percent = 101; }, 100, false},
        {"same registryID, different ids", [](AccessoryBatterySnapshot& s) {
             // Reading 1 now shares registryID 42 with reading 0 but reports the id power:42
             // instead of registry:42. Two readings with one registryID but different ids make the
             // snapshot invalid.
             s.readings[1] = {42, "Other", Transport::usb, 5, "power:42"};
         }, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AccessoryBatterySnapshot s = validSnapshot();
        c.change(s);
        EXPECT_EQ(s.isValid(c.now), c.valid);
    }
}

// decode(bytes, now) must both parse and validate. With now 11, the uptime of 10 stays within the
// two-second window, so each failing row fails on its content. Transport names are case-sensitive,
// and null optionals count as absent. Unknown keys are ignored, percent must be a JSON integer,
// and incomplete must be present as a boolean.
TEST(AccessoryBatterySnapshot, DecodeRules) {
    const std::string minimal = R"({"version":1,"uptime":10,"incomplete":false,"readings":[READING]})";
    // with() swaps the seven-character READING placeholder for the given reading text. An empty
    // argument leaves an empty readings array.
    const auto with = [&](const std::string& reading) {
        std::string text = minimal;
        text.replace(text.find("READING"), 7, reading);
        return text;
    };
    struct Case { const char* name; std::string bytes; bool decodes; };
    const Case cases[] = {
        {"one reading", with(R"({"registryID":5,"name":"Pad","transport":"USB","percent":9})"), true},
        {"no readings", with(""), true},
        {"empty", "", false},
        {"transport in other case", with(R"({"registryID":5,"name":"Pad","transport":"usb"})"), false},
        {"transport BLE", with(R"({"registryID":5,"name":"Pad","transport":"BluetoothLowEnergy"})"), true},
        {"null optionals are absent", with(R"({"registryID":5,"name":"Pad","transport":"USB","percent":null,"sourceID":null})"), true},
        {"unknown keys ignored", with(R"({"registryID":5,"name":"Pad","transport":"USB","colour":"red"})"), true},
        {"percent fractional", with(R"({"registryID":5,"name":"Pad","transport":"USB","percent":9.5})"), false},
        {"percent as text", with(R"({"registryID":5,"name":"Pad","transport":"USB","percent":"9"})"), false},
        {"name null", with(R"({"registryID":5,"name":null,"transport":"USB"})"), false},
        {"registryID over 64 bits", with(R"({"registryID":18446744073709551616,"name":"Pad","transport":"USB"})"), false},
        {"registryID 64-bit maximum", with(R"({"registryID":18446744073709551615,"name":"Pad","transport":"USB"})"), true},
        {"incomplete missing", R"({"version":1,"uptime":10,"readings":[]})", false},
        {"incomplete as number", R"({"version":1,"uptime":10,"incomplete":0,"readings":[]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AccessoryBatterySnapshot::decode(c.bytes, 11).has_value(), c.decodes);
    }
    // This checks the value itself, not just success: the 64-bit maximum registryID must come
    // through exactly.
    const auto exact = AccessoryBatterySnapshot::decode(
        with(R"({"registryID":18446744073709551615,"name":"Pad","transport":"USB"})"), 11);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->readings.at(0).registryID, std::numeric_limits<std::uint64_t>::max());
}

// maximumBytes is 16384, and the encoded snapshot is padded with trailing spaces to exactly that
// size. The padded text must decode. One more byte is refused even though the text is still valid
// JSON, so the limit is checked on the raw bytes.
TEST(AccessoryBatterySnapshot, ByteLimitComesBeforeParsing) {
    const std::string body = validSnapshot().encode();
    const std::string atLimit = body + std::string(AccessoryBatterySnapshot::maximumBytes - body.size(), ' ');
    ASSERT_EQ(atLimit.size(), 16384u);
    EXPECT_TRUE(AccessoryBatterySnapshot::decode(atLimit, 100));
    EXPECT_FALSE(AccessoryBatterySnapshot::decode(atLimit + " ", 100));
}

// Decoding the encoded form at now 1235 (an age of about 0.43 s) must give back an equal snapshot.
// This includes the incomplete flag and the fractional uptime 1234.5678.
TEST(AccessoryBatterySnapshot, RoundTripsAndOmitsAbsentOptionals) {
    AccessoryBatterySnapshot s = validSnapshot();
    s.incomplete = true;
    s.uptime = 1234.5678;
    const auto back = AccessoryBatterySnapshot::decode(s.encode(), 1235);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    EXPECT_EQ(back->readings[1].name, "  AirPods Pro ");  // trimming is only a test

    // Absent optionals are left out as keys rather than written as null: reading 0 has no sourceID
    // and reading 1 has no percent.
    const json encoded = json::parse(s.encode());
    EXPECT_FALSE(encoded["readings"][0].contains("sourceID"));
    EXPECT_FALSE(encoded["readings"][1].contains("percent"));
    // A NaN uptime has no JSON form, so encode throws instead of producing text.
    s.uptime = notANumber;
    EXPECT_THROW(s.encode(), JsonEncodeError);
}
