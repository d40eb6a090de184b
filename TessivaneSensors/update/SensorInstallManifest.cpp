/*
 * Converts the release manifest between JSON text and its struct. `decode` parses the bytes under
 * a size cap and reads each key through an object reader. `encode` writes the same fourteen keys
 * back through the project's encoder.
 */
#include "TessivaneSensors/update/SensorInstallManifest.h"

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"

namespace TessivaneSensors {

namespace {
// No manifest names more architectures than this; a longer list is not a manifest.
constexpr std::size_t maximumArchitectures = 64;
}  // namespace

SensorInstallManifest SensorInstallManifest::decode(std::string_view bytes) {
    // `maximumDecodeBytes` is passed to the shared parser as its limit, so the size cap is applied
    // there and not in this function.
    const nlohmann::json document = Json::parseOrThrow(bytes, maximumDecodeBytes);
    const Json::ObjectReader object(document, "manifest");
    SensorInstallManifest manifest;
    // The keys are read one after another and any bad one throws, so when several keys are bad the
    // error comes from the first of them in this order.
    manifest.schemaVersion = object.integer<std::int64_t>("schemaVersion");
    manifest.bundleIdentifier = object.string("bundleIdentifier");
    manifest.teamIdentifier = object.string("teamIdentifier");
    manifest.version = object.string("version");
    manifest.build = object.string("build");
    manifest.minimumMacOS = object.string("minimumMacOS");
    // The array read, and each element's string read, both carry the "architectures" label. A list
    // longer than `maximumArchitectures` entries, or any element that is not a string, fails the
    // whole decode.
    manifest.architectures = Json::array<std::string>(
        object.array("architectures"), maximumArchitectures,
        [](const nlohmann::json& value) { return Json::string(value, "architectures"); }, "architectures");
    manifest.signing = object.string("signing");
    manifest.notarized = object.boolean("notarized");
    manifest.stapled = object.boolean("stapled");
    manifest.gatekeeperAccepted = object.boolean("gatekeeperAccepted");
    manifest.archive = object.string("archive");
    manifest.sha256 = object.string("sha256");
    manifest.bytes = object.integer<std::int64_t>("bytes");
    return manifest;
}

std::string SensorInstallManifest::encode() const {
    // The key names here match those `decode` reads one for one. Their order here does not matter,
    // since the encoder sorts the keys.
    nlohmann::json object = {
        {"schemaVersion", schemaVersion},
        {"bundleIdentifier", bundleIdentifier},
        {"teamIdentifier", teamIdentifier},
        {"version", version},
        {"build", build},
        {"minimumMacOS", minimumMacOS},
        {"architectures", architectures},
        {"signing", signing},
        {"notarized", notarized},
        {"stapled", stapled},
        {"gatekeeperAccepted", gatekeeperAccepted},
        {"archive", archive},
        {"sha256", sha256},
        {"bytes", bytes},
    };
    return Json::encode(object);
}

}  // namespace TessivaneSensors
