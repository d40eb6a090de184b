// Text of /proc and of system files as the kernel and the distribution write it: a process's
// status line, status and io files, memory counts, its memory map (whose paths name files the
// process chose), the boot time, cpuinfo and os-release. Any
// bytes are refused cleanly; a process status line built from any name and any numbers reads
// back exactly, however the name tries to look like later fields.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/app/SystemInfo.h"
#include "TessivaneSensors/platform/hardware/CpuBrand.h"
#include "TessivaneSensors/platform/kernel/CodeRule.h"
#include "TessivaneSensors/platform/process/FirstLook.h"
#include "TessivaneSensors/platform/process/ProcessStat.h"
#include "TessivaneSensors/platform/process/ProcessStatus.h"

using namespace TessivaneSensors;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whatever the text, accepted values obey their contracts.
void parseAnything(std::string_view text) {
    if (const auto stat = ProcessStat::parse(text)) {
        if (stat->pid <= 0 || stat->parentPid < 0) std::abort();
        if (text.find(" (" + stat->name + ")") == std::string_view::npos) std::abort();
    }
    if (const auto status = ProcessStatus::parse(text)) {
        // The footprint is the sum of both figures, or absent when that does not fit.
        if (const auto footprint = status->physicalFootprint()) {
            if (*footprint - *status->swappedBytes != *status->residentAnonymousBytes) std::abort();
        }
    }
    (void)ProcessIO::parse(text);
    if (const auto boot = ProcessStat::parseBootTime(text); boot && *boot == 0) std::abort();
    (void)ProcessStat::parseStatmResidentPages(text);
    if (const auto brand = CpuBrand::parse(text)) {
        if (brand->empty() || !Unicode::isValidUtf8(*brand) || isSpace(brand->front()) || isSpace(brand->back()))
            std::abort();
    }
    if (const auto version = SystemInfo::operatingSystemVersionString(std::string(text))) {
        if (version->empty()) std::abort();
    }
    // Each line as a line of maps or smaps: a region's path lies within its line, after its fields.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view one = text.substr(start, end - start);
        CodeRule::Line line;
        if (CodeRule::parseLine(one.data(), one.size(), line)) {
            if (line.path < one.data() || line.path + line.pathLength > one.data() + one.size()) std::abort();
            if (line.path == one.data()) std::abort();
        }
        start = end + 1;
    }
    // The same bytes as a path and as an environment entry, as the code rule reads them.
    const std::string terminated(text.substr(0, text.find('\0')));
    (void)CodeRule::inSystemFolder(terminated.c_str());
    (void)FirstLook::dropped(terminated.c_str());
}

// A status line as the kernel writes it, from values the input chooses.
void roundTripStatusLine(FuzzedDataProvider& input) {
    ProcessStat expected;
    expected.pid = input.ConsumeIntegralInRange<pid_t>(1, std::numeric_limits<pid_t>::max());
    // The kernel's command name: up to 15 bytes of anything but NUL (parentheses, spaces and
    // line ends included: a process chooses its own name).
    std::string name = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<std::size_t>(0, 15));
    for (char& c : name)
        if (c == '\0') c = ')';
    expected.name = name;
    static constexpr char states[] = "RSDTtZXIPKWx";
    expected.state = states[input.ConsumeIntegralInRange<std::size_t>(0, sizeof states - 2)];
    expected.parentPid = input.ConsumeIntegralInRange<pid_t>(0, std::numeric_limits<pid_t>::max());
    expected.flags = input.ConsumeIntegral<std::uint32_t>();
    expected.userTicks = input.ConsumeIntegral<std::uint64_t>();
    expected.systemTicks = input.ConsumeIntegral<std::uint64_t>();
    expected.threads = input.ConsumeIntegral<std::int64_t>();
    expected.startTicks = input.ConsumeIntegral<std::uint64_t>();
    expected.virtualBytes = input.ConsumeIntegral<std::uint64_t>();
    expected.residentPages = input.ConsumeIntegral<std::int64_t>();
    const bool withCode = input.ConsumeBool();
    if (withCode) {
        expected.startCode = input.ConsumeIntegral<std::uint64_t>();
        expected.endCode = input.ConsumeIntegral<std::uint64_t>();
        expected.startStack = input.ConsumeIntegral<std::uint64_t>();
    }
    const auto n = [](auto value) { return std::to_string(value); };
    std::string line = n(expected.pid) + " (" + expected.name + ") " + expected.state + " " + n(expected.parentPid) +
                       " 1 1 0 -1 " + n(expected.flags) + " 10 0 0 0 " + n(expected.userTicks) + " " +
                       n(expected.systemTicks) + " 0 0 20 0 " + n(expected.threads) + " 0 " + n(expected.startTicks) +
                       " " + n(expected.virtualBytes) + " " + n(expected.residentPages);
    if (withCode) {
        line += " 18446744073709551615 " + n(expected.startCode) + " " + n(expected.endCode) + " " +
                n(expected.startStack) + " 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0";
    }
    line += "\n";
    const auto parsed = ProcessStat::parse(line);
    if (!parsed || parsed->pid != expected.pid || parsed->name != expected.name || parsed->state != expected.state ||
        parsed->parentPid != expected.parentPid || parsed->flags != expected.flags ||
        parsed->userTicks != expected.userTicks || parsed->systemTicks != expected.systemTicks ||
        parsed->threads != expected.threads || parsed->startTicks != expected.startTicks ||
        parsed->virtualBytes != expected.virtualBytes || parsed->residentPages != expected.residentPages ||
        parsed->startCode != expected.startCode || parsed->endCode != expected.endCode ||
        parsed->startStack != expected.startStack)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    parseAnything(std::string_view(reinterpret_cast<const char*>(data), size));
    FuzzedDataProvider input(data, size);
    roundTripStatusLine(input);
    return 0;
}
