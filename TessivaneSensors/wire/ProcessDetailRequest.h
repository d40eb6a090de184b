#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace TessivaneSensors {

/// One process instance: its identifier together with its start time, so that a reused process
/// identifier never answers for a process that has ended. Element of the "process1\n" body and
/// the process identity inside an app-quit request.
struct ProcessDetailRequest {
    /// Most requests in one "process1\n" body.
    static constexpr std::size_t maximumRequests = 8;
    /// Largest "process1\n" body, tested before parsing.
    static constexpr std::size_t maximumBytes = 2048;

    std::int32_t pid = 0;
    /// Start time, whole seconds of Unix time, and the microseconds within that second.
    std::uint64_t startSeconds = 0;
    std::uint64_t startMicroseconds = 0;

    bool operator==(const ProcessDetailRequest&) const = default;

    /// "pid:startSeconds:startMicroseconds" in decimal.
    std::string id() const;
    /// pid above 0, start seconds above 0, microseconds below 1000000.
    bool isValid() const;
    /// Combines pid, startSeconds and startMicroseconds in that order.
    std::size_t hashValue() const noexcept;

    /// The "process1\n" body: a JSON array of 1 to 8 valid, distinct requests, at most 2048 bytes;
    /// otherwise absent.
    static std::optional<std::string> encode(const std::vector<ProcessDetailRequest>& requests);
    /// The server's reading of a body; absent unless it is such a list.
    static std::optional<std::vector<ProcessDetailRequest>> decode(std::string_view bytes);

    /// Whether `requests` holds 1 to 8 valid requests, no two equal.
    static bool isValidList(const std::vector<ProcessDetailRequest>& requests);

    nlohmann::json toJson() const;
    /// Throws `JsonDecodeError`; does not validate.
    static ProcessDetailRequest fromJson(const nlohmann::json& value);
};

}  // namespace TessivaneSensors

template <>
struct std::hash<TessivaneSensors::ProcessDetailRequest> {
    std::size_t operator()(const TessivaneSensors::ProcessDetailRequest& request) const noexcept {
        return request.hashValue();
    }
};
