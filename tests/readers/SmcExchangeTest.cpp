// The SMC key-access layer: request layout, the read-only whitelist, value decoding and the key
// metadata cache.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "TessivaneSensors/platform/hardware/SmcDevice.h"
#include "TessivaneSensors/readers/SensorHardware.h"
#include "support/SensorFixtures.h"

namespace TessivaneSensors {
namespace {

using Testing::ScriptedConnection;
using Testing::SysfsFixture;
using Testing::WatchedConnection;

std::uint32_t field32(const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    // The top byte is widened before shifting: a byte shifted left by 24 as a plain int could
    // overflow.
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
}

// A request is 80 bytes; the key is a 32-bit little-endian field whose first character is most
// significant, so "#KEY" is stored as Y, E, K, #.
TEST(SmcExchange, RequestCarriesKeySizeCommandAndIndexAtTheirOffsets) {
    ScriptedConnection connection;
    SensorHardware::Exchange result = SensorHardware::exchange(connection, "#KEY", 9);
    ASSERT_EQ(connection.requests.size(), 1u);
    std::vector<std::uint8_t> expected(80, 0);
    expected[0] = 0x59;  // Y
    expected[1] = 0x45;  // E
    expected[2] = 0x4B;  // K
    expected[3] = 0x23;  // #
    expected[42] = 9;
    EXPECT_EQ(connection.requests[0], expected);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.length, 80);

    SensorHardware::exchange(connection, "T001", 5, 4);
    EXPECT_EQ(field32(connection.requests[1], 0), 0x54303031u);  // "T001", first character most significant
    // The size sits at offset 28 and the command at byte 42.
    EXPECT_EQ(field32(connection.requests[1], 28), 4u);
    EXPECT_EQ(connection.requests[1][42], 5);

    SensorHardware::exchange(connection, "", 8, 0, 65535);
    EXPECT_EQ(field32(connection.requests[2], 0), 0u);
    // The index sits at offset 44 and 65535 still fits.
    EXPECT_EQ(field32(connection.requests[2], 44), 65535u);
    EXPECT_EQ(connection.requests[2][42], 8);
}

TEST(SmcExchange, ReplyCountsOnlyWithStatusZeroFullLengthAndResultZero) {
    ScriptedConnection connection;
    // The scripted reply's byte 40 holds the result; any nonzero value fails the exchange even
    // when status and length are fine.
    connection.reply[40] = 0x84;
    EXPECT_FALSE(SensorHardware::exchange(connection, "#KEY", 9).succeeded());
    connection.reply[40] = 0;
    // A reply one byte short of 80 fails too.
    connection.replyLength = 79;
    EXPECT_FALSE(SensorHardware::exchange(connection, "#KEY", 9).succeeded());
    connection.replyLength = 80;
    connection.status = SmcReturn::badArgument;
    SensorHardware::Exchange failed = SensorHardware::exchange(connection, "#KEY", 9);
    EXPECT_FALSE(failed.succeeded());
    // The connection's status is kept in the failed exchange.
    EXPECT_EQ(failed.status, SmcReturn::badArgument);
}

// Only reads (5), key information (9) and key at index (8) pass, each with its own limits on key,
// size and index; a refused request never reaches the connection and yields status 4, length 0 and
// no bytes.
TEST(SmcExchange, WhitelistRefusesEverythingButReadsOfAllowedKeys) {
    struct Case {
        const char* key;
        std::uint8_t command;
        std::uint32_t size;
        std::uint32_t index;
        bool allowed;
    };
    const Case cases[] = {
        {"T001", 6, 4, 0, false},   // a write
        {"T001", 5, 4, 1, false},   // read with an index
        {"T001", 5, 33, 0, false},  // value larger than the record
        {"T001", 9, 32, 0, true},   // key information accepts any size up to 32
        {"T001", 5, 4, 0, true},
        {"T00", 9, 0, 0, false},    // three bytes
        {"T0011", 9, 0, 0, false},  // five bytes
        {"#KEY", 9, 0, 0, true},
        {"FNum", 5, 1, 0, true},
        {"F3Mx", 9, 0, 0, true},
        {"FaMx", 5, 4, 0, true},
        {"FGMx", 9, 0, 0, false},  // G is no hexadecimal digit
        {"F3MX", 9, 0, 0, false},
        {"F0Ac", 5, 4, 0, true},
        {"ABCD", 9, 0, 0, false},  // no unit
        {"", 8, 0, 65535, true},
        {"", 8, 0, 65536, false},
        {"T001", 8, 0, 0, false},  // key at index takes no key
        {"", 8, 1, 0, false},      // nor a size
        {"", 9, 0, 0, false},
        {"T001", 0, 0, 0, false},
        {"T001", 17, 0, 0, false},
        {"T001", 255, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " command " + std::to_string(c.command) + " size " +
                     std::to_string(c.size) + " index " + std::to_string(c.index));
        ScriptedConnection connection;
        SensorHardware::Exchange result = SensorHardware::exchange(connection, c.key, c.command, c.size, c.index);
        if (c.allowed) {
            EXPECT_EQ(connection.requests.size(), 1u);
            // An allowed request is sent once and the scripted connection answers with status 0.
            EXPECT_EQ(result.status, 0);
        } else {
            EXPECT_TRUE(connection.requests.empty());
            EXPECT_EQ(result.status, 4);
            EXPECT_EQ(result.length, 0);
            EXPECT_TRUE(result.bytes.empty());
        }
    }
}

// number decodes the bytes by type, then checks the count against the type and the value against
// the unit its key implies; anything failing either check gives no value.
TEST(SmcDecoding, DecodesAndValidatesEachTypeForItsKey) {
    struct Case {
        const char* type;
        std::vector<std::uint8_t> bytes;
        const char* key;
        std::optional<double> value;
    };
    const Case cases[] = {
        {"sp78", {0xFF, 0x80}, "T001", -0.5},
        {"flt ", {0x00, 0x00, 0x48, 0x42}, "T001", 50.0},
        {"fpe2", {0x1F, 0x40}, "F0Ac", 2000.0},
        {"fp88", {0x01, 0x80}, "V001", 1.5},
        {"sp5a", {0x00, 0x00}, "V001", 0.0},
        {"sp4b", {0xF8, 0x00}, "V001", -1.0},        // signed, 11 fraction bits
        {"fpc4", {0x00, 0x10}, "I001", 1.0},         // unsigned, 4 fraction bits
        {"fp87", {0x01, 0x80}, "V001", std::nullopt},  // 15 bits unsigned
        {"sp88", {0x01, 0x80}, "V001", std::nullopt},  // 16 bits signed
        {"fp88", {0x01, 0x80, 0x00}, "V001", std::nullopt},
        {"sp78", {0x00, 0x00, 0x48, 0x42}, "T001", std::nullopt},  // listed type, wrong count
        {"ui32", {0x00, 0x00, 0x00, 0x00}, "#KEY", std::nullopt},
        {"ui32", {0x00, 0x01, 0x00, 0x00}, "#KEY", 65536.0},
        {"ui32", {0x00, 0x01, 0x00, 0x01}, "#KEY", std::nullopt},
        {"ui16", {0x00, 0x10}, "#KEY", std::nullopt},
        {"ui8 ", {16}, "FNum", 16.0},
        {"ui8 ", {17}, "FNum", std::nullopt},
        {"flt ", {0x00, 0x00, 0x00, 0x3F}, "F0Mx", std::nullopt},  // 0.5: below one rpm
        {"flt ", {0x00, 0x40, 0x9C, 0x45}, "F0Mx", 5000.0},
        {"ui16", {0x07, 0xD0}, "F0Ac", std::nullopt},
        {"flt ", {0x00, 0x48, 0x9C, 0x46}, "F0Ac", std::nullopt},  // 20004 rpm
        {"fp88", {0x32, 0x00}, "T001", std::nullopt},              // celsius needs flt or sp78
        {"flt ", {0x00, 0x00, 0x17, 0x43}, "T001", std::nullopt},  // 151 °C
        {"flt ", {0x00, 0x00, 0x96, 0xC3}, "V001", -300.0},
        {"flt ", {0x00, 0x00, 0xC0, 0x7F}, "V001", std::nullopt},  // NaN
        {"flt ", {0x00, 0x00, 0x80, 0x7F}, "P001", std::nullopt},  // infinity
        {"ui8 ", {7}, "ABCD", std::nullopt},                       // no unit
        {"ui16", {0x01, 0x00}, "I001", 256.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " for " + c.key);
        // Out-of-range values for the key are refused, such as 17 fans, 151 °C, 20004 rpm, a
        // maximum below one rpm, NaN or infinity.
        EXPECT_EQ(SensorHardware::number(c.bytes, c.type, c.key), c.value);
    }
}

TEST(SmcDecoding, ShortReplyFieldReadsAsZero) {
    const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5};
    // Offset 1 reads bytes 1 to 4, the lowest byte first, giving 0x05040302.
    EXPECT_EQ(SensorHardware::little32(bytes, 1), 0x05040302u);
    // Offset 2 would need a sixth byte, and offset -1 starts before the data; both read as 0.
    EXPECT_EQ(SensorHardware::little32(bytes, 2), 0u);
    EXPECT_EQ(SensorHardware::little32(bytes, -1), 0u);
}

class SmcRead : public ::testing::Test {
protected:
    // A k10temp chip with one temperature of 48250, so T001 is expected to read 48.25.
    void SetUp() override {
        SensorHardware::keyMetadata().clear();
        chip = fixture.chip(0, "k10temp");
        fixture.attribute(chip, "temp1_input", "48250");
        // The device is found from the fixture root; the connection it opens is wrapped so each
        // exchange is logged.
        device = SmcDevice::find(fixture.root());
        ASSERT_TRUE(device);
        connection = std::make_unique<WatchedConnection>(device->open(), log);
    }
    void TearDown() override { SensorHardware::keyMetadata().clear(); }

    SysfsFixture fixture;
    std::filesystem::path chip;
    std::optional<SmcDevice> device;
    std::shared_ptr<WatchedConnection::Log> log = std::make_shared<WatchedConnection::Log>();
    std::unique_ptr<WatchedConnection> connection;
};

TEST_F(SmcRead, KnownKeyCostsOneExchange) {
    // An uncached key costs key information (9) then a read (5).
    SensorHardware::KeyRecord first = SensorHardware::read(*connection, "T001");
    EXPECT_EQ(first.key, "T001");
    EXPECT_EQ(first.size, 4u);
    EXPECT_EQ(first.type, "flt ");
    EXPECT_EQ(first.infoResult, 0);
    EXPECT_EQ(first.readResult, 0);
    EXPECT_EQ(first.hex, "00004142");  // 48.25 as a little-endian single
    EXPECT_EQ(first.validatedNumber, 48.25);
    EXPECT_EQ(log->calls.size(), 2u);

    // Its size and type now come from the cache, so only one read is sent.
    SensorHardware::KeyRecord second = SensorHardware::read(*connection, "T001");
    EXPECT_EQ(second, first);
    ASSERT_EQ(log->calls.size(), 3u);
    EXPECT_EQ(log->calls[2].first, 5);
}

TEST_F(SmcRead, FailedValueReadForgetsTheKey) {
    SensorHardware::read(*connection, "T001");
    ASSERT_TRUE(SensorHardware::keyMetadata().find("T001"));
    // Removing the attribute makes the next value read fail.
    std::filesystem::remove(chip / "temp1_input");

    SensorHardware::KeyRecord failed = SensorHardware::read(*connection, "T001");
    EXPECT_EQ(failed.readResult, SmcResult::keyNotReadable);
    EXPECT_FALSE(failed.validatedNumber);
    EXPECT_FALSE(failed.hex);
    // A failed value read drops the key's cached information as well.
    EXPECT_FALSE(SensorHardware::keyMetadata().find("T001"));

    log->calls.clear();
    SensorHardware::read(*connection, "T001");
    // With the cache entry gone, the key starts over with key information.
    EXPECT_EQ(log->count(9, "T001"), 1u);  // starts again with key information
}

TEST_F(SmcRead, UnknownKeyStopsAtKeyInformation) {
    // The key information exchange itself succeeds with a full reply, yet its result says the key
    // is unknown, so no read follows.
    SensorHardware::KeyRecord record = SensorHardware::read(*connection, "T0zz");
    EXPECT_EQ(record.infoStatus, 0);
    EXPECT_EQ(record.infoLength, 80);
    EXPECT_EQ(record.infoResult, SmcResult::keyNotFound);
    EXPECT_FALSE(record.size);
    EXPECT_FALSE(record.readStatus);
    EXPECT_EQ(log->calls.size(), 1u);
}

// Sizes 0 and 40 lie outside 1 to 32: the size is kept, but no type is recorded, no read is sent
// and nothing is cached.
TEST(SmcReadScripted, SizeOutsideOneToThirtyTwoLeavesTypeUnsetAndNothingCached) {
    for (std::uint32_t size : {0u, 40u}) {
        SCOPED_TRACE(size);
        SensorHardware::keyMetadata().clear();
        ScriptedConnection connection;
        connection.reply[28] = static_cast<std::uint8_t>(size);
        // Bytes 32 to 35 hold the type as a little-endian field, so its characters are written
        // last to first.
        connection.reply[32] = ' ';  // "flt ", first character most significant
        connection.reply[33] = 't';
        connection.reply[34] = 'l';
        connection.reply[35] = 'f';
        SensorHardware::KeyRecord record = SensorHardware::read(connection, "T001");
        EXPECT_EQ(record.size, size);
        EXPECT_FALSE(record.type);
        EXPECT_FALSE(record.readStatus);
        EXPECT_EQ(connection.requests.size(), 1u);
        EXPECT_FALSE(SensorHardware::keyMetadata().find("T001"));
    }
}

}  // namespace
}  // namespace TessivaneSensors
