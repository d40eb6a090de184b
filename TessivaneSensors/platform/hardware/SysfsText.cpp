/*
 * Reads small attribute files through SmallFile and parses their text strictly. read drops one
 * trailing line end and trim strips ASCII white space. The integer parsers accept a value only
 * when from_chars consumes the whole view. readInteger chains read, trim and parseInteger, and
 * parseCpuList splits a CPU set into parts and expands each through parseUnsigned.
 */
#include "TessivaneSensors/platform/hardware/SysfsText.h"

#include <charconv>

#include "TessivaneSensors/platform/SmallFile.h"

namespace TessivaneSensors::SysfsText {

std::optional<std::string> read(const std::filesystem::path& path, std::size_t limit) {
    std::optional<std::string> text = SmallFile::read(path.c_str(), limit);
    // Only one "\n" goes, so "42\n\n" keeps a line end; callers that parse numbers trim first.
    if (text && !text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

std::string_view trim(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

std::optional<std::int64_t> parseInteger(std::string_view text) {
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text makes the value absent rather than cut short: "12abc" stops at 'a', so end
    // misses the view's end.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> parseUnsigned(std::string_view text) {
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::int64_t> readInteger(const std::filesystem::path& path) {
    std::optional<std::string> text = read(path);
    if (!text) return std::nullopt;
    return parseInteger(trim(*text));
}

std::optional<std::vector<unsigned>> parseCpuList(std::string_view text, std::size_t limit) {
    // The kernel writes CPU sets both ways: "0-3,8" (cpulist files such as cpu_atom/cpus) and
    // "0 1 2 3" (cpufreq's related_cpus and affected_cpus). Commas and white space both separate.
    auto isSeparator = [](char c) { return c == ',' || c == ' ' || c == '\t' || c == '\n'; };
    std::vector<unsigned> cpus;
    std::size_t at = 0;
    while (at < text.size()) {
        if (isSeparator(text[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < text.size() && !isSeparator(text[end])) ++end;
        std::string_view part = text.substr(at, end - at);
        at = end;
        // A part without a dash is one CPU. "3-" leaves an empty last half and "-3" an empty first
        // half; parseUnsigned rejects both, so the whole set is absent.
        std::size_t dash = part.find('-');
        std::optional<std::uint64_t> first = parseUnsigned(part.substr(0, dash));
        std::optional<std::uint64_t> last =
            dash == std::string_view::npos ? first : parseUnsigned(part.substr(dash + 1));
        if (!first || !last || *last < *first || *last > 1u << 20) return std::nullopt;
        // Checked before expanding, so a huge range is never pushed: with limit 4096 and 4000 CPUs
        // collected, "0-99" needs 100 more than the 96 left and the set is absent.
        if (*last - *first + 1 > limit - cpus.size()) return std::nullopt;
        for (std::uint64_t cpu = *first; cpu <= *last; ++cpu) cpus.push_back(static_cast<unsigned>(cpu));
    }
    return cpus;
}

}  // namespace TessivaneSensors::SysfsText
