/*
 * Turns CPU performance-state residencies into per-cluster busy fractions and per-channel average
 * frequencies. Construction reads frequency tables once from power-manager entries named
 * "voltage-states<n>-sram" and maps each driver identifier n to its table. Each `readings` call
 * takes a fresh sample and diffs it against the previous one when that is recent enough. Core
 * channels then add up active and total residency per cluster key, and complex channels weight
 * their table's frequencies by residency. The previous sample and its uptime carry over between
 * calls, so values appear only from the second successful call on.
 */
#include "TessivaneSensors/readers/SensorPerformanceHardware.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "TessivaneSensors/platform/runtime/Clock.h"
#include "TessivaneSensors/readers/ReaderRefusal.h"
#include "TessivaneSensors/wire/SensorSnapshot.h"

namespace TessivaneSensors {

namespace {

// Core channels feed the busy fractions; complex channels feed the frequency readings.
constexpr std::string_view coreSubgroup = "CPU Core Performance States";
constexpr std::string_view complexSubgroup = "CPU Complex Performance States";
/// Power-manager entries read per entry name.
constexpr std::size_t maximumPowerManagerEntries = 32;

// `active` is false for states named IDLE, DOWN or OFF, and `duration` is the state's residency.
struct StateEntry {
    bool active;
    double duration;
};

/// The channel's states, or an empty list when a name is missing or a residency negative.
std::vector<StateEntry> stateList(const PerformanceChannel& channel, std::int32_t count) {
    // An empty result on any bad state leaves `complete` false in the caller, so that channel
    // gives no value.
    std::vector<StateEntry> states;
    for (std::int32_t i = 0; i < count; ++i) {
        std::size_t index = static_cast<std::size_t>(i);
        if (index >= channel.states.size() || !channel.states[index].name || channel.states[index].residency < 0)
            return {};
        const std::string& name = *channel.states[index].name;
        states.push_back({!(name == "IDLE" || name == "DOWN" || name == "OFF"),
                          static_cast<double>(channel.states[index].residency)});
    }
    return states;
}

}  // namespace

SensorPerformanceHardware::SensorPerformanceHardware(const std::filesystem::path& sysRoot,
                                                     const std::filesystem::path& procRoot)
    : SensorPerformanceHardware(PerformanceStates::subscribe(sysRoot, procRoot), Clock::uptime) {}

SensorPerformanceHardware::SensorPerformanceHardware(std::unique_ptr<PerformanceStateSource> source,
                                                     std::function<double()> uptime)
    : source_(std::move(source)), uptime_(std::move(uptime)) {
    // Without a source there are no tables, and every `readings` call returns an empty list.
    if (source_) loadFrequencyTables();
}

void SensorPerformanceHardware::loadFrequencyTables() {
    // Only the first 32 entries are scanned.
    std::vector<std::vector<RegistryDataProperty>> entries = source_->powerManagerEntries();
    if (entries.size() > maximumPowerManagerEntries) entries.resize(maximumPowerManagerEntries);
    for (const std::vector<RegistryDataProperty>& entry : entries) {
        for (const RegistryDataProperty& property : entry) {
            const std::string& name = property.name;
            // The name must start with "voltage-states" (14 bytes) and end with "-sram" (5 bytes),
            // so the substring below always fits.
            if (name.rfind("voltage-states", 0) != 0 || name.size() < 5 || name.compare(name.size() - 5, 5, "-sram") != 0)
                continue;
            std::optional<std::vector<double>> table = frequencyTable(property.bytes);
            if (!table) continue;
            // Identical tables are kept once; `index` is the kept copy's position, or the new
            // one's, since it equals the old size before the push.
            auto kept = std::find(tables_.begin(), tables_.end(), *table);
            const std::size_t index = static_cast<std::size_t>(kept - tables_.begin());
            if (kept == tables_.end()) tables_.push_back(std::move(*table));
            // "voltage-states<n>-sram" is the table of the cluster whose driver identifier is n.
            const std::string_view number = std::string_view(name).substr(14, name.size() - 14 - 5);
            std::uint64_t driverID = 0;
            auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), driverID);
            if (!number.empty() && error == std::errc() && end == number.data() + number.size())
                tableOfDriver_.emplace(driverID, index);
        }
    }
}

// Each 8-byte record holds a little-endian 32-bit frequency in its first 4 bytes, and zero records
// are skipped. When every value lies between 1e5 and 2e7 they are taken as kilohertz, so 2400000
// becomes 2.4e9 Hz. The result must lie in 1e8..2e10 Hz and be strictly increasing.
std::optional<std::vector<double>> SensorPerformanceHardware::frequencyTable(std::span<const std::uint8_t> block) {
    if (block.size() < 8 || block.size() > 2048 || block.size() % 8 != 0) return std::nullopt;
    std::vector<double> values;
    for (std::size_t offset = 0; offset < block.size(); offset += 8) {
        std::uint32_t frequency = static_cast<std::uint32_t>(block[offset]) |
                                  static_cast<std::uint32_t>(block[offset + 1]) << 8 |
                                  static_cast<std::uint32_t>(block[offset + 2]) << 16 |
                                  static_cast<std::uint32_t>(block[offset + 3]) << 24;
        if (frequency != 0) values.push_back(static_cast<double>(frequency));
    }
    if (std::all_of(values.begin(), values.end(), [](double v) { return v >= 100000.0 && v <= 20000000.0; })) {
        for (double& value : values) value *= 1000.0;
    }
    if (values.empty()) return std::nullopt;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] < 100000000.0 || values[i] > 20000000000.0) return std::nullopt;
        if (i > 0 && !(values[i] > values[i - 1])) return std::nullopt;
    }
    return values;
}

std::vector<SensorReading> SensorPerformanceHardware::readings(std::int64_t limit) {
    if (limit < 0 || limit > static_cast<std::int64_t>(SensorSnapshot::maximumReadings)) {
        reportReaderRefusal("Performance reading limit is out of range", "SensorPerformanceHardware.readings",
                            {{"limit", std::to_string(limit)}});
        return {};
    }
    std::optional<PerformanceSample> sample = source_ ? source_->createSample() : std::nullopt;
    // A failed sample drops the previous one, so the next delta never spans the gap.
    if (!sample) {
        previous_.reset();
        previousUptime_.reset();
        return {};
    }
    const double now = uptime_();
    std::optional<PerformanceSample> delta;
    // A delta is made only when the previous sample is strictly older and at most
    // `maximumSampleAge` seconds old. Otherwise the raw sample is used, and because `delta` is
    // absent every value stays absent while the keys are still reported.
    if (previousUptime_ && previous_ && now - *previousUptime_ > 0 && now - *previousUptime_ <= maximumSampleAge)
        delta = source_->createSamplesDelta(*previous_, *sample);

    // Every way out from here keeps the new sample for the next call.
    previous_ = std::move(sample);
    previousUptime_ = now;
    const PerformanceSample& data = delta ? *delta : *previous_;
    if (!data.channels || data.channels->size() > maximumChannels) return {};

    const std::size_t limitCount = static_cast<std::size_t>(limit);
    // Two slots are kept for the cluster keys: with limit 10, at most 8 frequency readings.
    const std::size_t frequencyLimit = limitCount >= 2 ? limitCount - 2 : 0;
    std::set<std::string> clusterKeys, excludedKeys, frequencyKeys;
    std::map<std::string, double> activeSums, totalSums;
    std::vector<SensorReading> result;

    for (const PerformanceChannel& channel : *data.channels) {
        if (!channel.name || channel.name->size() > maximumChannelNameBytes || !channel.subgroup) continue;
        bool core = *channel.subgroup == coreSubgroup;
        if (!core && *channel.subgroup != complexSubgroup) continue;
        const std::string& name = *channel.name;
        std::string key;
        // The name prefix picks the cluster: ECPU goes to efficiency, while PCPU and MCPU go to
        // performance.
        if (name.rfind("ECPU", 0) == 0) key = "cpu.efficiency";
        else if (name.rfind("PCPU", 0) == 0 || name.rfind("MCPU", 0) == 0) key = "cpu.performance";
        else continue;

        const std::int32_t count = channel.stateCount;
        // A core channel with a bad state count voids its whole cluster's fraction; a complex one
        // is just skipped.
        if (count < 1 || count > maximumStates) {
            if (core) excludedKeys.insert(key);
            continue;
        }
        std::vector<StateEntry> states = stateList(channel, count);
        double active = 0, total = 0;
        for (const StateEntry& state : states) {
            if (state.active) active += state.duration;
            total += state.duration;
        }
        const bool complete = states.size() == static_cast<std::size_t>(count);

        // The cluster key is always reported, but any core channel that is incomplete or has zero
        // total voids the cluster's value.
        if (core) {
            clusterKeys.insert(key);
            if (delta && complete && std::isfinite(total) && total > 0) {
                activeSums[key] += active;
                totalSums[key] += total;
            } else {
                excludedKeys.insert(key);
            }
            continue;
        }

        std::optional<double> value;
        const std::vector<double>* table = nullptr;
        std::size_t matches = 0;
        // The cluster's own table when one is named after its driver identifier: clusters with
        // the same number of steps at different clocks are told apart by it, not by length.
        auto own = channel.driverID ? tableOfDriver_.find(*channel.driverID) : tableOfDriver_.end();
        // The driver's own table is used when its length matches. Otherwise exactly one table of
        // that length must exist; two or more candidates leave `matches` above 1 and no value.
        if (own != tableOfDriver_.end() && tables_[own->second].size() == states.size()) {
            table = &tables_[own->second];
            matches = 1;
        } else {
            for (const std::vector<double>& candidate : tables_) {
                if (candidate.size() == states.size()) {
                    table = &candidate;
                    ++matches;
                }
            }
        }
        // Example: table [1e9, 2e9] Hz and durations [1, 3], both active, so active is 4. The sum
        // is 1e9·0.25 + 2e9·0.75 = 1.75e9, which divides down to 1750 MHz.
        if (delta && complete && matches == 1 && std::isfinite(active) && active > 0) {
            double sum = 0;
            for (std::size_t i = 0; i < states.size(); ++i) sum += (*table)[i] * (states[i].duration / active);
            value = sum / 1000000.0;
        }
        // Only channels with a driver identifier give a frequency reading, whose key holds the
        // identifier and the channel name.
        if (!channel.driverID) continue;
        // The snapshot refuses as a whole a key outside printable ASCII, a key given twice and an
        // average outside the megahertz range; such a channel is left out here instead, or keeps
        // its reading without the value.
        std::string frequencyKey = "frequency:" + std::to_string(*channel.driverID) + ":" + name;
        bool printable = std::all_of(name.begin(), name.end(), [](char c) { return c >= 32 && c <= 126; });
        if (!printable || !frequencyKeys.insert(frequencyKey).second) continue;
        if (value && !SensorReading::range(SensorReading::Unit::megahertz).contains(*value)) value.reset();
        if (result.size() < frequencyLimit)
            result.emplace_back(std::move(frequencyKey), SensorReading::Unit::megahertz, value);
    }

    // The set orders the keys, so cpu.efficiency comes before cpu.performance. Active 30 over
    // total 120 gives 0.25.
    for (const std::string& key : clusterKeys) {
        if (result.size() >= limitCount) break;
        std::optional<double> value;
        if (!excludedKeys.count(key) && totalSums[key] > 0) value = activeSums[key] / totalSums[key];
        result.emplace_back(key, SensorReading::Unit::fraction, value);
    }
    return result;
}

}  // namespace TessivaneSensors
