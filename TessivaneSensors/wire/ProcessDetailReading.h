#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/wire/ProcessDetailRequest.h"

namespace TessivaneSensors {

/// The answer for one process request. The gone form carries the request alone (the process has
/// ended or no longer matches); the present form adds `startAbsolute` and `executableUUID`, and
/// whichever of the four figures could be read.
struct ProcessDetailReading {
    ProcessDetailRequest request;
    /// Start time on the system's absolute clock, in its native ticks.
    std::optional<std::uint64_t> startAbsolute;
    /// 32 lowercase hexadecimal digits, no dashes.
    std::optional<std::string> executableUUID;
    std::optional<std::uint64_t> physicalFootprint;
    std::optional<std::uint64_t> diskReadBytes;
    std::optional<std::uint64_t> diskWriteBytes;
    std::optional<std::int32_t> threads;

    bool operator==(const ProcessDetailReading&) const = default;

    /// A valid request, and either the gone form exactly, or `startAbsolute` not 0 with a
    /// well-formed `executableUUID` and `threads` absent or at least 0.
    bool isValid() const;

    nlohmann::json toJson() const;
    /// Throws `JsonDecodeError`; does not validate.
    static ProcessDetailReading fromJson(const nlohmann::json& value);
};

}  // namespace TessivaneSensors
