// Sensor snapshot assembly over fixture hwmon trees: fans, CPU readings, key discovery across
// snapshots, resets, bounds and the battery capacity.

#include <gtest/gtest.h>

#include <algorithm>

#include "TessivaneSensors/platform/hardware/CpuBrand.h"
#include "TessivaneSensors/platform/hardware/PerformanceStates.h"
#include "TessivaneSensors/readers/SensorHardware.h"
#include "TessivaneSensors/readers/SensorPerformanceHardware.h"
#include "support/SensorFixtures.h"

namespace TessivaneSensors {
namespace {

using Testing::SysfsFixture;
using Testing::WatchedConnection;
using Unit = SensorReading::Unit;

class SensorSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // keyMetadata() is reached through the class, not an instance, so cached key information
        // would carry over between tests; clearing it both here and in TearDown lets each test
        // start discovery from nothing.
        SensorHardware::keyMetadata().clear();
        Testing::writeFile(proc.path() / "cpuinfo", "processor\t: 0\nmodel name\t: Test CPU 9000\n\n");
        // Each core starts at 10 user, 10 system and 80 idle ticks; the CPU reading is the change
        // in active ticks over the change in all ticks between two samples, so a single sample
        // gives no value.
        Testing::writeFile(proc.path() / "stat",
                           "cpu  20 0 20 160 0 0 0 0 0 0\ncpu0 10 0 10 80 0 0 0 0 0 0\n"
                           "cpu1 10 0 10 80 0 0 0 0 0 0\nintr 1\n");
        // Each attribute becomes one sensor key: temp1 gives T001, temp2 T002, in0 V000, curr1
        // I001, power1 P001, fan1 F0Ac and fan2 F1Ac, and the tests below expect 45000 to read as
        // 45.0, -5500 as -5.5, 2500 as 2.5 and 15000000 as 15.0.
        chip = sys.chip(0, "nct6775");
        sys.attribute(chip, "temp1_input", "45000");
        sys.attribute(chip, "temp2_input", "-5500");
        sys.attribute(chip, "in0_input", "1200");
        sys.attribute(chip, "curr1_input", "2500");
        sys.attribute(chip, "power1_input", "15000000");
        sys.attribute(chip, "fan1_input", "1200");
        // Gives the first fan its maximum, F0Mx, while fan2 has none, so F1Mx stays unknown.
        sys.attribute(chip, "fan1_max", "5000");
        sys.attribute(chip, "fan2_input", "800");
    }
    void TearDown() override { SensorHardware::keyMetadata().clear(); }

    // Builds a reader over the fixture roots; every connection it opens is wrapped so that each
    // exchange is recorded in the shared log, and withPerformance false leaves out the
    // cpu.performance reading.
    SensorHardware hardware(bool withPerformance = true) {
        SensorHardware::Environment environment;
        environment.sysRoot = sys.root();
        environment.procRoot = proc.path();
        // Each uptime read adds step to the clock; with step at 0 time never advances, so no
        // discovery pass runs out of its time budget.
        environment.uptime = [this] { return clock += step; };
        environment.connectionFilter = [this](std::unique_ptr<SmcConnection> inner) -> std::unique_ptr<SmcConnection> {
            return std::make_unique<WatchedConnection>(std::move(inner), log);
        };
        std::unique_ptr<SensorPerformanceHardware> performance;
        if (withPerformance)
            performance = std::make_unique<SensorPerformanceHardware>(
                PerformanceStates::subscribe(sys.root(), proc.path()), [this] { return clock; });
        return SensorHardware(std::move(environment), std::move(performance));
    }

    static std::vector<std::string> keys(const SensorSnapshot& snapshot) {
        std::vector<std::string> out;
        for (const SensorReading& reading : snapshot.readings) out.push_back(reading.key);
        return out;
    }
    // Returns a pointer into the snapshot's readings, or null when no reading has that key.
    static const SensorReading* find(const SensorSnapshot& snapshot, std::string_view key) {
        for (const SensorReading& reading : snapshot.readings)
            if (reading.key == key) return &reading;
        return nullptr;
    }

    SysfsFixture sys;
    Testing::TempDir proc;
    std::filesystem::path chip;
    double clock = 1000.0;
    double step = 0.0;
    // Held by shared pointer because each wrapped connection keeps it too; tests read its calls
    // and set its fail hook while the reader runs.
    std::shared_ptr<WatchedConnection::Log> log = std::make_shared<WatchedConnection::Log>();
};

// Sensor keys come only from discovery, which starts on the second snapshot; the first has no
// enumeration (command 8) and no earlier CPU sample.
TEST_F(SensorSnapshotTest, FirstSnapshotCarriesFansAndCpuButNoSensorKeys) {
    SensorHardware sensors = hardware();
    std::optional<SensorSnapshot> first = sensors.snapshot();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->version, 2);
    EXPECT_NE(first->registryID, 0u);
    EXPECT_EQ(first->model, "Test CPU 9000");
    EXPECT_FALSE(first->batteryCapacity);
    EXPECT_EQ(keys(*first), (std::vector<std::string>{"F0Ac", "F1Ac", "cpu.performance"}));
    EXPECT_EQ(first->readings[0], SensorReading("F0Ac", Unit::rpm, 1200.0, 5000.0));
    EXPECT_EQ(first->readings[1], SensorReading("F1Ac", Unit::rpm, 800.0));  // no maximum attribute
    // Present but without a value: a fraction needs two stat samples.
    EXPECT_EQ(first->readings[2], SensorReading("cpu.performance", Unit::fraction, std::nullopt));
    EXPECT_EQ(sensors.nextIndex(), 0u);
    EXPECT_EQ(log->count(8), 0u);
}

TEST_F(SensorSnapshotTest, LaterSnapshotsDiscoverThenReadOnlyKnownKeys) {
    SensorHardware sensors = hardware();
    ASSERT_TRUE(sensors.snapshot());
    // The new stat file has only per-core lines; against the first sample the active ticks rise by
    // 30 and the total by 140, as the next check expects.
    Testing::writeFile(proc.path() / "stat", "cpu0 40 0 10 90 0 0 0 0 0 0\ncpu1 10 0 10 180 0 0 0 0 0 0\n");
    // Moves the time seen by the performance reader between the two samples; discovery uptime is
    // unchanged since step is still 0.
    clock += 2;

    std::optional<SensorSnapshot> second = sensors.snapshot();
    ASSERT_TRUE(second);
    // Discovered keys follow the fans and the CPU reading in sorted order.
    EXPECT_EQ(keys(*second), (std::vector<std::string>{"F0Ac", "F1Ac", "cpu.performance", "I001", "P001", "T001",
                                                       "T002", "V000"}));
    // (30 + 0) active of (40 + 100) ticks across both cores.
    EXPECT_DOUBLE_EQ(*find(*second, "cpu.performance")->value, 30.0 / 140.0);
    EXPECT_EQ(find(*second, "T001")->value, 45.0);
    EXPECT_EQ(find(*second, "T002")->value, -5.5);
    EXPECT_FLOAT_EQ(static_cast<float>(*find(*second, "V000")->value), 1.2f);
    EXPECT_FLOAT_EQ(static_cast<float>(*find(*second, "I001")->value), 2.5f);
    EXPECT_EQ(find(*second, "P001")->value, 15.0);
    // With the clock standing still, discovery runs to the end of the key list in a single
    // snapshot.
    EXPECT_EQ(sensors.nextIndex(), sensors.keyCount());
    EXPECT_TRUE(sensors.pendingKeys().empty());

    // Clears the log so the counts below cover only the third snapshot.
    log->calls.clear();
    std::optional<SensorSnapshot> third = sensors.snapshot();
    ASSERT_TRUE(third);
    EXPECT_EQ(keys(*third), keys(*second));
    EXPECT_EQ(log->count(8), 0u);                // discovery is done
    EXPECT_EQ(log->count(5, "F0Mx"), 0u);        // the stored maximum is used
    EXPECT_EQ(log->count(9), 1u);                // every key is known but the absent maximum,
    EXPECT_EQ(log->count(9, "F1Mx"), 1u);        // which is asked for again
    // Reads (command 5) in this snapshot: #KEY and FNum, one per fan, one per discovered sensor.
    EXPECT_EQ(log->count(5), 1u + 1u + 2u + 5u);  // #KEY, FNum, two fans, five sensors
}

TEST_F(SensorSnapshotTest, KeyCountChangeStartsDiscoveryOver) {
    // A changed key total makes the reader drop its discovered keys, start over at index 0 and
    // forget the cached key information.
    SensorHardware sensors = hardware(false);
    ASSERT_TRUE(sensors.snapshot());
    ASSERT_TRUE(sensors.snapshot());
    // Five sensor keys from the fixture chip: T001, T002, V000, I001 and P001.
    ASSERT_EQ(sensors.sensorKeys().size(), 5u);

    sys.attribute(chip, "temp3_input", "30000");
    // One more attribute changes the total, so this snapshot holds only the fans again.
    std::optional<SensorSnapshot> changed = sensors.snapshot();
    ASSERT_TRUE(changed);
    EXPECT_EQ(keys(*changed), (std::vector<std::string>{"F0Ac", "F1Ac"}));
    EXPECT_TRUE(sensors.sensorKeys().empty());
    EXPECT_EQ(sensors.nextIndex(), 0u);
    EXPECT_FALSE(SensorHardware::keyMetadata().find("T001"));

    std::optional<SensorSnapshot> again = sensors.snapshot();
    ASSERT_TRUE(again);
    // The next snapshot rediscovers the keys, the new one included.
    EXPECT_EQ(find(*again, "T003")->value, 30.0);
}

TEST_F(SensorSnapshotTest, NoFansWithoutFanAttributes) {
    std::filesystem::remove(chip / "fan1_input");
    std::filesystem::remove(chip / "fan1_max");
    std::filesystem::remove(chip / "fan2_input");
    SensorHardware sensors = hardware(false);
    std::optional<SensorSnapshot> first = sensors.snapshot();
    ASSERT_TRUE(first);
    // Without fans and without the performance reader the snapshot is still given, but with no
    // readings.
    EXPECT_TRUE(first->readings.empty());
}

TEST_F(SensorSnapshotTest, FanWhoseSpeedCannotBeReadKeepsItsReadingWithoutValue) {
    sys.attribute(chip, "fan2_input", "not a number");
    SensorHardware sensors = hardware(false);
    std::optional<SensorSnapshot> first = sensors.snapshot();
    ASSERT_TRUE(first);
    // The unreadable fan keeps its place as the second reading, only its value is empty.
    EXPECT_EQ(first->readings[1], SensorReading("F1Ac", Unit::rpm, std::nullopt));
}

TEST_F(SensorSnapshotTest, CandidateWithoutKeyInformationStaysPendingAndIsProbedFirst) {
    SensorHardware sensors = hardware(false);
    ASSERT_TRUE(sensors.snapshot());
    // Failing key information (command 9) for T002 only, during the first discovery pass.
    log->fail = [](std::uint8_t command, const std::string& key, std::uint32_t) { return command == 9 && key == "T002"; };
    ASSERT_TRUE(sensors.snapshot());
    // A candidate whose key information failed is held apart, not listed among sensor keys.
    EXPECT_EQ(sensors.pendingKeys(), (std::set<std::string>{"T002"}));
    EXPECT_EQ(std::count(sensors.sensorKeys().begin(), sensors.sensorKeys().end(), "T002"), 0);

    log->fail = nullptr;
    log->calls.clear();
    std::optional<SensorSnapshot> later = sensors.snapshot();
    ASSERT_TRUE(later);
    // The next snapshot probes the pending key before anything else and accepts it.
    EXPECT_TRUE(sensors.pendingKeys().empty());
    EXPECT_EQ(find(*later, "T002")->value, -5.5);
    EXPECT_EQ(log->count(8), 0u);  // nothing left to enumerate: the pending key was all there was
}

TEST_F(SensorSnapshotTest, EnumerationFailureGivesNoSnapshotAndRetriesTheSameIndex) {
    SensorHardware sensors = hardware(false);
    ASSERT_TRUE(sensors.snapshot());
    // Enumeration fails at index 3, part way through the discovery pass of the second snapshot.
    log->fail = [](std::uint8_t command, const std::string&, std::uint32_t index) { return command == 8 && index == 3; };
    EXPECT_FALSE(sensors.snapshot());
    // The failed index is kept, so the next attempt resumes there rather than at 0.
    EXPECT_EQ(sensors.nextIndex(), 3u);
    const std::size_t found = sensors.sensorKeys().size();  // keys found before the failure are kept

    log->fail = nullptr;
    log->calls.clear();
    ASSERT_TRUE(sensors.snapshot());
    EXPECT_GT(sensors.sensorKeys().size(), found);
    // Resuming at index 3 costs one enumeration for each index from 3 to the end of the key list.
    EXPECT_EQ(log->count(8), sensors.keyCount() - 3u);
}

TEST_F(SensorSnapshotTest, DiscoveryStopsAtItsTimeBudgetAndContinuesNextTime) {
    // A 0.05 s step with the 0.2 s budget the comment gives lets a pass take only a few steps
    // before stopping.
    step = 0.05;  // every clock read advances: a few discovery steps fit in 0.2 s
    SensorHardware sensors = hardware(false);
    ASSERT_TRUE(sensors.snapshot());
    ASSERT_TRUE(sensors.snapshot());
    EXPECT_GT(sensors.nextIndex(), 0u);
    EXPECT_LT(sensors.nextIndex(), sensors.keyCount());
    // At most ten more snapshots; each resumes where the last one stopped.
    for (int i = 0; i < 10 && sensors.nextIndex() < sensors.keyCount(); ++i) ASSERT_TRUE(sensors.snapshot());
    EXPECT_EQ(sensors.nextIndex(), sensors.keyCount());
    EXPECT_EQ(sensors.sensorKeys().size(), 5u);
}

TEST_F(SensorSnapshotTest, MoreUsableKeysThanReadingsAreDroppedAndSnapshotsGoOn) {
    // A second chip with 520 temperatures raises the candidate keys well past the 512 readings a
    // snapshot may carry.
    std::filesystem::path big = sys.chip(1, "many");
    for (int i = 1; i <= 520; ++i) sys.attribute(big, "temp" + std::to_string(i) + "_input", "40000");
    SensorHardware sensors = hardware();
    ASSERT_TRUE(sensors.snapshot());
    for (int i = 0; i < 3; ++i) {
        std::optional<SensorSnapshot> snapshot = sensors.snapshot();
        ASSERT_TRUE(snapshot) << "snapshot " << i;
        EXPECT_EQ(snapshot->readings.size(), 512u);
    }
    // Discovery still finishes, keeping 512 sensor keys and nothing pending.
    EXPECT_EQ(sensors.sensorKeys().size(), 512u);
    EXPECT_TRUE(sensors.pendingKeys().empty());
    EXPECT_EQ(sensors.nextIndex(), sensors.keyCount());
    // Two fans and one CPU reading come first, so the first 509 keys in sorted order are read.
    std::optional<SensorSnapshot> last = sensors.snapshot();
    ASSERT_TRUE(last);
    // 512 readings less two fans and the CPU reading leave 509 sensor readings, indices 0 to 508
    // of the sorted keys.
    EXPECT_EQ(last->readings.back().key, sensors.sensorKeys()[508]);
}

TEST_F(SensorSnapshotTest, MissingDeviceGivesNoSnapshot) {
    SensorHardware::Environment environment;
    environment.sysRoot = sys.root() / "absent";
    environment.procRoot = proc.path();
    // With no device under the sys root no snapshot can be made.
    SensorHardware sensors(std::move(environment), nullptr);
    EXPECT_FALSE(sensors.snapshot());
}

TEST_F(SensorSnapshotTest, ModelFallsBackFromCpuinfoToFirmwareNamesToTheMachineName) {
    // The usual arm64 cpuinfo names no model: the snapshot must still be served.
    auto modelNow = [&] {
        SensorHardware sensors = hardware(false);
        std::optional<SensorSnapshot> snapshot = sensors.snapshot();
        return snapshot ? std::optional<std::string>(snapshot->model) : std::nullopt;
    };
    Testing::writeFile(proc.path() / "cpuinfo", "processor\t: 0\nBogoMIPS\t: 48.00\nCPU part\t: 0xd08\n\n");
    // Built with an explicit length so the trailing NUL byte a firmware file carries is written;
    // the expected model has no NUL.
    Testing::writeFile(sys.root() / "firmware/devicetree/base/model", std::string("Raspberry Pi 4 Model B\0", 23));
    // The product name ends in a newline that the expected model leaves out.
    Testing::writeFile(sys.root() / "class/dmi/id/product_name", "ThinkPad X13s\n");
    EXPECT_EQ(modelNow(), "Raspberry Pi 4 Model B");
    std::filesystem::remove(sys.root() / "firmware/devicetree/base/model");
    EXPECT_EQ(modelNow(), "ThinkPad X13s");
    std::filesystem::remove(sys.root() / "class/dmi/id/product_name");
    std::optional<std::string> machine = modelNow();  // the kernel's machine name, such as "aarch64"
    ASSERT_TRUE(machine);
    EXPECT_FALSE(machine->empty());
    std::filesystem::remove(proc.path() / "cpuinfo");
    EXPECT_EQ(modelNow(), machine);

    // A name longer than the message allows is passed over; one that fits is taken whole.
    Testing::writeFile(proc.path() / "cpuinfo", "model name\t: " + std::string(129, 'x') + "\n");
    // 129 characters is one over the 128 allowed, so the name is skipped and the machine name is
    // used.
    EXPECT_EQ(modelNow(), machine);
    Testing::writeFile(proc.path() / "cpuinfo", "model name\t: " + std::string(128, 'x') + "\n");
    EXPECT_EQ(modelNow(), std::string(128, 'x'));
    // With no cpuinfo, both firmware files removed and a blank last argument, no model is found at
    // all.
    EXPECT_EQ(CpuBrand::model(proc.path() / "none", sys.root(), 128, std::string(" ")), std::nullopt);
}

TEST_F(SensorSnapshotTest, ModelComesFromTheFirstNamingLineAndIllFormedTextIsRepaired) {
    // A "model name" line is taken even when a "Model" line comes before it.
    EXPECT_EQ(CpuBrand::parse("processor : 0\nModel : Board 4\nmodel name : ARMv8 Processor\n"), "ARMv8 Processor");
    // A "Hardware" line names no model; the "Model" line does.
    EXPECT_EQ(CpuBrand::parse("processor : 0\nHardware : SoC\nModel : Board 4\n"), "Board 4");
    EXPECT_FALSE(CpuBrand::parse("processor : 0\nmodel name :   \n"));

    Testing::writeFile(proc.path() / "cpuinfo", "model name\t: Chip \xff\xfe 9\n");
    SensorHardware sensors = hardware(false);
    std::optional<SensorSnapshot> first = sensors.snapshot();
    ASSERT_TRUE(first);
    // Each of the two ill-formed bytes becomes one replacement character, encoded in UTF-8.
    EXPECT_EQ(first->model, "Chip \xEF\xBF\xBD\xEF\xBF\xBD 9");
}

TEST_F(SensorSnapshotTest, MachineWithoutHardwareMonitorsStillServesCpuReadings) {
    // Removing the class directory removes every hwmon chip and thermal zone; the snapshot still
    // holds the CPU reading.
    std::filesystem::remove_all(sys.root() / "class");
    SensorHardware sensors = hardware();
    std::optional<SensorSnapshot> first = sensors.snapshot();
    ASSERT_TRUE(first);
    EXPECT_EQ(keys(*first), (std::vector<std::string>{"cpu.performance"}));
    EXPECT_TRUE(sensors.snapshot());
}

TEST_F(SensorSnapshotTest, ThermalZonesWithoutTheirOwnChipAreListed) {
    // A zone with neither its own hwmon directory nor a chip matching its type is listed as a
    // sensor.
    Testing::writeFile(sys.root() / "class/thermal/thermal_zone0/temp", "51000\n");
    Testing::writeFile(sys.root() / "class/thermal/thermal_zone0/type", "acpitz\n");
    Testing::writeFile(sys.root() / "class/thermal/thermal_zone1/temp", "47000\n");
    Testing::writeFile(sys.root() / "class/thermal/thermal_zone1/hwmon3/name", "served-by-a-chip\n");
    Testing::writeFile(sys.root() / "class/thermal/thermal_zone2/temp", "44000\n");  // its type's chip serves it
    // The dash in the zone type still matches the underscore in the chip name "nct_6775", so this
    // zone is left to that chip.
    Testing::writeFile(sys.root() / "class/thermal/thermal_zone2/type", "nct-6775\n");
    sys.chip(1, "nct_6775");
    SensorHardware sensors = hardware(false);
    ASSERT_TRUE(sensors.snapshot());
    std::optional<SensorSnapshot> second = sensors.snapshot();
    ASSERT_TRUE(second);
    // Chips 0 and 1 take the characters 0 and 1, so the first listed zone takes character 2,
    // giving T200.
    EXPECT_EQ(find(*second, "T200")->value, 51.0);  // chip character 2: after the two hwmon chips
    EXPECT_FALSE(find(*second, "T201"));
    EXPECT_FALSE(find(*second, "T202"));
}

TEST(SensorSnapshotMachine, RealSnapshotDecodesAndCarriesCpuPerformance) {
    // Runs against the machine the tests run on, with no fixture roots.
    SensorHardware sensors;
    std::optional<SensorSnapshot> first = sensors.snapshot();
    ASSERT_TRUE(first);
    std::optional<SensorSnapshot> second = sensors.snapshot();
    ASSERT_TRUE(second);
    // Decoding the encoded second snapshot with its own uptime must give back an equal snapshot.
    std::optional<SensorSnapshot> decoded = SensorSnapshot::decode(second->encode(), second->uptime);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, *second);
    EXPECT_TRUE(std::any_of(second->readings.begin(), second->readings.end(),
                            [](const SensorReading& r) { return r.key == "cpu.performance"; }));
}

}  // namespace
}  // namespace TessivaneSensors
