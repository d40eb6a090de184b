/*
 * Reads the seccomp mode and filter count out of a /proc status text; thisProcessFiltered applies
 * that parse to this process's own status and reports true only for mode 2.
 */
#include "TessivaneSensors/platform/process/SystemCallFilters.h"

#include <charconv>

#include "TessivaneSensors/platform/SmallFile.h"

namespace TessivaneSensors {

std::optional<SystemCallFilters> SystemCallFilters::parse(std::string_view status) {
    SystemCallFilters out;
    bool sawMode = false, malformed = false;
    std::size_t position = 0;
    while (position < status.size()) {
        std::size_t end = status.find('\n', position);
        if (end == std::string_view::npos) end = status.size();
        const std::string_view line = status.substr(position, end - position);
        position = end + 1;
        auto value = [&](std::string_view key) -> std::optional<unsigned> {
            // Matched as a line prefix: "Seccomp_filters:" never matches "Seccomp:", since '_'
            // follows "Seccomp", so checking the mode key first cannot swallow the count line.
            if (line.substr(0, key.size()) != key) return std::nullopt;
            std::string_view rest = line.substr(key.size());
            while (!rest.empty() && (rest.front() == '\t' || rest.front() == ' ')) rest.remove_prefix(1);
            unsigned number = 0;
            const auto [last, error] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
            // For example "Seccomp:\t2x" stops before 'x' and marks the whole text malformed, as
            // does an empty value.
            if (rest.empty() || error != std::errc() || last != rest.data() + rest.size()) {
                malformed = true;
                return std::nullopt;
            }
            return number;
        };
        if (const auto mode = value("Seccomp:")) {
            out.mode = *mode;
            sawMode = true;
        } else if (const auto count = value("Seccomp_filters:")) {
            out.count = *count;
        }
    }
    if (malformed) return std::nullopt;
    // With neither line present, count stays empty and the result reads as mode 0.
    return sawMode || !out.count ? std::optional(out) : std::nullopt;
}

bool SystemCallFilters::thisProcessFiltered() {
    // A status that cannot be read within 64 KiB yields false.
    const std::optional<std::string> status = SmallFile::read("/proc/self/status", 64 * 1024);
    const std::optional<SystemCallFilters> filters = status ? parse(*status) : std::nullopt;
    return filters && filters->mode == 2;
}

}  // namespace TessivaneSensors
