/*
 * Converts one storage listing entry to and from JSON under the same five keys; the `bytes` key
 * appears only when a size is known.
 */
#include "TessivaneSensors/wire/StorageDirectoryEntry.h"

#include "TessivaneSensors/json/JsonReader.h"

namespace TessivaneSensors {

nlohmann::json StorageDirectoryEntry::toJson() const {
    nlohmann::json out = {
        {"name", name}, {"relativePath", relativePath}, {"directory", directory}, {"unavailable", unavailable}};
    // Left out when absent, so decoding restores an equal entry.
    if (bytes) out["bytes"] = *bytes;
    return out;
}

StorageDirectoryEntry StorageDirectoryEntry::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "storage entry");
    StorageDirectoryEntry entry;
    entry.name = r.string("name");
    entry.relativePath = r.string("relativePath");
    entry.directory = r.boolean("directory");
    entry.bytes = r.optionalInteger<std::uint64_t>("bytes");
    entry.unavailable = r.boolean("unavailable");
    return entry;
}

}  // namespace TessivaneSensors
