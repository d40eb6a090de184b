#include "TessivaneSensors/platform/process/ProcessStat.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <type_traits>

#include "TessivaneSensors/platform/SmallFile.h"

namespace TessivaneSensors {
namespace {

template <typename T>
bool parseNumber(std::string_view token, T& out) {
    if (token.empty()) return false;
    const char* first = token.data();
    const char* last = token.data() + token.size();
    if constexpr (std::is_unsigned_v<T>) {
        if (*first == '-' || *first == '+') return false;
    }
    auto [end, error] = std::from_chars(first, last, out);
    return error == std::errc() && end == last;
}

}  // namespace

std::optional<ProcessStat> ProcessStat::parse(std::string_view text) {
    // "<pid> (<name>) <state> <ppid> ..." — the name may itself hold ") ", so it ends at the
    // last ")" of the line.
    const auto open = text.find(" (");
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;

    ProcessStat stat;
    if (!parseNumber(text.substr(0, open), stat.pid) || stat.pid <= 0) return std::nullopt;
    stat.name = std::string(text.substr(open + 2, close - open - 2));

    std::string_view rest = text.substr(close + 1);
    // fields[0] is field 3 of proc(5), the state; the fields after the last one used are only
    // counted (a whole process walk parses this line for every process: nothing is allocated).
    std::array<std::string_view, 28 - 2> fields;
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n')) ++i;
        const std::size_t start = i;
        while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n') ++i;
        if (i > start) {
            if (count < fields.size()) fields[count] = rest.substr(start, i - start);
            ++count;
        }
    }
    // Everything up to rss (field 24) must be there.
    constexpr std::size_t required = 24 - 2;
    if (count < required) return std::nullopt;
    auto field = [&](int number) { return fields[static_cast<std::size_t>(number - 3)]; };

    if (field(3).size() != 1) return std::nullopt;
    stat.state = field(3)[0];
    // Signed fields that are present but unused are still checked, so a line with a shifted
    // layout is refused rather than read at the wrong offsets.
    std::int64_t ignored = 0;
    for (int number : {5, 6, 7, 8, 16, 17, 18, 19, 21}) {
        if (!parseNumber(field(number), ignored)) return std::nullopt;
    }
    std::uint64_t unsignedIgnored = 0;
    for (int number : {10, 11, 12, 13}) {
        if (!parseNumber(field(number), unsignedIgnored)) return std::nullopt;
    }
    if (!parseNumber(field(4), stat.parentPid) || stat.parentPid < 0) return std::nullopt;
    if (!parseNumber(field(9), stat.flags)) return std::nullopt;
    if (!parseNumber(field(14), stat.userTicks)) return std::nullopt;
    if (!parseNumber(field(15), stat.systemTicks)) return std::nullopt;
    if (!parseNumber(field(20), stat.threads)) return std::nullopt;
    if (!parseNumber(field(22), stat.startTicks)) return std::nullopt;
    if (!parseNumber(field(23), stat.virtualBytes)) return std::nullopt;
    if (!parseNumber(field(24), stat.residentPages)) return std::nullopt;
    if (count >= 28 - 2) {
        if (!parseNumber(field(26), stat.startCode) || !parseNumber(field(27), stat.endCode) ||
            !parseNumber(field(28), stat.startStack))
            return std::nullopt;
    }
    return stat;
}

std::optional<ProcessStat> ProcessStat::read(pid_t pid, const std::string& procRoot) {
    int ignored = 0;
    return read(pid, ignored, procRoot);
}

std::optional<ProcessStat> ProcessStat::read(pid_t pid, int& error, const std::string& procRoot) {
    error = EINVAL;
    if (pid <= 0) return std::nullopt;
    const std::string path = procRoot + "/" + std::to_string(pid) + "/stat";
    auto text = SmallFile::read(path.c_str(), 64 * 1024, error, SmallFile::Reads::oneRecord);
    if (!text) return std::nullopt;
    std::optional<ProcessStat> stat = parse(*text);
    error = stat ? 0 : EINVAL;
    return stat;
}

std::optional<ProcessStat> ProcessStat::readAt(int procPidDirectory) {
    auto text = SmallFile::readAt(procPidDirectory, "stat", 64 * 1024, SmallFile::Reads::oneRecord);
    if (!text) return std::nullopt;
    return parse(*text);
}

std::optional<std::uint64_t> ProcessStat::parseBootTime(std::string_view text) {
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(position, end - position);
        if (line.substr(0, 6) == "btime ") {
            std::string_view value = line.substr(6);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
            std::uint64_t seconds = 0;
            if (!parseNumber(value, seconds) || seconds == 0) return std::nullopt;
            return seconds;
        }
        position = end + 1;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> ProcessStat::bootTime() {
    // Read once: the kernel recomputes btime from the wall clock, so a clock step during the run
    // would otherwise shift every start time and break identities taken earlier in the run.
    static const std::optional<std::uint64_t> cached = []() -> std::optional<std::uint64_t> {
        auto text = SmallFile::read("/proc/stat", 1 << 20);
        if (!text) return std::nullopt;
        return parseBootTime(*text);
    }();
    return cached;
}

long ProcessStat::ticksPerSecond() {
    static const long cached = sysconf(_SC_CLK_TCK);
    return cached;
}

std::optional<ProcessStartTime> ProcessStat::startTime(std::uint64_t startTicks, std::uint64_t bootSeconds,
                                                       long ticksPerSecond) {
    if (ticksPerSecond <= 0) return std::nullopt;
    const auto hz = static_cast<std::uint64_t>(ticksPerSecond);
    const std::uint64_t whole = startTicks / hz;
    if (whole > std::numeric_limits<std::uint64_t>::max() - bootSeconds) return std::nullopt;
    ProcessStartTime time;
    time.seconds = bootSeconds + whole;
    // (ticks % hz) < hz, so the product stays far below 2^64 for any real tick rate.
    time.microseconds = (startTicks % hz) * 1000000u / hz;
    return time;
}

std::optional<ProcessStartTime> ProcessStat::startTime() const {
    auto boot = bootTime();
    if (!boot) return std::nullopt;
    return startTime(startTicks, *boot, ticksPerSecond());
}

std::optional<std::uint64_t> ProcessStat::parseStatmResidentPages(std::string_view text) {
    // "size resident shared text lib data dt", each a decimal page count, then a newline.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    std::uint64_t fields[7] = {};
    for (std::size_t i = 0; i < 7; ++i) {
        const std::size_t space = text.find(' ');
        if ((space == std::string_view::npos) != (i == 6)) return std::nullopt;
        if (!parseNumber(text.substr(0, space), fields[i])) return std::nullopt;
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
    }
    return fields[1];
}

std::optional<ProcessStartTime> ProcessStat::startTimeOf(pid_t pid) {
    auto stat = read(pid);
    if (!stat) return std::nullopt;
    return stat->startTime();
}

}  // namespace TessivaneSensors
