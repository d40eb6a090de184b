#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/wire/ProcessDetailReading.h"
#include "TessivaneSensors/wire/ProcessDetailRequest.h"

namespace TessivaneSensors {

/// The reply to "process1\n": one reading per request, in any order.
struct ProcessDetailSnapshot {
    /// Largest encoded reply a receiver accepts, tested before parsing.
    static constexpr std::size_t maximumBytes = 16384;

    std::int64_t version = 1;
    /// Seconds of system uptime when the snapshot was taken.
    double uptime = 0;
    std::vector<ProcessDetailReading> readings;

    bool operator==(const ProcessDetailSnapshot&) const = default;

    /// Version 1, fresh at `now` (at most 2.0 s old, not from the future), `requests` a valid
    /// list, and every request answered by exactly one valid reading.
    bool isValid(double now, const std::vector<ProcessDetailRequest>& requests) const;

    /// Empty input or input over `maximumBytes`, malformed JSON, or a snapshot that is not valid
    /// for `now` and `requests` give absent.
    static std::optional<ProcessDetailSnapshot> decode(std::string_view bytes, double now,
                                                       const std::vector<ProcessDetailRequest>& requests);

    nlohmann::json toJson() const;
    /// Throws `JsonDecodeError`; does not validate.
    static ProcessDetailSnapshot fromJson(const nlohmann::json& value);
    /// Throws `JsonEncodeError` for a non-finite uptime.
    std::string encode() const;
};

}  // namespace TessivaneSensors
