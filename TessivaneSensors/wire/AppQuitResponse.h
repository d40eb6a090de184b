#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/wire/AppQuitRequest.h"
#include "TessivaneSensors/wire/RawValue.h"

namespace TessivaneSensors {

/// The reply to "quitapp1\n": the request echoed, and whether the companion asked the
/// application to terminate.
struct AppQuitResponse {
    enum class Outcome { requested, refused };

    /// Largest encoded reply a receiver accepts, tested before parsing.
    static constexpr std::size_t maximumBytes = 16384;

    std::int64_t version = 1;
    AppQuitRequest request;
    /// The companion's system uptime when it built the reply.
    double uptime = 0;
    Outcome outcome = Outcome::refused;

    bool operator==(const AppQuitResponse&) const = default;

    /// Version 1, echoing `sent` exactly, `sent` itself valid, and fresh at `now` (at most 2.0 s
    /// old, not from the future). Either outcome is valid.
    bool isValid(double now, const AppQuitRequest& sent) const;

    /// The client's reading of a reply: absent for empty input or input over `maximumBytes`,
    /// malformed JSON, or a response that is not valid for `sent` at `now`.
    static std::optional<AppQuitResponse> decode(std::string_view bytes, const AppQuitRequest& sent, double now);

    nlohmann::json toJson() const;
    /// Throws `JsonDecodeError`; does not validate.
    static AppQuitResponse fromJson(const nlohmann::json& value);
    /// Throws `JsonEncodeError` for a non-finite uptime.
    std::string encode() const;
};

std::string_view rawValue(AppQuitResponse::Outcome outcome);
template <>
std::optional<AppQuitResponse::Outcome> fromRaw<AppQuitResponse::Outcome>(std::string_view raw);

}  // namespace TessivaneSensors
