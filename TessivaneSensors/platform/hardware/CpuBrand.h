#pragma once

// The processor's brand string, from `procRoot`/cpuinfo: the first "model name" line (x86 and
// most others), else "Model", else "Hardware" (boards whose kernel names the machine instead).
// Many arm64 kernels write none of these lines, so the machine's model falls back to the device
// tree's model, then the DMI product name, then the kernel's machine name, which always exists.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace TessivaneSensors::CpuBrand {

/// The brand text of a cpuinfo listing, trimmed, ill-formed UTF-8 replaced; absent when no line
/// names one.
std::optional<std::string> parse(std::string_view cpuinfo);

/// `parse` of `procRoot`/cpuinfo; absent when the file cannot be read.
std::optional<std::string> read(const std::filesystem::path& procRoot = "/proc");

/// The model of this machine: the first of cpuinfo's brand, `sysRoot`'s device-tree "model",
/// its DMI "product_name" and `machineName` that is between 1 and `maximumBytes` bytes long once
/// trimmed and repaired; absent only when none is. `machineName` is the kernel's (uname) unless
/// given.
std::optional<std::string> model(const std::filesystem::path& procRoot, const std::filesystem::path& sysRoot,
                                 std::size_t maximumBytes, std::optional<std::string> machineName = std::nullopt);

}  // namespace TessivaneSensors::CpuBrand
