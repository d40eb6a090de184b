// CPU performance readings: cluster fractions and weighted frequencies from sample differences,
// freshness of the kept sample, the reading limit, the frequency tables, and the Linux counters.

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/hardware/PerformanceStates.h"
#include "TessivaneSensors/platform/hardware/SysfsText.h"
#include "TessivaneSensors/readers/SensorPerformanceHardware.h"
#include "support/SensorFixtures.h"

namespace TessivaneSensors {
namespace {

using Unit = SensorReading::Unit;

// Channels in the core subgroup feed the efficiency and performance fractions, while channels in
// the complex subgroup feed the per-cluster frequency readings, as the tests below expect.
constexpr const char* core = "CPU Core Performance States";
constexpr const char* complex = "CPU Complex Performance States";

// Builds a channel whose states keep the given order and whose stateCount equals their number.
// driverID defaults to 7, so keys come out as "frequency:7:<name>". Passing std::nullopt gives a
// channel with no driver.
PerformanceChannel channel(std::string name, const char* subgroup,
                           std::vector<std::pair<std::string, std::int64_t>> states,
                           std::optional<std::uint64_t> driverID = 7) {
    PerformanceChannel c;
    c.name = std::move(name);
    c.subgroup = std::string(subgroup);
    c.driverID = driverID;
    for (auto& [state, residency] : states) c.states.push_back({state, residency});
    c.stateCount = static_cast<std::int32_t>(c.states.size());
    return c;
}

/// A source whose next sample and difference are set by the test.
class FakeSource final : public PerformanceStateSource {
public:
    // The test and the source share this script, so a test can change channels or failure after
    // the reader has taken ownership of the source. The samples and deltas counters let tests
    // check which calls reached the source.
    struct Script {
        std::vector<PerformanceChannel> channels;
        bool sampleFails = false;
        int samples = 0;
        int deltas = 0;
        // Each inner vector is one power-manager entry. The reader looks through them for
        // "voltage-states…" tables.
        std::vector<std::vector<RegistryDataProperty>> entries;
    };
    explicit FakeSource(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    // The call is counted before the failure check, so a failed sample still raises the count.
    std::optional<PerformanceSample> createSample() override {
        ++script_->samples;
        if (script_->sampleFails) return std::nullopt;
        return PerformanceSample{script_->channels};
    }
    // Both samples are ignored and the current channels come back as the difference. A state's
    // residency in the script is therefore the very value the reader uses as elapsed time in that
    // state.
    std::optional<PerformanceSample> createSamplesDelta(const PerformanceSample&, const PerformanceSample&) override {
        ++script_->deltas;
        return PerformanceSample{script_->channels};
    }
    std::vector<std::vector<RegistryDataProperty>> powerManagerEntries() override { return script_->entries; }

private:
    std::shared_ptr<Script> script_;
};

/// The reading at `index`, or a reading with the key "missing" when there are fewer.
SensorReading readingAt(const std::vector<SensorReading>& readings, std::size_t index) {
    return index < readings.size() ? readings[index] : SensorReading("missing", Unit::fraction, std::nullopt);
}

// Each frequency becomes one 8-byte record: four bytes, least significant first, then four filler
// bytes. Two frequencies give 16 bytes.
std::vector<std::uint8_t> block(std::vector<std::uint32_t> frequencies) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t f : frequencies) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(f >> (8 * i)));
        for (int i = 0; i < 4; ++i) bytes.push_back(0xEE);  // unused half of the record
    }
    return bytes;
}

class PerformanceReadings : public ::testing::Test {
protected:
    SensorPerformanceHardware reader() {
        // The clock lambda captures this, so later changes to `clock` in a test are seen by the
        // reader.
        return SensorPerformanceHardware(std::make_unique<FakeSource>(script), [this] { return clock; });
    }
    /// A first call that keeps a sample, then the clock moves on by `seconds`.
    void prime(SensorPerformanceHardware& hardware, double seconds = 2) {
        // 512 is the largest limit the reader accepts (513 is refused below), so priming never
        // truncates.
        hardware.readings(512);
        clock += seconds;
    }

    std::shared_ptr<FakeSource::Script> script = std::make_shared<FakeSource::Script>();
    double clock = 500;
};

TEST_F(PerformanceReadings, ClusterFractionSumsItsCoresAndCountsLowerCaseIdleAsActive) {
    // ECPU0 is active for 50 + 20 = 70 of 100 units, which gives 0.7.
    script->channels = {channel("ECPU0", core, {{"IDLE", 30}, {"V0", 50}, {"V1", 20}})};
    SensorPerformanceHardware hardware = reader();
    prime(hardware);
    EXPECT_EQ(hardware.readings(512), (std::vector<SensorReading>{{"cpu.efficiency", Unit::fraction, 0.7}}));

    script->channels.push_back(channel("ECPU1", core, {{"IDLE", 90}, {"V0", 10}}));
    // "idle" in lower case counts as active, while DOWN and OFF do not. That gives 10 active of
    // 40, or 0.25.
    script->channels.push_back(channel("PCPU0", core, {{"idle", 10}, {"DOWN", 10}, {"OFF", 20}}));
    // The clock must move on between calls. A call with no elapsed time gives no values, as the
    // freshness test shows.
    clock += 1;
    // Cores of one cluster are summed before dividing: (70 + 10) / (100 + 100) = 0.4.
    EXPECT_EQ(hardware.readings(512), (std::vector<SensorReading>{{"cpu.efficiency", Unit::fraction, 0.4},
                                                                  {"cpu.performance", Unit::fraction, 0.25}}));
}

TEST_F(PerformanceReadings, ComplexFrequencyIsWeightedByActiveTimeAgainstTheOneMatchingTable) {
    // Frequencies are given in kHz. The first table has two steps and the second has three, so
    // each cluster can be matched to a table by its number of states.
    script->entries = {{{"voltage-states1-sram", block({1000000, 2000000})},
                        {"voltage-states5-sram", block({600000, 1000000, 2000000})}}};
    script->channels = {channel("PCPU", complex, {{"V0", 25}, {"V1", 75}}, 12),
                        channel("ECPU", complex, {{"IDLE", 50}, {"V0", 25}, {"V1", 25}}, 3)};
    SensorPerformanceHardware hardware = reader();
    ASSERT_EQ(hardware.tables().size(), 2u);
    prime(hardware);
    // PCPU has two states, so it takes the only two-step table: (1000·25 + 2000·75) / 100 = 1750
    // MHz. Frequency readings come before the fractions, in channel order.
    EXPECT_EQ(hardware.readings(512),
              (std::vector<SensorReading>{{"frequency:12:PCPU", Unit::megahertz, 1750.0},
                                          {"frequency:3:ECPU", Unit::megahertz, 2100.0}}));
}

TEST_F(PerformanceReadings, FrequencyHasNoValueWithoutExactlyOneMatchingTable) {
    script->entries = {{{"voltage-states1-sram", block({1000000, 2000000})},
                        {"voltage-states2-sram", block({1200000, 2400000})},
                        {"voltage-states3-sram", block({1000000, 2000000})},  // equal to the first: not kept
                        {"voltage-states4", block({700000, 900000})}}};       // name without "-sram"
    // PCPU fits both two-step tables, and PCPU1's three states fit none. Neither has its own
    // "voltage-states7-sram", so both get a reading without a value.
    script->channels = {channel("PCPU", complex, {{"V0", 25}, {"V1", 75}}),
                        channel("PCPU1", complex, {{"V0", 25}, {"V1", 25}, {"V2", 50}}),
                        channel("MCPU", complex, {{"V0", 1}, {"V1", 1}}, std::nullopt)};  // no DriverID: no reading
    SensorPerformanceHardware hardware = reader();
    // Two tables remain: the third equals the first and is dropped, and the fourth lacks "-sram".
    EXPECT_EQ(hardware.tables().size(), 2u);
    prime(hardware);
    EXPECT_EQ(hardware.readings(512), (std::vector<SensorReading>{{"frequency:7:PCPU", Unit::megahertz, std::nullopt},
                                                                  {"frequency:7:PCPU1", Unit::megahertz, std::nullopt}}));
}

TEST_F(PerformanceReadings, AClusterTakesTheTableNamedAfterItsDriverOnlyWhenItsLengthFits) {
    // "voltage-states<n>-sram" is the table of the cluster whose driver identifier is n; when it
    // has another number of steps, the cluster falls back to the one table of its own length.
    using Entry = std::vector<RegistryDataProperty>;
    const auto slow = block({1000000, 2000000});   // 1750 MHz for the cluster below
    const auto fast = block({1200000, 2400000});   // 2100 MHz
    const auto three = block({600000, 1200000, 2400000});
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        std::optional<double> value;
    } cases[] = {
        {"its own table has three steps; one table has two",
         {{{"voltage-states7-sram", three}, {"voltage-states1-sram", slow}}}, 1750.0},
        {"its own table has three steps; two tables have two",
         {{{"voltage-states7-sram", three}, {"voltage-states1-sram", slow}, {"voltage-states2-sram", fast}}},
         std::nullopt},
        {"a number followed by more is no driver's",
         {{{"voltage-states7x-sram", fast}, {"voltage-states1-sram", slow}}}, std::nullopt},
        {"its own table equals one read before",
         {{{"voltage-states1-sram", slow}, {"voltage-states2-sram", fast}, {"voltage-states7-sram", slow}}}, 1750.0},
        {"the first table of its number, across entries",
         {{{"voltage-states7-sram", slow}}, {{"voltage-states7-sram", fast}}}, 1750.0},
    };
    // Each case builds a fresh reader, so the tables are read again from that case's entries.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script->entries = c.entries;
        script->channels = {channel("PCPU", complex, {{"V0", 25}, {"V1", 75}}, 7)};
        SensorPerformanceHardware hardware = reader();
        prime(hardware);
        // In the "equal" case the cluster's own table is used even though an equal table was read
        // earlier; falling back on length alone would find two candidates. In the "7x" case that
        // table still counts by length, which leaves two two-step candidates and no value.
        EXPECT_EQ(hardware.readings(512),
                  (std::vector<SensorReading>{{"frequency:7:PCPU", Unit::megahertz, c.value}}));
    }
}

TEST_F(PerformanceReadings, FirstCallAndStaleSamplesGiveReadingsWithoutValues) {
    script->entries = {{{"voltage-states1-sram", block({1000000, 2000000})}}};
    script->channels = {channel("ECPU0", core, {{"IDLE", 30}, {"V0", 70}}),
                        channel("PCPU", complex, {{"V0", 25}, {"V1", 75}})};
    const std::vector<SensorReading> withoutValues = {{"frequency:7:PCPU", Unit::megahertz, std::nullopt},
                                                      {"cpu.efficiency", Unit::fraction, std::nullopt}};
    SensorPerformanceHardware hardware = reader();
    // The first call has no kept sample, so keys appear with no values. The sample is kept for the
    // next call.
    EXPECT_EQ(hardware.readings(512), withoutValues);
    clock += 2;
    // After 2 seconds the sample is fresh: 70 of 100 gives 0.7.
    EXPECT_EQ(readingAt(hardware.readings(512), 1).value, 0.7);
    clock += 7;
    // Nine seconds since the kept sample is stale, so there are no values, yet this call's sample
    // replaces the kept one; the next call measures 6 seconds from here.
    EXPECT_EQ(hardware.readings(512), withoutValues);
    clock += 6;  // exactly six seconds is still fresh
    EXPECT_EQ(readingAt(hardware.readings(512), 0).value, 1750.0);
    EXPECT_EQ(hardware.readings(512), withoutValues);  // no time has passed
    // Only the two fresh calls asked for a difference. The first, stale and zero-elapsed calls did
    // not.
    EXPECT_EQ(script->deltas, 2);
}

TEST_F(PerformanceReadings, LimitLeavesRoomForFractionsAndRefusesOutOfRange) {
    script->entries = {{{"voltage-states1-sram", block({1000000, 2000000})}}};
    script->channels = {channel("PCPU", complex, {{"V0", 25}, {"V1", 75}}, 1),
                        channel("PCPU", complex, {{"V0", 25}, {"V1", 75}}, 2),
                        channel("ECPU0", core, {{"IDLE", 30}, {"V0", 70}}),
                        channel("PCPU0", core, {{"IDLE", 50}, {"V0", 50}})};
    SensorPerformanceHardware hardware = reader();
    // A limit of 0 still takes and keeps a sample, so the next call can compute a difference.
    EXPECT_TRUE(hardware.readings(0).empty());  // yet the sample is kept
    EXPECT_EQ(script->samples, 1);
    clock += 1;

    auto keysAt = [&](std::int64_t limit) {
        std::vector<std::string> keys;
        for (const SensorReading& r : hardware.readings(limit)) keys.push_back(r.key);
        clock += 1;
        return keys;
    };
    // The fractions take the first slots. Frequencies only fill whatever room the limit leaves
    // after them.
    EXPECT_EQ(keysAt(1), (std::vector<std::string>{"cpu.efficiency"}));
    EXPECT_EQ(keysAt(2), (std::vector<std::string>{"cpu.efficiency", "cpu.performance"}));
    // Two channels with the same name stay apart by driver identifier in their keys, and they fill
    // in channel order.
    EXPECT_EQ(keysAt(3), (std::vector<std::string>{"frequency:1:PCPU", "cpu.efficiency", "cpu.performance"}));
    EXPECT_EQ(keysAt(4), (std::vector<std::string>{"frequency:1:PCPU", "frequency:2:PCPU", "cpu.efficiency",
                                                   "cpu.performance"}));

    // Both -1 and 513 are outside the accepted range of 0 to 512.
    for (std::int64_t limit : {-1, 513}) {
        const int samples = script->samples;
        EXPECT_TRUE(hardware.readings(limit).empty());
        EXPECT_EQ(script->samples, samples);  // refused before sampling: the kept sample stays
    }
    // Index 2 is the efficiency reading, behind the two frequencies, and is still a difference
    // against the sample kept from before the refused calls.
    EXPECT_EQ(readingAt(hardware.readings(512), 2).value, 0.7);  // still a difference against the kept sample
}

TEST_F(PerformanceReadings, ChannelsOutsideTheCpuGroupsOrWithBadStatesAreSkipped) {
    PerformanceChannel empty = channel("ECPU0", core, {});
    PerformanceChannel negative = channel("PCPU0", core, {{"IDLE", 10}, {"V0", -1}});
    PerformanceChannel unnamed = channel("PCPU1", core, {{"IDLE", 10}, {"V0", 10}});
    unnamed.states[1].name.reset();
    // GPU0 is no CPU cluster, ECPU1 is in another subgroup, and the 49-character name is dropped.
    // None of these adds a reading.
    script->channels = {channel("GPU0", core, {{"IDLE", 1}, {"V0", 1}}),
                        channel("ECPU1", "Other States", {{"IDLE", 1}, {"V0", 1}}),
                        channel(std::string(49, 'P'), core, {{"IDLE", 1}, {"V0", 1}}),
                        empty, negative, unnamed};
    SensorPerformanceHardware hardware = reader();
    prime(hardware);
    // The only ECPU core has no states: no efficiency reading at all. The performance cores'
    // states are discarded: the reading is there without a value.
    EXPECT_EQ(hardware.readings(512), (std::vector<SensorReading>{{"cpu.performance", Unit::fraction, std::nullopt}}));

    script->channels.push_back(channel("ECPU2", core, {{"IDLE", 1}, {"V0", 1}}));
    clock += 1;
    // After ECPU2 joins, an efficiency reading appears and comes first, but it has no value.
    EXPECT_EQ(readingAt(hardware.readings(512), 0), SensorReading("cpu.efficiency", Unit::fraction, std::nullopt));
}

TEST_F(PerformanceReadings, UnsubscribedOrFailedSampleGivesNothingAndForgetsTheKeptSample) {
    // With a null source every call returns nothing, and the clock is irrelevant.
    SensorPerformanceHardware unsubscribed(nullptr, [] { return 1.0; });
    EXPECT_TRUE(unsubscribed.readings(512).empty());

    script->channels = {channel("ECPU0", core, {{"IDLE", 30}, {"V0", 70}})};
    SensorPerformanceHardware hardware = reader();
    prime(hardware);
    // A failed sample returns an empty list and drops the kept sample, so there is nothing to
    // compare with afterwards.
    script->sampleFails = true;
    EXPECT_TRUE(hardware.readings(512).empty());
    script->sampleFails = false;
    clock += 1;
    std::vector<SensorReading> readings = hardware.readings(512);
    ASSERT_EQ(readings.size(), 1u);
    EXPECT_EQ(readings[0].value, std::nullopt);  // no kept sample to compare with
}

TEST(FrequencyTable, ReadsRecordsAndRefusesWhatIsNoStrictlyIncreasingClockList) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::optional<std::vector<double>> table;
    };
    // 2048 bytes: 255 zero records, then 3 GHz in kHz.
    std::vector<std::uint8_t> full = block(std::vector<std::uint32_t>(255, 0));
    std::vector<std::uint8_t> last = block({3000000});
    full.insert(full.end(), last.begin(), last.end());
    // Lengths must be whole 8-byte records, from one up to 256 records. Zero records are skipped,
    // values read either as kHz or as Hz, and the rest must rise strictly and reach 100 MHz.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"nine bytes", std::vector<std::uint8_t>(9, 1), std::nullopt},
        {"2056 bytes", block(std::vector<std::uint32_t>(257, 600000)), std::nullopt},
        {"2048 bytes", full, std::vector<double>{3e9}},
        {"kHz", block({600000, 0, 1200000, 0, 2400000}), std::vector<double>{6e8, 1.2e9, 2.4e9}},
        {"Hz", block({600000000, 1200000000}), std::vector<double>{6e8, 1.2e9}},
        {"below 100 MHz either way", block({50000, 90000}), std::nullopt},
        {"equal values", block({600000, 600000}), std::nullopt},
        {"decreasing", block({1200000, 600000}), std::nullopt},
        {"zeros only", block({0, 0}), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Table values are in Hz, which is why 600000 read as kHz gives 6e8.
        EXPECT_EQ(SensorPerformanceHardware::frequencyTable(c.bytes), c.table);
    }
}

// The Linux counters.

TEST(PerformanceStatesParsing, StatLinesAndTimeInState) {
    // /proc/stat fields are user, nice, system, idle, iowait, irq, softirq, steal and guest. A
    // core line needs at least seven numbers, all non-negative.
    auto cpus = PerformanceStates::parseStat(
        "cpu  9 9 9 9 9 9 9 9 9 9\ncpu0 1 2 3 4 5 6 7 8 0 0\ncpu3 10 0 0 20 0 0 0\ncpu5 1 2 3 4 5 6\n"
        "cpuX 1 2 3 4 5 6 7\ncpu4 1 2 3 -4 5 6 7\nintr 5 6\n");
    ASSERT_EQ(cpus.size(), 2u);  // the summary line is no core; cpu5 is short, cpuX and cpu4 malformed
    EXPECT_EQ(cpus[0].cpu, 0u);
    // Idle is idle plus iowait: 4 + 5 = 9.
    EXPECT_EQ(cpus[0].idle, 4 + 5);
    // User, nice, system, irq and softirq give 1 + 2 + 3 + 6 + 7 = 19.
    EXPECT_EQ(cpus[0].active, 1 + 2 + 3 + 6 + 7);  // steal and guest time are not this core's work
    EXPECT_EQ(cpus[1].cpu, 3u);
    EXPECT_EQ(cpus[1].active, 10);

    // Entries come back sorted by frequency, so 800000 is first and 2400000, with time 10, is
    // last.
    auto times = PerformanceStates::parseTimeInState("2400000 10\n800000 30\n1600000 0\n");
    ASSERT_TRUE(times);
    ASSERT_EQ(times->size(), 3u);
    EXPECT_EQ((*times)[0].kilohertz, 800000u);
    EXPECT_EQ((*times)[2].time, 10);
    // A line lacking a time, or with a non-numeric one, fails the whole parse.
    EXPECT_FALSE(PerformanceStates::parseTimeInState("800000\n"));
    EXPECT_FALSE(PerformanceStates::parseTimeInState("800000 x\n"));
}

TEST(PerformanceStatesParse, CpuSetsInEveryFormTheKernelWrites) {
    using List = std::vector<unsigned>;
    const struct {
        const char* text;
        std::optional<List> cpus;
    } cases[] = {
        {"0-3,8\n", List{0, 1, 2, 3, 8}},
        {"0 1 2 3 \n", List{0, 1, 2, 3}},
        {"4 5\n", List{4, 5}},
        {"0-1, 4\n", List{0, 1, 4}},
        {"\n", List{}},
        {"3-1\n", std::nullopt},
        {"0 x\n", std::nullopt},
        {"0--1\n", std::nullopt},
        {"-1\n", std::nullopt},
    };
    // Accepted forms mix ranges and single numbers, separated by commas, spaces or both, with
    // trailing space. A reversed range, a doubled dash or a leading dash is refused.
    for (const auto& c : cases) EXPECT_EQ(SysfsText::parseCpuList(c.text), c.cpus) << c.text;
    EXPECT_FALSE(SysfsText::parseCpuList("0-4096\n"));  // over the limit
}

TEST(PerformanceStatesMachine, HybridClustersGiveBothFractionsAndClusterClocks) {
    Testing::TempDir sys, proc;
    const std::filesystem::path cpu = sys.path() / "devices/system/cpu";
    // Lower cpu_capacity marks CPUs 0 and 1 as the efficiency cluster, and CPUs 2 and 3 as the
    // performance cluster.
    for (int i = 0; i < 4; ++i)
        Testing::writeFile(cpu / ("cpu" + std::to_string(i)) / "cpu_capacity", i < 2 ? "512\n" : "1024\n");
    // cpufreq writes its CPU sets as the kernel does: numbers, each followed by a space.
    Testing::writeFile(cpu / "cpufreq/policy0/related_cpus", "0 1 \n");
    Testing::writeFile(cpu / "cpufreq/policy2/related_cpus", "2 3 \n");
    Testing::writeFile(cpu / "cpufreq/policy0/stats/time_in_state", "600000 100\n1200000 100\n");
    Testing::writeFile(cpu / "cpufreq/policy2/stats/time_in_state", "1000000 0\n2000000 0\n3000000 0\n");
    // Writes one summary line and four core lines. Each core's user time is its argument (cpu1
    // always 0), idle is `idle`, and the other fields are zero.
    auto stat = [&](int e, int p, int idle) {
        const std::string i = " 0 0 " + std::to_string(idle) + " 0 0 0\n";
        Testing::writeFile(proc.path() / "stat", "cpu  0 0 0 0 0 0 0\ncpu0 " + std::to_string(e) + i + "cpu1 0" + i +
                                                     "cpu2 " + std::to_string(p) + i + "cpu3 " + std::to_string(p) + i);
    };
    stat(0, 0, 100);
    double clock = 10;
    SensorPerformanceHardware hardware(PerformanceStates::subscribe(sys.path(), proc.path()), [&] { return clock; });
    ASSERT_EQ(hardware.tables().size(), 2u);
    hardware.readings(512);

    // Efficiency deltas are cpu0 100 active with 100 idle, plus cpu1 100 idle. Performance deltas
    // are 300 active and 100 idle on each of cpu2 and cpu3.
    stat(100, 300, 200);  // efficiency: 100 active of 300 ticks; performance: 600 of 800
    Testing::writeFile(cpu / "cpufreq/policy0/stats/time_in_state", "600000 150\n1200000 250\n");
    Testing::writeFile(cpu / "cpufreq/policy2/stats/time_in_state", "1000000 0\n2000000 10\n3000000 30\n");
    clock += 1;
    std::vector<SensorReading> readings = hardware.readings(512);
    ASSERT_EQ(readings.size(), 4u);
    // Keys take the policy number and the cluster's first CPU: policy0 with cpu0 gives
    // "frequency:0:ECPU0".
    EXPECT_EQ(readings[0].key, "frequency:0:ECPU0");
    // Time-in-state deltas are 50 at 600 MHz and 150 at 1200 MHz, giving 1050 MHz.
    EXPECT_DOUBLE_EQ(*readings[0].value, (600.0 * 50 + 1200.0 * 150) / 200);
    EXPECT_EQ(readings[1].key, "frequency:2:PCPU2");
    // The 1000 MHz step has no delta, so it carries no weight: 2750 MHz.
    EXPECT_DOUBLE_EQ(*readings[1].value, (2000.0 * 10 + 3000.0 * 30) / 40);
    EXPECT_EQ(readings[2], SensorReading("cpu.efficiency", Unit::fraction, 100.0 / 300.0));
    EXPECT_EQ(readings[3], SensorReading("cpu.performance", Unit::fraction, 0.75));
}

TEST(PerformanceStatesMachine, ClustersWithEqualStepCountsEachUseTheirOwnTable) {
    Testing::TempDir sys, proc;
    const std::filesystem::path cpu = sys.path() / "devices/system/cpu";
    // Here cpu_atom lists the efficiency CPUs in place of capacities, and both clusters have two
    // steps.
    Testing::writeFile(sys.path() / "devices/cpu_atom/cpus", "0-1\n");
    Testing::writeFile(cpu / "cpufreq/policy0/related_cpus", "0 1 \n");
    Testing::writeFile(cpu / "cpufreq/policy2/related_cpus", "2 3 \n");
    Testing::writeFile(cpu / "cpufreq/policy0/stats/time_in_state", "800000 0\n1600000 0\n");
    Testing::writeFile(cpu / "cpufreq/policy2/stats/time_in_state", "1200000 0\n3600000 0\n");
    Testing::writeFile(proc.path() / "stat", "cpu0 0 0 0 10 0 0 0\ncpu2 0 0 0 10 0 0 0\n");
    double clock = 10;
    SensorPerformanceHardware hardware(PerformanceStates::subscribe(sys.path(), proc.path()), [&] { return clock; });
    hardware.readings(512);

    Testing::writeFile(cpu / "cpufreq/policy0/stats/time_in_state", "800000 30\n1600000 10\n");
    Testing::writeFile(cpu / "cpufreq/policy2/stats/time_in_state", "1200000 10\n3600000 30\n");
    clock += 1;
    std::vector<SensorReading> readings = hardware.readings(512);
    ASSERT_GE(readings.size(), 2u);
    EXPECT_EQ(readings[0].key, "frequency:0:ECPU0");
    // Each cluster is weighted against its own policy table, not one shared by length: 1000 MHz
    // here and 3000 MHz below.
    EXPECT_EQ(readings[0].value, (800.0 * 30 + 1600.0 * 10) / 40);
    EXPECT_EQ(readings[1].key, "frequency:2:PCPU2");
    EXPECT_EQ(readings[1].value, (1200.0 * 10 + 3600.0 * 30) / 40);
}

TEST(PerformanceStatesMachine, NoCpuListedMeansNoSubscription) {
    Testing::TempDir sys, proc;
    // Empty directories give no subscription, and a stat holding only the summary line lists no
    // core either.
    EXPECT_FALSE(PerformanceStates::subscribe(sys.path(), proc.path()));
    Testing::writeFile(proc.path() / "stat", "cpu  1 2 3 4 5 6 7\nintr 1\n");
    EXPECT_FALSE(PerformanceStates::subscribe(sys.path(), proc.path()));
}

}  // namespace
}  // namespace TessivaneSensors
