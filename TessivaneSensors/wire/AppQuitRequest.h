#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/wire/ProcessDetailRequest.h"

namespace TessivaneSensors {

/// The "quitapp1\n" body: ask the application running as `process` with `bundleIdentifier` to quit.
struct AppQuitRequest {
    /// Largest "quitapp1\n" body, tested before parsing.
    static constexpr std::size_t maximumBytes = 2048;

    ProcessDetailRequest process;
    std::string bundleIdentifier;

    bool operator==(const AppQuitRequest&) const = default;

    /// A valid process identity and a bundle identifier of 1...255 bytes of ASCII letters, digits,
    /// "-", "." and "_", without empty dot-separated parts, that is not (in any letter case) the
    /// main application, the companion or the Finder.
    bool isValid() const;

    /// The body the client sends: absent for an invalid request or one over 2048 bytes.
    static std::optional<std::string> encode(const AppQuitRequest& request);
    /// The server's reading of a body: absent unless it decodes to a valid request.
    static std::optional<AppQuitRequest> decode(std::string_view bytes);

    nlohmann::json toJson() const;
    /// Throws `JsonDecodeError`; does not validate.
    static AppQuitRequest fromJson(const nlohmann::json& value);
};

}  // namespace TessivaneSensors
