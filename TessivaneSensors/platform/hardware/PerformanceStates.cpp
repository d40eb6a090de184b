/*
 * Reads per-core CPU time, split into idle and active, from procRoot's stat, and per-policy
 * frequency residency from cpufreq time_in_state, and turns both into performance channels. The
 * constructor fixes once which cores count as efficiency cores and which cpufreq policies exist.
 * createSample reads cumulative counters on each call, and createSamplesDelta subtracts two such
 * samples channel by channel. powerManagerEntries reads the same time_in_state files again and
 * encodes only their frequencies as bytes.
 */
#include "TessivaneSensors/platform/hardware/PerformanceStates.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "TessivaneSensors/platform/hardware/SysfsText.h"

namespace TessivaneSensors {

namespace {

constexpr std::string_view coreSubgroup = "CPU Core Performance States";
constexpr std::string_view complexSubgroup = "CPU Complex Performance States";

// Splits on runs of spaces and tabs and drops empty fields, so "  600000\t 12 " gives two fields.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    while (!line.empty()) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        std::size_t end = line.find_first_of(" \t");
        out.push_back(line.substr(0, end));
        line = end == std::string_view::npos ? std::string_view() : line.substr(end);
    }
    return out;
}

// Only the state names are compared, in order; residencies may differ, as a delta needs.
bool sameStates(const PerformanceChannel& a, const PerformanceChannel& b) {
    if (a.states.size() != b.states.size()) return false;
    for (std::size_t i = 0; i < a.states.size(); ++i) {
        if (a.states[i].name != b.states[i].name) return false;
    }
    return true;
}

}  // namespace

std::vector<PerformanceStates::CpuTimes> PerformanceStates::parseStat(std::string_view stat) {
    std::vector<CpuTimes> cpus;
    while (!stat.empty()) {
        std::size_t end = stat.find('\n');
        std::string_view line = stat.substr(0, end);
        stat = end == std::string_view::npos ? std::string_view() : stat.substr(end + 1);
        std::vector<std::string_view> parts = fields(line);
        // "cpuN user nice system idle iowait irq softirq ..." — the summary line "cpu" is not a core.
        if (parts.size() < 8 || parts[0].size() <= 3 || parts[0].substr(0, 3) != "cpu") continue;
        std::optional<std::uint64_t> cpu = SysfsText::parseUnsigned(parts[0].substr(3));
        if (!cpu || *cpu > 1u << 20) continue;
        std::int64_t ticks[7];
        bool valid = true;
        for (int i = 0; i < 7 && valid; ++i) {
            std::optional<std::uint64_t> value = SysfsText::parseUnsigned(parts[static_cast<std::size_t>(i) + 1]);
            // Each counter is capped at 2^60, so a sum of five stays below the int64 maximum of
            // about 2^63.
            valid = value && *value <= (1ULL << 60);
            if (valid) ticks[i] = static_cast<std::int64_t>(*value);
        }
        if (!valid) continue;
        // Idle is idle plus iowait, and active is user, nice, system, irq and softirq; "cpu0 10 2
        // 3 100 5 1 1" gives idle 105 and active 17, and counters after the seventh are ignored.
        cpus.push_back({static_cast<unsigned>(*cpu), ticks[3] + ticks[4], ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6]});
    }
    return cpus;
}

std::optional<std::vector<PerformanceStates::FrequencyTime>> PerformanceStates::parseTimeInState(std::string_view text) {
    std::vector<FrequencyTime> lines;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        std::vector<std::string_view> parts = fields(line);
        if (parts.empty()) continue;
        // One malformed line rejects the whole file rather than yielding a partial table; blank
        // lines were skipped above.
        if (parts.size() != 2) return std::nullopt;
        std::optional<std::uint64_t> frequency = SysfsText::parseUnsigned(parts[0]);
        std::optional<std::uint64_t> time = SysfsText::parseUnsigned(parts[1]);
        if (!frequency || !time || *frequency > 0xFFFFFFFFu || *time > (1ULL << 60)) return std::nullopt;
        lines.push_back({*frequency, static_cast<std::int64_t>(*time)});
    }
    // Sorted by frequency so that state Vi is the i-th lowest: "1800000 50" then "600000 200"
    // become V0 = 200 at 600000 kHz and V1 = 50.
    std::sort(lines.begin(), lines.end(),
              [](const FrequencyTime& a, const FrequencyTime& b) { return a.kilohertz < b.kilohertz; });
    return lines;
}

PerformanceStates::PerformanceStates(std::filesystem::path sysRoot, std::filesystem::path procRoot)
    : sysRoot_(std::move(sysRoot)), procRoot_(std::move(procRoot)) {
    const std::filesystem::path cpuFolder = sysRoot_ / "devices/system/cpu";

    // A cpu_atom/cpus list names the efficiency cores directly; if it does not parse, no core
    // counts as one.
    if (std::optional<std::string> atoms = SysfsText::read(sysRoot_ / "devices/cpu_atom/cpus")) {
        efficiencyCores_ = SysfsText::parseCpuList(*atoms).value_or(std::vector<unsigned>{});
    } else {
        std::map<unsigned, std::int64_t> capacities;
        std::error_code error;
        for (std::filesystem::directory_iterator it(cpuFolder, error), end; !error && it != end; it.increment(error)) {
            std::string name = it->path().filename().string();
            // Entries such as "cpufreq" and "cpuidle" pass this prefix test but fail the number
            // parse below.
            if (name.rfind("cpu", 0) != 0) continue;
            std::optional<std::uint64_t> cpu = SysfsText::parseUnsigned(std::string_view(name).substr(3));
            if (!cpu || *cpu > 1u << 20) continue;
            if (std::optional<std::int64_t> capacity = SysfsText::readInteger(it->path() / "cpu_capacity"))
                capacities[static_cast<unsigned>(*cpu)] = *capacity;
        }
        std::int64_t largest = 0;
        for (const auto& [cpu, capacity] : capacities) largest = std::max(largest, capacity);
        for (const auto& [cpu, capacity] : capacities) {
            // Cores below the largest capacity are efficiency cores: capacities 512, 512 and 1024
            // mark the first two, while equal capacities, or none readable, mark none.
            if (capacity < largest) efficiencyCores_.push_back(cpu);
        }
    }
    // Sorted because isEfficiencyCore looks cores up with binary_search.
    std::sort(efficiencyCores_.begin(), efficiencyCores_.end());

    std::error_code error;
    for (std::filesystem::directory_iterator it(cpuFolder / "cpufreq", error), end; !error && it != end;
         it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.rfind("policy", 0) != 0) continue;
        std::optional<std::uint64_t> number = SysfsText::parseUnsigned(std::string_view(name).substr(6));
        if (!number || *number > 1u << 20) continue;
        std::optional<std::string> related = SysfsText::read(it->path() / "related_cpus");
        if (!related) related = SysfsText::read(it->path() / "affected_cpus");
        std::optional<std::vector<unsigned>> cpus = related ? SysfsText::parseCpuList(*related) : std::nullopt;
        // A policy is classed by the first CPU it lists; without a readable list it counts as a
        // performance policy.
        bool efficiency = cpus && !cpus->empty() && isEfficiencyCore(cpus->front());
        policies_.push_back({static_cast<unsigned>(*number), efficiency, it->path()});
    }
    // Directory order is unspecified, so policies are sorted by number to give a stable channel
    // order.
    std::sort(policies_.begin(), policies_.end(), [](const Policy& a, const Policy& b) { return a.number < b.number; });
}

bool PerformanceStates::isEfficiencyCore(unsigned cpu) const {
    return std::binary_search(efficiencyCores_.begin(), efficiencyCores_.end(), cpu);
}

std::unique_ptr<PerformanceStates> PerformanceStates::subscribe(const std::filesystem::path& sysRoot,
                                                                const std::filesystem::path& procRoot) {
    std::optional<std::string> stat = SysfsText::read(procRoot / "stat", 1 << 20);
    // Without a readable stat holding at least one per-core line no instance is made, and the
    // caller gets null.
    if (!stat || parseStat(*stat).empty()) return nullptr;
    return std::unique_ptr<PerformanceStates>(new PerformanceStates(sysRoot, procRoot));
}

std::optional<PerformanceSample> PerformanceStates::createSample() {
    std::optional<std::string> stat = SysfsText::read(procRoot_ / "stat", 1 << 20);
    // Only a failed read of stat fails the sample; a policy whose time_in_state is missing,
    // malformed or empty just adds no channel.
    if (!stat) return std::nullopt;
    std::vector<PerformanceChannel> channels;
    for (const CpuTimes& cpu : parseStat(*stat)) {
        PerformanceChannel channel;
        // Core channels take the CPU number and policy channels the policy number, so one name can
        // appear in both subgroups; the subgroup tells them apart.
        channel.name = (isEfficiencyCore(cpu.cpu) ? "ECPU" : "PCPU") + std::to_string(cpu.cpu);
        channel.subgroup = std::string(coreSubgroup);
        channel.driverID = cpu.cpu;
        channel.states = {{"IDLE", cpu.idle}, {"ACTIVE", cpu.active}};
        channel.stateCount = 2;
        channels.push_back(std::move(channel));
    }
    for (const Policy& policy : policies_) {
        std::optional<std::string> text = SysfsText::read(policy.folder / "stats/time_in_state", 1 << 16);
        std::optional<std::vector<FrequencyTime>> times = text ? parseTimeInState(*text) : std::nullopt;
        if (!times || times->empty()) continue;
        PerformanceChannel channel;
        channel.name = (policy.efficiency ? "ECPU" : "PCPU") + std::to_string(policy.number);
        channel.subgroup = std::string(complexSubgroup);
        channel.driverID = policy.number;
        for (std::size_t i = 0; i < times->size(); ++i)
            channel.states.push_back({"V" + std::to_string(i), (*times)[i].time});
        channel.stateCount = static_cast<std::int32_t>(channel.states.size());
        channels.push_back(std::move(channel));
    }
    return PerformanceSample{std::move(channels)};
}

std::optional<PerformanceSample> PerformanceStates::createSamplesDelta(const PerformanceSample& earlier,
                                                                       const PerformanceSample& later) {
    if (!earlier.channels || !later.channels) return std::nullopt;
    std::vector<PerformanceChannel> channels;
    for (const PerformanceChannel& now : *later.channels) {
        // A channel that was not there before (a CPU come online) has no interval yet.
        auto before = std::find_if(earlier.channels->begin(), earlier.channels->end(), [&](const PerformanceChannel& c) {
            // Channels are matched on name, subgroup, driverID and state names, so a policy whose
            // frequency table changed is left out of the delta rather than subtracted state by
            // state.
            return c.name == now.name && c.subgroup == now.subgroup && c.driverID == now.driverID && sameStates(c, now);
        });
        if (before == earlier.channels->end()) continue;
        PerformanceChannel difference = now;
        for (std::size_t i = 0; i < difference.states.size(); ++i)
            difference.states[i].residency = now.states[i].residency - before->states[i].residency;
        channels.push_back(std::move(difference));
    }
    return PerformanceSample{std::move(channels)};
}

std::vector<std::vector<RegistryDataProperty>> PerformanceStates::powerManagerEntries() {
    std::vector<RegistryDataProperty> properties;
    for (const Policy& policy : policies_) {
        std::optional<std::string> text = SysfsText::read(policy.folder / "stats/time_in_state", 1 << 16);
        std::optional<std::vector<FrequencyTime>> times = text ? parseTimeInState(*text) : std::nullopt;
        if (!times || times->empty()) continue;
        RegistryDataProperty property;
        property.name = "voltage-states" + std::to_string(policy.number) + "-sram";
        for (const FrequencyTime& line : *times) {
            // Frequencies were capped at 32 bits when parsed, so this cast keeps them whole.
            std::uint32_t kilohertz = static_cast<std::uint32_t>(line.kilohertz);
            // Each state takes eight bytes, the frequency in kHz least significant byte first and
            // then four zeros: 600000 kHz (0x927C0) becomes C0 27 09 00 00 00 00 00. Residency
            // times are not encoded.
            for (int i = 0; i < 4; ++i) property.bytes.push_back(static_cast<std::uint8_t>(kilohertz >> (8 * i)));
            for (int i = 0; i < 4; ++i) property.bytes.push_back(0);
        }
        properties.push_back(std::move(property));
    }
    // The result is either empty or one entry holding every policy's property.
    if (properties.empty()) return {};
    return {std::move(properties)};
}

}  // namespace TessivaneSensors
