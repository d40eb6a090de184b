/*
 * Converts each sensor client status to and from its wire text through one shared table, so the
 * two directions stay inverse. Both lookups scan the six entries linearly and match exactly,
 * letter case included.
 */
#include "TessivaneSensors/wire/SensorClientResult.h"

#include <array>
#include <utility>

namespace TessivaneSensors {

namespace {

using Status = SensorClientResult::Status;

constexpr std::array<std::pair<Status, std::string_view>, 6> statusTexts{{
    {Status::connected, "connected"},
    {Status::missing, "missing"},
    {Status::untrusted, "untrusted"},
    {Status::timeout, "timeout"},
    {Status::invalid, "invalid"},
    {Status::unavailable, "unavailable"},
}};

}  // namespace

// A status missing from the table yields an empty view.
std::string_view rawValue(SensorClientResult::Status status) {
    for (const auto& [value, text] : statusTexts)
        if (value == status) return text;
    return {};
}

template <>
std::optional<SensorClientResult::Status> fromRaw<SensorClientResult::Status>(std::string_view raw) {
    for (const auto& [value, text] : statusTexts)
        if (text == raw) return value;
    return std::nullopt;
}

}  // namespace TessivaneSensors
