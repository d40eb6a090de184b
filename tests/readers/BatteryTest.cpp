// The built-in battery's capacity and the accessory battery reader, over fixture power_supply trees.

#include <gtest/gtest.h>

#include <algorithm>

#include "TessivaneSensors/platform/hardware/PowerSupply.h"
#include "TessivaneSensors/readers/AccessoryBatteryHardware.h"
#include "TessivaneSensors/readers/SensorHardware.h"
#include "support/SensorFixtures.h"

namespace TessivaneSensors {
namespace {

using Transport = AccessoryBatteryReading::Transport;

/// A sysfs tree with power supplies and the HID devices they belong to.
class PowerFixture {
public:
    const std::filesystem::path& root() const { return dir_.path(); }

    std::filesystem::path supply(const std::string& name, std::map<std::string, std::string> attributes,
                                 std::optional<std::string> hidBus = std::nullopt) {
        std::filesystem::path folder = root() / "class/power_supply" / name;
        std::filesystem::create_directories(folder);
        for (const auto& [attribute, value] : attributes) Testing::writeFile(folder / attribute, value + "\n");
        if (hidBus) {
            std::filesystem::path device = root() / "devices/hid" / (*hidBus + ":046D:B023." + std::to_string(++devices_));
            Testing::writeFile(device / "uevent", "DRIVER=hid-generic\nHID_ID=" + *hidBus + ":0000046D:0000B023\n");
            std::filesystem::create_directory_symlink(device, folder / "device");
        }
        return folder;
    }
    /// An accessory battery reported by its own driver (a power source).
    void accessory(const std::string& name, const std::string& model, std::map<std::string, std::string> extra = {},
                   const std::string& bus = "0005") {
        extra.emplace("scope", "Device");
        extra.emplace("type", "Battery");
        extra.emplace("model_name", model);
        supply(name, extra, bus);
    }

private:
    Testing::TempDir dir_;
    int devices_ = 0;
};

const AccessoryBatteryReading* named(const AccessoryBatterySnapshot& snapshot, std::string_view name) {
    for (const AccessoryBatteryReading& reading : snapshot.readings)
        if (reading.name == name) return &reading;
    return nullptr;
}

// MARK: - Built-in battery

TEST(BatteryCapacityMachine, ChargeFiguresEnergyFiguresAndAbsence) {
    {
        PowerFixture sys;
        EXPECT_FALSE(SensorHardware::batteryCapacity(sys.root()));  // no supplies at all
        sys.supply("AC", {{"type", "Mains"}, {"online", "1"}});
        sys.supply("BAT0", {{"type", "Battery"}, {"present", "1"}, {"charge_full_design", "5000400"},
                            {"charge_full", "4499500"}});
        EXPECT_EQ(SensorHardware::batteryCapacity(sys.root()), (BatteryCapacity{5000, 4500}));
    }
    {
        PowerFixture sys;
        sys.supply("BAT1", {{"type", "Battery"}, {"energy_full_design", "57000000"}, {"energy_full", "50000000"},
                            {"voltage_min_design", "11400000"}});
        EXPECT_EQ(SensorHardware::batteryCapacity(sys.root()), (BatteryCapacity{5000, 4386}));
    }
    {
        PowerFixture sys;
        sys.supply("BAT0", {{"type", "Battery"}, {"present", "0"}, {"charge_full_design", "5000000"},
                            {"charge_full", "4500000"}});
        sys.accessory("hidpp_battery_0", "Mouse", {{"charge_full_design", "5000000"}, {"charge_full", "4500000"}});
        EXPECT_FALSE(SensorHardware::batteryCapacity(sys.root()));
    }
}

TEST(BatteryCapacityMachine, EnergyFiguresUseTheMinimumDesignElseThePresentElseTheMaximumVoltage) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> voltages;
        std::optional<BatteryCapacity> capacity;
    };
    const Case cases[] = {
        {"all three", {{"voltage_min_design", "11400000"}, {"voltage_now", "12000000"}, {"voltage_max_design", "13050000"}},
         BatteryCapacity{5000, 4386}},
        {"no minimum", {{"voltage_now", "12000000"}, {"voltage_max_design", "13050000"}}, BatteryCapacity{4750, 4167}},
        {"present only", {{"voltage_now", "12000000"}}, BatteryCapacity{4750, 4167}},
        {"minimum of no use", {{"voltage_min_design", "0"}, {"voltage_now", "1000000"}, {"voltage_max_design", "13050000"}},
         BatteryCapacity{4368, 3831}},
        {"no voltage at all", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PowerFixture sys;
        std::map<std::string, std::string> attributes = c.voltages;
        attributes.insert({{"type", "Battery"}, {"energy_full_design", "57000000"}, {"energy_full", "50000000"}});
        sys.supply("BAT0", attributes);
        EXPECT_EQ(SensorHardware::batteryCapacity(sys.root()), c.capacity);
    }
}

TEST(BatteryCapacityConversion, ExactForEveryFigureAndRefusedBeyondSixtyFourBits) {
    auto text = [](const std::optional<PowerProperty>& p) { return p ? p->text : std::string("absent"); };
    const std::string largest = "9223372036854775807";
    EXPECT_EQ(text(PowerSupply::milliampHoursFromCharge("4499500")), "4500");  // half rounds up
    EXPECT_EQ(text(PowerSupply::milliampHoursFromCharge(largest)), "9223372036854776");
    EXPECT_EQ(text(PowerSupply::milliampHoursFromCharge("-5")), "-5");  // raw text, decided by the caller
    EXPECT_EQ(text(PowerSupply::milliampHoursFromEnergy("57000000", "12000000")), "4750");
    EXPECT_EQ(text(PowerSupply::milliampHoursFromEnergy("5700", "11400000")), "1");  // 0.5 rounds up
    EXPECT_EQ(text(PowerSupply::milliampHoursFromEnergy(largest, "1000001")), "9223362813491962");
    EXPECT_EQ(text(PowerSupply::milliampHoursFromEnergy(largest, largest)), "1000");
    EXPECT_EQ(text(PowerSupply::milliampHoursFromEnergy(largest, "1")), "absent");  // beyond 64 bits
    EXPECT_EQ(text(PowerSupply::milliampHoursFromEnergy("5000", "0")), "absent");
    EXPECT_EQ(text(PowerSupply::milliampHoursFromEnergy("99999999999999999999", "12000000")), "99999999999999999999");
}

TEST(BatteryCapacityMachine, SnapshotCarriesTheBattery) {
    PowerFixture sys;
    sys.supply("BAT0", {{"type", "Battery"}, {"charge_full_design", "6000000"}, {"charge_full", "5500000"}});
    Testing::TempDir proc;
    Testing::writeFile(proc.path() / "cpuinfo", "model name : Battery Test CPU\n");
    SensorHardware::Environment environment;
    environment.sysRoot = sys.root();
    environment.procRoot = proc.path();
    environment.uptime = [] { return 10.0; };
    SensorHardware sensors(std::move(environment), nullptr);
    std::optional<SensorSnapshot> snapshot = sensors.snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->batteryCapacity, (BatteryCapacity{6000, 5500}));
}

TEST(BatteryCapacityRule, DecidesFromInstalledFlagAndWholeNumbers) {
    auto number = [](const char* text) { return PowerProperty::number(text); };
    auto battery = [&](PowerProperties top, std::optional<PowerProperties> data = std::nullopt) {
        top.emplace("BatteryInstalled", PowerProperty::boolean(true));
        return BatteryService{top, data};
    };
    const BatteryService good = battery({}, PowerProperties{{"DesignCapacity", number("5000")},
                                                            {"NominalChargeCapacity", number("4000")}});
    BatteryService removed = good;
    removed.properties["BatteryInstalled"] = PowerProperty::boolean(false);
    BatteryService unknownFlag = good;
    unknownFlag.properties["BatteryInstalled"] = PowerProperty::string("yes");

    struct Case {
        const char* what;
        std::optional<std::vector<BatteryService>> services;
        std::optional<BatteryCapacity> capacity;
    };
    const std::vector<Case> cases = {
        {"listing failed", std::nullopt, std::nullopt},
        {"no battery", std::vector<BatteryService>{}, std::nullopt},
        {"one battery", std::vector<BatteryService>{good}, BatteryCapacity{5000, 4000}},
        {"removed one skipped", std::vector<BatteryService>{removed, good}, BatteryCapacity{5000, 4000}},
        {"only removed", std::vector<BatteryService>{removed}, std::nullopt},
        {"two installed", std::vector<BatteryService>{good, good}, std::nullopt},
        {"flag not Boolean", std::vector<BatteryService>{unknownFlag, good}, std::nullopt},
        {"seventeen services", std::vector<BatteryService>(16, removed), std::nullopt},
        {"design falls back to the top level",
         std::vector<BatteryService>{battery({{"DesignCapacity", number("4800")}},
                                             PowerProperties{{"NominalChargeCapacity", number("4000")}})},
         BatteryCapacity{4800, 4000}},
        {"Boolean design", std::vector<BatteryService>{battery({{"DesignCapacity", PowerProperty::boolean(true)},
                                                                {"NominalChargeCapacity", number("4000")}})},
         std::nullopt},
        {"fraction", std::vector<BatteryService>{battery({{"DesignCapacity", number("4500.5")},
                                                          {"NominalChargeCapacity", number("4000")}})},
         std::nullopt},
        {"negative", std::vector<BatteryService>{battery({{"DesignCapacity", number("-1")},
                                                          {"NominalChargeCapacity", number("4000")}})},
         std::nullopt},
        {"invalid capacity", std::vector<BatteryService>{battery({{"DesignCapacity", number("500")},
                                                                  {"NominalChargeCapacity", number("400")}})},
         std::nullopt},
    };
    std::vector<Case> all = cases;
    all[7].services->push_back(good);  // the 17th service is never looked at
    for (const Case& c : all) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SensorHardware::batteryCapacity(c.services), c.capacity);
    }
}

// MARK: - Accessory batteries

TEST(AccessoryBatteries, PercentFromCapacitiesRoundsHalfAwayFromZero) {
    PowerFixture sys;
    struct Case {
        const char* current;
        const char* maximum;
        std::optional<std::int64_t> percent;
    };
    const Case cases[] = {{"7", "9", 78}, {"1", "8", 13}, {"0", "9", 0}, {"0", "0", std::nullopt},
                          {"6", "5", std::nullopt}, {"5.5", "9", std::nullopt}, {"-1", "9", std::nullopt}};
    int i = 0;
    for (const Case& c : cases) {
        sys.accessory("dev" + std::to_string(i), "Device " + std::to_string(i),
                      {{"charge_now", c.current}, {"charge_full", c.maximum}});
        ++i;
    }
    sys.accessory("level", "Level", {{"capacity", "64"}});
    std::optional<AccessoryBatterySnapshot> snapshot = AccessoryBatteryHardware::snapshot(sys.root());
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->readings.size(), 8u);
    i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.current) + "/" + c.maximum);
        const AccessoryBatteryReading* reading = named(*snapshot, "Device " + std::to_string(i++));
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->percent, c.percent);
        EXPECT_EQ(reading->transport, Transport::bluetooth);
        EXPECT_EQ(reading->sourceID, "power:" + std::to_string(reading->registryID));
    }
    EXPECT_EQ(named(*snapshot, "Level")->percent, 64);
    EXPECT_FALSE(snapshot->incomplete);
    EXPECT_TRUE(std::is_sorted(snapshot->readings.begin(), snapshot->readings.end(),
                               [](const auto& a, const auto& b) { return a.registryID < b.registryID; }));
}

TEST(AccessoryBatteries, TransportsAndPresence) {
    PowerFixture sys;
    sys.accessory("usb", "Wired Pad", {{"capacity", "50"}}, "0003");
    sys.accessory("i2c", "Touch Panel", {{"capacity", "50"}}, "0018");  // neither Bluetooth nor USB
    sys.accessory("gone", "Gone Pen", {{"capacity", "50"}, {"present", "0"}});
    sys.supply("nobus", {{"scope", "Device"}, {"type", "Battery"}, {"model_name", "Loose"}, {"capacity", "5"}});
    std::optional<AccessoryBatterySnapshot> snapshot = AccessoryBatteryHardware::snapshot(sys.root());
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->readings.size(), 1u);
    EXPECT_EQ(snapshot->readings[0].name, "Wired Pad");
    EXPECT_EQ(snapshot->readings[0].transport, Transport::usb);
}

TEST(AccessoryBatteries, HidBatteryIsListedOnceWhenItMatchesAPowerSource) {
    PowerFixture sys;
    sys.accessory("hidpp_battery_0", "Keys", {{"capacity", "80"}});
    sys.accessory("hid-aa:bb-battery", "Keys", {{"capacity", "81"}});             // same name and transport
    sys.accessory("hid-cc:dd-battery", "Keys", {{"capacity", "82"}}, "0003");     // same name, over USB
    sys.accessory("hid-ee:ff-battery", "Mouse", {{"capacity", "101"}});           // out of range: no percent
    sys.supply("hid-00:11-battery", {{"scope", "Device"}, {"capacity", "5"}}, "0005");  // no product
    std::optional<AccessoryBatterySnapshot> snapshot = AccessoryBatteryHardware::snapshot(sys.root());
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->readings.size(), 3u);
    EXPECT_TRUE(snapshot->incomplete);  // the service without a product
    std::vector<std::string> seen;
    for (const auto& reading : snapshot->readings)
        seen.push_back(reading.name + "/" + std::string(rawValue(reading.transport)) + "/" +
                       (reading.percent ? std::to_string(*reading.percent) : "-") + (reading.sourceID ? "/power" : ""));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"Keys/Bluetooth/80/power", "Keys/USB/82", "Mouse/Bluetooth/-"}));
}

TEST(AccessoryBatteries, PowerSourceLimits) {
    {
        PowerFixture sys;
        for (int i = 0; i < 129; ++i) sys.accessory("a" + std::to_string(i), "Acc " + std::to_string(i), {}, "0005");
        std::optional<AccessoryBatterySnapshot> snapshot = AccessoryBatteryHardware::snapshot(sys.root());
        ASSERT_TRUE(snapshot);
        EXPECT_TRUE(snapshot->readings.empty());
        EXPECT_FALSE(snapshot->incomplete);
    }
    {
        PowerFixture sys;
        for (int i = 0; i < 33; ++i) sys.accessory("a" + std::to_string(i), "Acc " + std::to_string(i), {}, "0005");
        sys.accessory("hid-xx-battery", "Extra", {{"capacity", "10"}});
        std::optional<AccessoryBatterySnapshot> snapshot = AccessoryBatteryHardware::snapshot(sys.root());
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->readings.size(), 32u);
        EXPECT_TRUE(snapshot->incomplete);
        EXPECT_FALSE(named(*snapshot, "Extra"));
    }
}

/// Descriptions and services given directly, for what sysfs cannot express.
struct Road {
    std::optional<std::vector<PowerProperties>> sources = std::vector<PowerProperties>{};
    std::optional<HidServiceWalk> services = HidServiceWalk{};

    std::optional<AccessoryBatterySnapshot> snapshot() const {
        AccessoryBatteryHardware::Sources s{[this] { return sources; }, [this] { return services; }, [] { return 50.0; }};
        return AccessoryBatteryHardware::snapshot(s);
    }
};

PowerProperties source(std::uint64_t id, const char* name, const char* transport) {
    return {{"Is Present", PowerProperty::boolean(true)},
            {"Name", PowerProperty::string(name)},
            {"Power Source ID", PowerProperty::number(std::to_string(id))},
            {"Transport Type", PowerProperty::string(transport)}};
}

HidBatteryService hid(std::uint64_t id, const char* product, const char* transport, PowerProperty percent) {
    return {id, {{"Product", PowerProperty::string(product)},
                 {"Transport", PowerProperty::string(transport)},
                 {"BatteryPercent", percent}}};
}

TEST(AccessoryBatteryRoads, NamesTransportsAndDuplicateSources) {
    Road road;
    PowerProperties buds = source(5, "Buds", "Bluetooth LE");
    buds.emplace("Part Name", PowerProperty::string("Case"));
    PowerProperties blank = source(6, "Pen", "USB");
    blank.emplace("Part Name", PowerProperty::string(""));
    PowerProperties booleanCapacity = source(8, "Flag", "USB");
    booleanCapacity.emplace("Current Capacity", PowerProperty::boolean(true));
    booleanCapacity.emplace("Max Capacity", PowerProperty::number("100"));
    road.sources = {buds, blank, source(5, "Again", "USB"), source(7, "Zero", "Serial"), booleanCapacity};
    road.services = HidServiceWalk{{hid(9, "Buds", "BluetoothLowEnergy", PowerProperty::boolean(true)),
                                    hid(10, "Dongle", "Bluetooth LE", PowerProperty::number("5"))}};
    std::optional<AccessoryBatterySnapshot> snapshot = road.snapshot();
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->readings.size(), 4u);
    EXPECT_EQ(snapshot->readings[0].name, "Buds \u00B7 Case");
    EXPECT_EQ(snapshot->readings[0].transport, Transport::bluetoothLowEnergy);
    EXPECT_EQ(snapshot->readings[1].name, "Pen \u00B7 ");
    EXPECT_EQ(snapshot->readings[2].name, "Flag");
    EXPECT_FALSE(snapshot->readings[2].percent);
    EXPECT_EQ(snapshot->readings[3].name, "Buds");  // the product differs from "Buds · Case"
    EXPECT_FALSE(snapshot->readings[3].percent);    // a Boolean percent
    EXPECT_FALSE(snapshot->incomplete);
}

TEST(AccessoryBatteryRoads, HidFailuresGiveNoSnapshotOrAnIncompleteOne) {
    Road road;
    road.services.reset();
    EXPECT_FALSE(road.snapshot());  // matching failed and nothing was found
    road.sources = {source(5, "Buds", "Bluetooth")};
    ASSERT_TRUE(road.snapshot());
    EXPECT_TRUE(road.snapshot()->incomplete);

    road.services = HidServiceWalk{{hid(5, "Mouse", "USB", PowerProperty::number("40"))}};
    EXPECT_FALSE(road.snapshot());  // its identifier is a power source's
    road.services = HidServiceWalk{{hid(0, "Mouse", "USB", PowerProperty::number("40"))}};
    EXPECT_FALSE(road.snapshot());

    road.services = HidServiceWalk{{hid(11, "Mouse", "USB", PowerProperty::number("40"))}, false};
    ASSERT_TRUE(road.snapshot());
    EXPECT_EQ(road.snapshot()->readings.size(), 2u);
    EXPECT_TRUE(road.snapshot()->incomplete);
    road.sources = std::vector<PowerProperties>{};
    road.services->services.clear();
    EXPECT_FALSE(road.snapshot());  // the registry moved and nothing was found

    std::vector<HidBatteryService> many;
    for (std::uint64_t id = 1; id <= 129; ++id) many.push_back(hid(id, "Pad", "USB", PowerProperty::number("1")));
    road.services = HidServiceWalk{many};
    ASSERT_TRUE(road.snapshot());
    EXPECT_EQ(road.snapshot()->readings.size(), 32u);
    EXPECT_TRUE(road.snapshot()->incomplete);
}

TEST(AccessoryBatteryMachine, ThisMachineGivesAValidSnapshot) {
    std::optional<AccessoryBatterySnapshot> snapshot = AccessoryBatteryHardware::snapshot();
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(AccessoryBatterySnapshot::decode(snapshot->encode(), snapshot->uptime));
}

}  // namespace
}  // namespace TessivaneSensors
