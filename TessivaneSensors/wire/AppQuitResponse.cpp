/*
 * Maps quit outcomes to wire strings, and checks, decodes and encodes the reply to a quit request.
 * A client decodes a reply against the request it sent and its own now. The reply must echo that
 * request field for field and be at most 2.0 s old by uptime. Either outcome passes.
 */
#include "TessivaneSensors/wire/AppQuitResponse.h"

#include <cmath>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"

namespace TessivaneSensors {

// fromRaw below matches the same two strings; a change here needs the same change there.
std::string_view rawValue(AppQuitResponse::Outcome outcome) {
    switch (outcome) {
        case AppQuitResponse::Outcome::requested: return "requested";
        case AppQuitResponse::Outcome::refused: return "refused";
    }
    return "";
}

template <>
std::optional<AppQuitResponse::Outcome> fromRaw<AppQuitResponse::Outcome>(std::string_view raw) {
    if (raw == "requested") return AppQuitResponse::Outcome::requested;
    if (raw == "refused") return AppQuitResponse::Outcome::refused;
    return std::nullopt;
}

bool AppQuitResponse::isValid(double now, const AppQuitRequest& sent) const {
    if (version != 1) return false;
    // Uses the defaulted operator==, so the pid, both start fields and the bundle identifier must
    // all match exactly, letter case included.
    if (request != sent) return false;
    // sent is validated as well, so a reply to an invalid request never passes, even when it
    // echoes that request exactly.
    if (!sent.isValid()) return false;
    if (!std::isfinite(now) || !std::isfinite(uptime) || uptime < 0) return false;
    // now 10.0 and uptime 9.0 give age 1.0, which is valid; uptime 10.5 gives -0.5, which is
    // rejected as coming from the future.
    const double age = now - uptime;
    return age >= 0 && age <= 2.0;
}

std::optional<AppQuitResponse> AppQuitResponse::decode(std::string_view bytes, const AppQuitRequest& sent, double now) {
    const std::optional<nlohmann::json> json = Json::parse(bytes, maximumBytes);
    if (!json) return std::nullopt;
    try {
        AppQuitResponse response = fromJson(*json);
        if (!response.isValid(now, sent)) return std::nullopt;
        return response;
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

nlohmann::json AppQuitResponse::toJson() const {
    return {{"version", version},
            {"request", request.toJson()},
            {"uptime", uptime},
            {"outcome", std::string(rawValue(outcome))}};
}

AppQuitResponse AppQuitResponse::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "quit response");
    AppQuitResponse response;
    response.version = r.integer<std::int64_t>("version");
    // The echoed request is only decoded, not validated on its own; isValid compares it with sent
    // instead.
    response.request = AppQuitRequest::fromJson(r.required("request"));
    response.uptime = r.number("uptime");
    response.outcome = r.enumeration<Outcome>("outcome", fromRaw<Outcome>);
    return response;
}

std::string AppQuitResponse::encode() const { return Json::encode(toJson()); }

}  // namespace TessivaneSensors
