#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/wire/ProcessInventoryReading.h"

namespace TessivaneSensors {

/// The reply to "appview1\n": the running processes of one user.
struct ProcessInventorySnapshot {
    static constexpr std::size_t maximumReadings = 512;
    /// Largest encoded reply a receiver accepts, tested before parsing.
    static constexpr std::size_t maximumBytes = 262144;

    std::int64_t version = 1;
    /// Seconds of system uptime when the snapshot was taken.
    double uptime = 0;
    /// Effective user identifier whose processes are listed.
    std::uint32_t uid = 0;
    /// True when the lister left processes out.
    bool incomplete = false;
    std::vector<ProcessInventoryReading> readings;

    bool operator==(const ProcessInventorySnapshot&) const = default;

    /// Version 1, fresh at `now` (at most 2.0 s old, not from the future), listing the processes
    /// of the caller's own effective user, at most 512 valid readings with distinct pids.
    bool isValid(double now) const;

    /// Empty input or input over `maximumBytes`, malformed JSON, or a snapshot that is not valid
    /// at `now` give absent.
    static std::optional<ProcessInventorySnapshot> decode(std::string_view bytes, double now);

    nlohmann::json toJson() const;
    /// Throws `JsonDecodeError`; does not validate.
    static ProcessInventorySnapshot fromJson(const nlohmann::json& value);
    /// The compact JSON form; throws `JsonEncodeError` for a non-finite uptime or text that is
    /// not UTF-8. With `escapeSlashes` false, "/" is written as it is (the encoder's option).
    std::string encode(bool escapeSlashes = true) const;
};

}  // namespace TessivaneSensors
