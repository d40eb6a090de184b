#pragma once

// The processor's brand string, from `procRoot`/cpuinfo: the first "model name" line (x86 and
// most others), else "Model", else "Hardware" (boards whose kernel names the machine instead).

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

}  // namespace TessivaneSensors::CpuBrand
