#pragma once

// CPU activity and clock readings for the version-2 sensor snapshot, from the performance-state
// residency counters:
//  - "cpu.efficiency" and "cpu.performance" (fraction): the share of time the efficiency cores,
//    respectively the performance cores, spent in an active state since the previous call;
//  - one "frequency:<driver id>:<channel name>" reading per CPU cluster (megahertz): the
//    residency-weighted average clock of that cluster since the previous call, against the table
//    named after the cluster's driver identifier ("voltage-states<id>-sram") when its length fits,
//    else against the one table of the cluster's number of states.
// The activity over an interval comes from the difference between the sample kept from the
// previous call and the new one; a call never waits. Used by the server's request thread only;
// not safe for concurrent use.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "TessivaneSensors/platform/hardware/PerformanceStates.h"
#include "TessivaneSensors/wire/SensorReading.h"

namespace TessivaneSensors {

class SensorPerformanceHardware {
public:
    /// A previous sample older than this many seconds is not used for a difference.
    static constexpr double maximumSampleAge = 6.0;
    static constexpr std::size_t maximumChannels = 4096;
    static constexpr std::int32_t maximumStates = 256;
    static constexpr std::size_t maximumChannelNameBytes = 48;

    /// Subscribes to the machine's counters (`PerformanceStates` over the given roots). A machine
    /// without counters gives a reader whose every call returns no readings.
    explicit SensorPerformanceHardware(const std::filesystem::path& sysRoot = "/sys",
                                       const std::filesystem::path& procRoot = "/proc");
    /// A reader over `source` (absent: not subscribed) on the clock `uptime` (seconds of system
    /// uptime). The frequency tables are read from the source here, once.
    SensorPerformanceHardware(std::unique_ptr<PerformanceStateSource> source, std::function<double()> uptime);

    SensorPerformanceHardware(const SensorPerformanceHardware&) = delete;
    SensorPerformanceHardware& operator=(const SensorPerformanceHardware&) = delete;

    /// At most `limit` readings: the cluster frequency readings in channel order, then the
    /// fraction readings in key order. A limit outside 0...512 is refused (reported, no readings,
    /// the kept sample untouched). Readings without a computable value carry none. Never throws.
    std::vector<SensorReading> readings(std::int64_t limit);

    /// The CPU frequency tables in Hz, each strictly increasing, no two equal.
    const std::vector<std::vector<double>>& tables() const { return tables_; }

    /// The frequency table of one voltage-state block (8-byte records: a little-endian 32-bit
    /// frequency, then 4 unused bytes). Zero records are dropped; a table given wholly in kHz is
    /// taken to Hz. Absent unless the result is non-empty, strictly increasing and within
    /// 100 MHz...20 GHz.
    static std::optional<std::vector<double>> frequencyTable(std::span<const std::uint8_t> block);

private:
    void loadFrequencyTables();

    std::unique_ptr<PerformanceStateSource> source_;
    std::function<double()> uptime_;
    std::optional<PerformanceSample> previous_;
    std::optional<double> previousUptime_;
    std::vector<std::vector<double>> tables_;
    /// Driver identifier → index in `tables_`, from the number in a table's block name (the
    /// first block of that number wins).
    std::map<std::uint64_t, std::size_t> tableOfDriver_;
};

}  // namespace TessivaneSensors
