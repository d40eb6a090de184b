#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace TessivaneSensors {

/// One running process of the inventory ("appview1\n").
struct ProcessInventoryReading {
    /// Longest `iconBundlePath` and longest path `applicationBundlePath` accepts, in UTF-8 bytes.
    static constexpr std::size_t maximumPathBytes = 4096;
    /// Above this many readings `inheritingIcons` returns its input unchanged.
    static constexpr std::size_t maximumInheritanceReadings = 4096;

    std::int32_t pid = 0;
    std::string name;
    /// Start time, whole seconds of Unix time, and the microseconds within that second.
    std::uint64_t startSeconds = 0;
    std::uint64_t startMicroseconds = 0;
    /// CPU time in user mode and in the kernel, in the system's tick units.
    std::uint64_t userTicks = 0;
    std::uint64_t systemTicks = 0;
    std::uint64_t residentBytes = 0;
    std::optional<std::uint64_t> physicalFootprint;
    std::optional<std::int32_t> parentPID;
    /// Absolute path of the application bundle whose icon stands for the process.
    std::optional<std::string> iconBundlePath;

    bool operator==(const ProcessInventoryReading&) const = default;

    /// pid above 0; name 1...128 UTF-8 bytes without control characters; start time set with
    /// microseconds below 1000000; parent absent or at least 0 and not itself; icon path absent
    /// or at most 4096 bytes and already in the form `applicationBundlePath` gives.
    bool isValid() const;

    /// The outermost application bundle containing `path`: the absolute path up to and including
    /// the first component whose name ends in ".app" (any letter case), without empty components.
    /// Absent for a relative path, a path over 4096 bytes, one with control characters or a ".."
    /// component, and one inside no application.
    static std::optional<std::string> applicationBundlePath(std::string_view path);

    /// Gives every process without a usable bundle path of its own the bundle path of its nearest
    /// ancestor that has one. Parent links to processes 0 and 1, to a parent that started later
    /// (a reused identifier) and around a cycle end the walk. Work is linear in the number of
    /// readings. The output has the input's length and order; a list of more than 4096 readings
    /// or with a repeated pid comes back unchanged.
    static std::vector<ProcessInventoryReading> inheritingIcons(const std::vector<ProcessInventoryReading>& readings);

    nlohmann::json toJson() const;
    /// Throws `JsonDecodeError`; does not validate.
    static ProcessInventoryReading fromJson(const nlohmann::json& value);
};

}  // namespace TessivaneSensors
