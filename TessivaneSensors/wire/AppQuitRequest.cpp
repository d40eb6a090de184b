/*
 * Checks, encodes and decodes the request that asks an application to quit. Both encode and decode
 * apply isValid, so neither side passes on a request with a malformed bundle identifier or one
 * naming a protected application. decode also limits the body to maximumBytes before parsing, and
 * it turns JsonDecodeError into absent.
 */
#include "TessivaneSensors/wire/AppQuitRequest.h"

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors {
namespace {

// Allows only ASCII letters, digits, '-', '.' and '_'; every byte of a multibyte UTF-8 sequence
// fails.
bool isIdentifierByte(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

bool AppQuitRequest::isValid() const {
    if (!process.isValid()) return false;
    if (bundleIdentifier.empty() || bundleIdentifier.size() > 255) return false;
    for (char c : bundleIdentifier)
        if (!isIdentifierByte(c)) return false;
    // Rejects empty dot-separated parts: ".app", "app." and "com..app" all fail.
    if (bundleIdentifier.front() == '.' || bundleIdentifier.back() == '.' ||
        bundleIdentifier.find("..") != std::string::npos)
        return false;
    // The copy is lowercased byte by byte in ASCII only, so "COM.APPLE.FINDER" matches
    // "com.apple.finder"; the two SensorTransport constants are compared as they stand.
    std::string lower = bundleIdentifier;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Never ask the main application, the companion itself or the Finder to quit.
    return lower != SensorTransport::applicationID && lower != SensorTransport::companionID && lower != "com.apple.finder";
}

std::optional<std::string> AppQuitRequest::encode(const AppQuitRequest& request) {
    if (!request.isValid()) return std::nullopt;
    std::string bytes = Json::encode(request.toJson());  // ASCII and integers only: cannot fail
    // The size is tested after encoding, since only the encoded text gives the length.
    if (bytes.size() > maximumBytes) return std::nullopt;
    return bytes;
}

std::optional<AppQuitRequest> AppQuitRequest::decode(std::string_view bytes) {
    const std::optional<nlohmann::json> json = Json::parse(bytes, maximumBytes);
    if (!json) return std::nullopt;
    try {
        AppQuitRequest request = fromJson(*json);
        if (!request.isValid()) return std::nullopt;
        return request;
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

nlohmann::json AppQuitRequest::toJson() const {
    return {{"process", process.toJson()}, {"bundleIdentifier", bundleIdentifier}};
}

AppQuitRequest AppQuitRequest::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "quit request");
    // The braced values follow member order: process first, then bundleIdentifier.
    return {ProcessDetailRequest::fromJson(r.required("process")), r.string("bundleIdentifier")};
}

}  // namespace TessivaneSensors
