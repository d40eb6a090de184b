#include "TessivaneSensors/platform/hardware/CpuBrand.h"

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/hardware/SysfsText.h"

namespace TessivaneSensors::CpuBrand {

std::optional<std::string> parse(std::string_view cpuinfo) {
    static constexpr std::string_view fields[] = {"model name", "Model", "Hardware"};
    for (std::string_view field : fields) {
        std::string_view rest = cpuinfo;
        while (!rest.empty()) {
            std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos || SysfsText::trim(line.substr(0, colon)) != field) continue;
            std::string_view value = SysfsText::trim(line.substr(colon + 1));
            // The kernel passes firmware text on as it is: make it well-formed before anyone encodes it.
            if (!value.empty()) return Unicode::sanitizeUtf8(value);
        }
    }
    return std::nullopt;
}

std::optional<std::string> read(const std::filesystem::path& procRoot) {
    // cpuinfo grows with the CPU count; 4 MiB holds several hundred CPUs.
    std::optional<std::string> text = SysfsText::read(procRoot / "cpuinfo", 4 << 20);
    if (!text) return std::nullopt;
    return parse(*text);
}

}  // namespace TessivaneSensors::CpuBrand
