// Text of sysfs attribute files and of the per-CPU counters: hwmon values, CPU sets, cpufreq
// residency tables and the CPU lines of /proc/stat. Any bytes are refused cleanly, and what is
// accepted is what the text says: integers agree with a plain decimal reading, a CPU set written
// back as ranges reads the same, residency tables come sorted and counters never go negative.

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/platform/hardware/PerformanceStates.h"
#include "TessivaneSensors/platform/hardware/SmcKeyTable.h"
#include "TessivaneSensors/platform/hardware/SysfsText.h"
#include "fuzz/ReferenceDecimal.h"

using namespace TessivaneSensors;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string ranges(const std::vector<unsigned>& cpus) {
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t j = i;
        while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
        if (!text.empty()) text += ',';
        text += std::to_string(cpus[i]);
        if (j > i) text += '-' + std::to_string(cpus[j]);
        i = j + 1;
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::string_view trimmed = SysfsText::trim(text);
    if (!trimmed.empty() && (isSpace(trimmed.front()) || isSpace(trimmed.back()))) std::abort();
    if (SysfsText::parseInteger(text) != Fuzzing::decimal<std::int64_t>(text)) std::abort();
    if (SysfsText::parseUnsigned(text) != Fuzzing::decimal<std::uint64_t>(text)) std::abort();

    const auto temperature = HwmonValue::scale(HwmonQuantity::temperature, text);
    const auto whole = Fuzzing::decimal<std::int64_t>(trimmed);
    if (temperature.has_value() != whole.has_value()) std::abort();
    if (const auto fan = HwmonValue::scale(HwmonQuantity::fanSpeed, text); fan && *fan != static_cast<double>(*whole))
        std::abort();
    (void)HwmonValue::scale(HwmonQuantity::power, text);

    constexpr std::size_t limit = 4096;
    if (const auto cpus = SysfsText::parseCpuList(text, limit)) {
        if (cpus->size() > limit) std::abort();
        for (const unsigned cpu : *cpus)
            if (cpu > (1u << 20)) std::abort();
        // Read again from its own plain form, a CPU set is the same set.
        std::vector<unsigned> sorted = *cpus;
        std::sort(sorted.begin(), sorted.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        const auto again = SysfsText::parseCpuList(ranges(sorted), limit);
        if (!again || *again != sorted) std::abort();
    }

    for (const auto& cpu : PerformanceStates::parseStat(text))
        if (cpu.idle < 0 || cpu.active < 0 || cpu.cpu > (1u << 20)) std::abort();
    if (const auto table = PerformanceStates::parseTimeInState(text)) {
        for (std::size_t i = 0; i < table->size(); ++i) {
            if ((*table)[i].time < 0 || (*table)[i].kilohertz > 0xFFFFFFFFu) std::abort();
            if (i > 0 && (*table)[i - 1].kilohertz > (*table)[i].kilohertz) std::abort();
        }
    }
    return 0;
}
