// The SMC stand-in: key list from hardware monitors, value scaling, and refusal of everything
// but the three read commands.

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/hardware/SmcDevice.h"
#include "TessivaneSensors/platform/hardware/SmcKeyTable.h"
#include "support/SensorFixtures.h"

namespace TessivaneSensors {
namespace {

using Testing::SysfsFixture;

// Builds an 80-byte request and sends it with selector 2. The key's four characters go in reverse
// order into bytes 3 down to 0, so "T001" puts 'T' at byte 3 and '1' at byte 0; a shorter or empty
// key leaves the rest zero. Only the low byte of `size` is stored, at byte 28. The command goes at
// byte 42, and `index` goes at bytes 44 and 45, low byte first. The reply is prefilled with 0xAA
// so that bytes the device never writes stay visible. It is returned whatever the call's status,
// and that status goes to `status` only when one is given.
std::vector<std::uint8_t> call(SmcConnection& connection, std::string_view key, std::uint8_t command,
                               std::uint32_t size = 0, std::uint32_t index = 0, std::int32_t* status = nullptr) {
    std::vector<std::uint8_t> request(80, 0), reply(80, 0xAA);
    for (std::size_t i = 0; i < key.size() && i < 4; ++i) request[3 - i] = static_cast<std::uint8_t>(key[i]);
    request[28] = static_cast<std::uint8_t>(size);
    request[42] = command;
    request[44] = static_cast<std::uint8_t>(index);
    request[45] = static_cast<std::uint8_t>(index >> 8);
    std::size_t length = reply.size();
    std::int32_t result = connection.callStructMethod(2, request.data(), request.size(), reply.data(), &length);
    if (status) *status = result;
    return reply;
}

// Temperature, voltage and current are divided by 1000, so "45250\n" gives 45.25. Power is divided
// by a million, so 12500000 gives 12.5. Fan speed passes unchanged. A trailing newline is
// accepted, but any decimal point, hex, exponent, trailing text or out-of-range number gives no
// value.
TEST(HwmonValue, ScalesEachQuantityToSmcUnits) {
    EXPECT_EQ(HwmonValue::scale(HwmonQuantity::temperature, "45250\n"), 45.25);
    EXPECT_EQ(HwmonValue::scale(HwmonQuantity::temperature, "-7000"), -7.0);
    EXPECT_EQ(HwmonValue::scale(HwmonQuantity::voltage, "1800"), 1.8);
    EXPECT_EQ(HwmonValue::scale(HwmonQuantity::current, "250"), 0.25);
    EXPECT_EQ(HwmonValue::scale(HwmonQuantity::power, "12500000"), 12.5);
    EXPECT_EQ(HwmonValue::scale(HwmonQuantity::fanSpeed, "1450"), 1450.0);
    for (const char* bad : {"", "12.5", "0x10", "1e3", "45000 C", "99999999999999999999"})
        EXPECT_FALSE(HwmonValue::scale(HwmonQuantity::temperature, bad)) << bad;
    // 50.0f has the bit pattern 0x42480000, and it comes out low byte first.
    EXPECT_EQ(HwmonValue::encodeFloat(50.0f), (std::array<std::uint8_t, 4>{0x00, 0x00, 0x48, 0x42}));
    // The first number becomes one base-62 digit (0-9, A-Z, a-z) and the second becomes two. So 11
    // gives 'B', 63 = 1·62+1 gives "11", and 3843 = 61·62+61 gives "zz". A first number of 62, or
    // a second of 3844 = 62², cannot be written and gives no name.
    EXPECT_EQ(HwmonValue::keyName('T', 0, 1), "T001");
    EXPECT_EQ(HwmonValue::keyName('V', 11, 63), "VB11");
    EXPECT_EQ(HwmonValue::keyName('P', 61, 3843), "Pzzz");
    EXPECT_FALSE(HwmonValue::keyName('T', 62, 0));
    EXPECT_FALSE(HwmonValue::keyName('T', 0, 3844));
}

// The only chip is hwmon2, yet its keys read T001 and P001, so the chip's digit comes from its
// place among the chips found and not from its hwmon number. temp1_max yields no key. fan1_input
// and fan1_max give F0Ac and F0Mx, and there is a fan count, FNum.
TEST(SmcDeviceStandIn, ListsKeysSortedWithCountersAndAnswersReads) {
    SysfsFixture sys;
    std::filesystem::path chip = sys.chip(2, "coretemp");
    sys.attribute(chip, "temp1_input", "40000");
    sys.attribute(chip, "temp1_max", "100000");  // limits are not sensors
    sys.attribute(chip, "power1_average", "3000000");
    sys.attribute(chip, "fan1_input", "900");
    sys.attribute(chip, "fan1_max", "3000");
    std::optional<SmcDevice> device = SmcDevice::find(sys.root());
    ASSERT_TRUE(device);
    std::unique_ptr<SmcConnection> connection = device->open();

    std::vector<std::string> keys;
    for (std::uint32_t index = 0;; ++index) {
        std::vector<std::uint8_t> reply = call(*connection, "", SmcCommand::keyAtIndex, 0, index);
        // Byte 40 carries the device's result. The first index past the list must answer
        // keyIndexRange, which ends the loop.
        if (reply[40] != 0) {
            EXPECT_EQ(reply[40], SmcResult::keyIndexRange);
            break;
        }
        // The key comes back in the same reversed byte order that `call` writes it.
        keys.push_back({static_cast<char>(reply[3]), static_cast<char>(reply[2]), static_cast<char>(reply[1]),
                        static_cast<char>(reply[0])});
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"#KEY", "F0Ac", "F0Mx", "FNum", "P001", "T001"}));

    std::vector<std::uint8_t> count = call(*connection, "#KEY", SmcCommand::readValue, 4);
    // The value sits at bytes 48 to 51, high byte first. The count, 6, includes #KEY itself.
    EXPECT_EQ(std::vector<std::uint8_t>(count.begin() + 48, count.begin() + 52), (std::vector<std::uint8_t>{0, 0, 0, 6}));
    std::vector<std::uint8_t> info = call(*connection, "FNum", SmcCommand::keyInformation);
    EXPECT_EQ(info[28], 1);
    // The type's four characters are stored reversed, like a key.
    EXPECT_EQ(std::string(info.begin() + 32, info.begin() + 36), " 8iu");  // "ui8 ", little-endian
    // T001 holds a 4-byte float, so asking for 2 bytes is refused rather than cut short.
    EXPECT_EQ(call(*connection, "T001", SmcCommand::readValue, 2)[40], SmcResult::keySizeMismatch);
}

TEST(SmcDeviceStandIn, OlderDriversKeepNameAndAttributesInTheDeviceFolder) {
    SysfsFixture sys;
    sys.attribute(sys.chip(0, "coretemp"), "temp1_input", "40000");
    // An older driver (the ACPI power meter, say): hwmon1 has no name of its own.
    const std::filesystem::path device = sys.root() / "class/hwmon/hwmon1/device";
    // This is taken before hwmon1 has a name, while hwmon0 is the only chip counted.
    const std::uint64_t before = SmcKeyTable::chipIdentity(sys.root());
    sys.attribute(device, "name", "power_meter");
    sys.attribute(device, "power1_average", "12500000");
    sys.attribute(device, "temp2_input", "51000");
    sys.attribute(device, "modalias", "acpi:ACPI000D:");  // not a sensor
    SmcKeyTable table = SmcKeyTable::scan(sys.root());
    ASSERT_TRUE(table.find("T001"));
    // hwmon1 is the second chip, so its keys take chip digit 1. power1 gives P101 and temp2 gives
    // T102, while modalias gives nothing.
    ASSERT_TRUE(table.find("P101"));
    ASSERT_TRUE(table.find("T102"));
    const std::array<std::uint8_t, 4> bytes = HwmonValue::encodeFloat(51.0f);
    EXPECT_EQ(SmcKeyTable::value(*table.find("T102")), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_NE(SmcKeyTable::chipIdentity(sys.root()), before);  // its name counts in the chip set
}

TEST(SmcDeviceStandIn, RefusesWritesUnknownCommandsAndMisshapenCalls) {
    SysfsFixture sys;
    sys.attribute(sys.chip(0, "nct"), "fan1_input", "900");
    std::unique_ptr<SmcConnection> connection = SmcDevice::find(sys.root())->open();

    std::int32_t status = -1;
    // The refusal comes in the reply's byte 40 while the call itself reports success.
    EXPECT_EQ(call(*connection, "F0Ac", SmcCommand::writeValue, 4, 0, &status)[40], SmcResult::keyNotWritable);
    EXPECT_EQ(status, SmcReturn::success);
    // An unknown key answers keyNotFound even for a write, so the lookup comes before the write
    // check.
    EXPECT_EQ(call(*connection, "ZZZZ", SmcCommand::writeValue, 4)[40], SmcResult::keyNotFound);
    for (std::uint8_t command : {0, 1, 7, 16, 255})
        EXPECT_EQ(call(*connection, "F0Ac", command, 4)[40], SmcResult::badCommand) << int(command);
    EXPECT_EQ(call(*connection, "T999", SmcCommand::readValue, 4)[40], SmcResult::keyNotFound);

    std::uint8_t request[80] = {}, reply[80] = {};
    std::size_t length = 80;
    // The wrong selector, a request one byte short, and a reply buffer of only 40 bytes each fail
    // the call itself rather than the reply.
    EXPECT_EQ(connection->callStructMethod(3, request, 80, reply, &length), SmcReturn::unsupported);
    EXPECT_EQ(connection->callStructMethod(2, request, 79, reply, &length), SmcReturn::badArgument);
    length = 40;
    EXPECT_EQ(connection->callStructMethod(2, request, 80, reply, &length), SmcReturn::badArgument);
}

// The identifier is nonzero even with no chips. It changes when a chip appears but not when a chip
// gains a reading. A root that does not exist finds no device.
TEST(SmcDeviceStandIn, RegistryIdentifierFollowsTheChipSet) {
    SysfsFixture sys;
    const std::uint64_t empty = SmcDevice::find(sys.root())->registryEntryID();
    EXPECT_NE(empty, 0u);
    sys.chip(0, "acpitz");
    const std::uint64_t one = SmcDevice::find(sys.root())->registryEntryID();
    EXPECT_NE(one, empty);
    sys.attribute(sys.root() / "class/hwmon/hwmon0", "temp1_input", "1000");  // a reading is no new chip
    EXPECT_EQ(SmcDevice::find(sys.root())->registryEntryID(), one);
    EXPECT_FALSE(SmcDevice::find(sys.root() / "missing"));
}

TEST(SmcKeyTableKept, WhileTheClassLinksStayTheSameAndScannedAgainWhenAChipComesGoesOrMoves) {
    SysfsFixture sys;
    const std::filesystem::path cpu = sys.linkedChip(0, "coretemp", "platform/coretemp.0");
    sys.attribute(cpu, "temp1_input", "40000");
    // `current` returns a table together with the chip-set identity it was built for.
    const SmcKeyTable::Current first = SmcKeyTable::current(sys.root());
    ASSERT_TRUE(first.table);
    EXPECT_TRUE(first.table->find("T001"));
    EXPECT_EQ(first.identity, SmcKeyTable::chipIdentity(sys.root()));
    const SmcKeyTable::Current again = SmcKeyTable::current(sys.root());
    // The pointers are equal, so with unchanged links the earlier table object is handed back.
    EXPECT_EQ(again.table, first.table);  // the kept table itself, not a new scan
    EXPECT_EQ(again.identity, first.identity);

    const std::filesystem::path disk = sys.linkedChip(1, "nvme", "pci0000:00/nvme0");
    sys.attribute(disk, "temp1_input", "35000");
    const SmcKeyTable::Current grown = SmcKeyTable::current(sys.root());
    ASSERT_TRUE(grown.table);
    EXPECT_NE(grown.table, first.table);
    EXPECT_TRUE(grown.table->find("T101"));
    EXPECT_NE(grown.identity, first.identity);

    // The same entry name now leads to another device: a chip replaced is a new chip set.
    std::filesystem::remove(sys.root() / "class/hwmon/hwmon1");
    sys.linkedChip(1, "nvme", "pci0000:00/nvme1");
    const SmcKeyTable::Current moved = SmcKeyTable::current(sys.root());
    EXPECT_NE(moved.table, grown.table);
    EXPECT_NE(moved.identity, grown.identity);
    // A new table is built even though the entry name is reused, and the replacement chip has no
    // temp1_input yet.
    EXPECT_FALSE(moved.table->find("T101"));  // the new device has no reading yet

    std::filesystem::remove(sys.root() / "class/hwmon/hwmon1");
    // With hwmon1 gone, the identity matches the first chip set again, so it depends only on the
    // chips present now.
    EXPECT_EQ(SmcKeyTable::current(sys.root()).identity, first.identity);

    // Folders that are no links can change unseen: such a tree is scanned at every call.
    SysfsFixture plain;
    sys.attribute(plain.chip(0, "acpitz"), "temp1_input", "30000");
    const SmcKeyTable::Current once = SmcKeyTable::current(plain.root());
    sys.attribute(plain.root() / "class/hwmon/hwmon0", "temp2_input", "31000");
    const SmcKeyTable::Current twice = SmcKeyTable::current(plain.root());
    // For plain folders each call builds a fresh table, and that is how temp2 shows up as T002
    // without any link changing.
    EXPECT_NE(once.table, twice.table);
    EXPECT_TRUE(twice.table->find("T002"));
}

}  // namespace
}  // namespace TessivaneSensors
