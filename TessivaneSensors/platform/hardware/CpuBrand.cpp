/*
 * Finds a processor or machine model string. parse scans a cpuinfo listing for the first non-empty
 * value of each field in turn, and model tries cpuinfo, the device-tree model, the DMI product
 * name and the machine name in that order. model takes the first of these that is non-empty and
 * within maximumBytes once repaired.
 */
#include "TessivaneSensors/platform/hardware/CpuBrand.h"

#include <sys/utsname.h>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/hardware/SysfsText.h"

namespace TessivaneSensors::CpuBrand {

std::optional<std::string> parse(std::string_view cpuinfo) {
    static constexpr std::string_view fields[] = {"model name", "Model", "Hardware"};
    // Each field is sought through the whole listing before the next is tried, so a "model name"
    // line anywhere wins over an earlier "Model" line.
    for (std::string_view field : fields) {
        std::string_view rest = cpuinfo;
        while (!rest.empty()) {
            std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            std::size_t colon = line.find(':');
            // Keys are compared after trimming, so "model name\t: Foo" matches with value "Foo"; a
            // line whose value is empty is passed over and the search goes on.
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

std::optional<std::string> model(const std::filesystem::path& procRoot, const std::filesystem::path& sysRoot,
                                 std::size_t maximumBytes, std::optional<std::string> machineName) {
    auto fits = [&](const std::optional<std::string>& text) {
        // A source that is missing, empty or longer than maximumBytes after repair is rejected,
        // and the next one in order is tried.
        return text && !text->empty() && text->size() <= maximumBytes;
    };
    // Firmware strings end in NUL (the device tree) or a newline (DMI): cut at the first NUL, trim.
    auto firmwareText = [](const std::filesystem::path& path) -> std::optional<std::string> {
        std::optional<std::string> text = SysfsText::read(path, 4096);
        if (!text) return std::nullopt;
        std::string_view value = *text;
        value = SysfsText::trim(value.substr(0, value.find('\0')));
        if (value.empty()) return std::nullopt;
        return Unicode::sanitizeUtf8(value);
    };
    if (std::optional<std::string> brand = read(procRoot); fits(brand)) return brand;
    if (auto tree = firmwareText(sysRoot / "firmware/devicetree/base/model"); fits(tree)) return tree;
    if (auto product = firmwareText(sysRoot / "class/dmi/id/product_name"); fits(product)) return product;
    if (!machineName) {
        struct utsname names {};
        // uname is asked only when the caller gave no name; if it fails the name stays absent and
        // so does the result.
        if (::uname(&names) == 0) machineName = names.machine;
    }
    if (machineName) {
        std::string machine = Unicode::sanitizeUtf8(SysfsText::trim(*machineName));
        if (fits(machine)) return machine;
    }
    return std::nullopt;
}

}  // namespace TessivaneSensors::CpuBrand
