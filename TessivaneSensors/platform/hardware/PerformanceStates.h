#pragma once

// CPU performance-state residency counters in the shape the performance reader consumes: a
// subscription that takes samples, the difference of two samples, and the frequency tables of
// the machine's CPU clusters.
//
// On Linux the channels come from two kernel sources:
//  - one core channel per online CPU (subgroup "CPU Core Performance States") from
//    `procRoot`/stat, with the states "IDLE" (idle and I/O wait) and "ACTIVE" (user, nice,
//    system, interrupt and soft-interrupt time), in clock ticks;
//  - one complex channel per cpufreq policy (subgroup "CPU Complex Performance States") from its
//    `stats/time_in_state`, with one state "V<i>" per frequency in ascending order, in units of
//    10 ms, and the policy number as its driver identifier.
// A channel is named "ECPU<n>" for an efficiency core or cluster and "PCPU<n>" for a
// performance one. Efficiency cores are the hybrid "cpu_atom" cores, else the cores whose
// `cpu_capacity` is below the largest; a machine with one kind of core has performance cores only.
// The frequency table of each policy is offered as a "voltage-states<n>-sram" block of 8-byte
// records (frequency in kHz, little-endian 32-bit, then 4 unused bytes), the same frequencies
// as its complex channel's states.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TessivaneSensors {

struct PerformanceState {
    std::optional<std::string> name;
    std::int64_t residency = 0;
};

struct PerformanceChannel {
    std::optional<std::string> name;
    std::optional<std::string> subgroup;
    /// The channel's "DriverID"; absent when the channel carries none.
    std::optional<std::uint64_t> driverID;
    /// The state count the channel reports (may disagree with `states` in a malformed channel).
    std::int32_t stateCount = 0;
    std::vector<PerformanceState> states;
};

/// One sample or difference of samples. `channels` is its "IOReportChannels" entry: absent when
/// the entry is missing or is not a list of channel dictionaries.
struct PerformanceSample {
    std::optional<std::vector<PerformanceChannel>> channels;
};

/// One property of a power-manager registry entry: a name and a byte block.
struct RegistryDataProperty {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

/// The subscription of the "CPU Stats" channel group.
class PerformanceStateSource {
public:
    virtual ~PerformanceStateSource() = default;

    /// A new sample of every subscribed channel; absent when it cannot be taken.
    virtual std::optional<PerformanceSample> createSample() = 0;

    /// `later` minus `earlier`, channel by channel; absent when they cannot be compared.
    virtual std::optional<PerformanceSample> createSamplesDelta(const PerformanceSample& earlier,
                                                                const PerformanceSample& later) = 0;

    /// The properties of each power-manager registry entry, entry by entry, in registry order.
    virtual std::vector<std::vector<RegistryDataProperty>> powerManagerEntries() = 0;
};

/// The Linux subscription over procfs and sysfs.
class PerformanceStates final : public PerformanceStateSource {
public:
    /// Subscribes to the CPUs of the machine; absent when `procRoot`/stat lists no CPU (then
    /// there are no channels to subscribe to).
    static std::unique_ptr<PerformanceStates> subscribe(const std::filesystem::path& sysRoot = "/sys",
                                                        const std::filesystem::path& procRoot = "/proc");

    std::optional<PerformanceSample> createSample() override;
    std::optional<PerformanceSample> createSamplesDelta(const PerformanceSample& earlier,
                                                        const PerformanceSample& later) override;
    std::vector<std::vector<RegistryDataProperty>> powerManagerEntries() override;

    /// Per-CPU residencies of a `/proc/stat` text: CPU number → (idle ticks, active ticks).
    struct CpuTimes {
        unsigned cpu;
        std::int64_t idle;
        std::int64_t active;
    };
    static std::vector<CpuTimes> parseStat(std::string_view stat);

    /// The lines of a `stats/time_in_state` text (kHz and 10 ms units), in ascending frequency;
    /// absent when a line is malformed.
    struct FrequencyTime {
        std::uint64_t kilohertz;
        std::int64_t time;
    };
    static std::optional<std::vector<FrequencyTime>> parseTimeInState(std::string_view text);

private:
    PerformanceStates(std::filesystem::path sysRoot, std::filesystem::path procRoot);

    struct Policy {
        unsigned number;
        bool efficiency;
        std::filesystem::path folder;
    };

    bool isEfficiencyCore(unsigned cpu) const;

    std::filesystem::path sysRoot_;
    std::filesystem::path procRoot_;
    std::vector<unsigned> efficiencyCores_;
    std::vector<Policy> policies_;
};

}  // namespace TessivaneSensors
