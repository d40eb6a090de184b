/*
 * Checks and converts a reading about one process. isValid accepts two shapes. The gone shape is
 * the request alone. The present shape is the request plus a non-zero start time, an executable
 * UUID and any of the optional figures. toJson writes only present fields, so both shapes keep
 * their form through fromJson.
 */
#include "TessivaneSensors/wire/ProcessDetailReading.h"

#include "TessivaneSensors/json/JsonReader.h"

namespace TessivaneSensors {
namespace {

// Accepts exactly 32 lowercase hex digits; uppercase or dashed text fails.
bool isExecutableUUID(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

bool ProcessDetailReading::isValid() const {
    if (!request.isValid()) return false;
    if (!startAbsolute)
        return !executableUUID && !physicalFootprint && !diskReadBytes && !diskWriteBytes && !threads;
    // In the present shape, the footprint and disk byte counts are not range-checked; only a
    // negative thread count fails.
    return *startAbsolute != 0 && executableUUID && isExecutableUUID(*executableUUID) && (!threads || *threads >= 0);
}

nlohmann::json ProcessDetailReading::toJson() const {
    nlohmann::json out = {{"request", request.toJson()}};
    if (startAbsolute) out["startAbsolute"] = *startAbsolute;
    if (executableUUID) out["executableUUID"] = *executableUUID;
    if (physicalFootprint) out["physicalFootprint"] = *physicalFootprint;
    if (diskReadBytes) out["diskReadBytes"] = *diskReadBytes;
    if (diskWriteBytes) out["diskWriteBytes"] = *diskWriteBytes;
    if (threads) out["threads"] = *threads;
    return out;
}

ProcessDetailReading ProcessDetailReading::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "process reading");
    ProcessDetailReading reading;
    reading.request = ProcessDetailRequest::fromJson(r.required("request"));
    reading.startAbsolute = r.optionalInteger<std::uint64_t>("startAbsolute");
    reading.executableUUID = r.optionalString("executableUUID");
    reading.physicalFootprint = r.optionalInteger<std::uint64_t>("physicalFootprint");
    reading.diskReadBytes = r.optionalInteger<std::uint64_t>("diskReadBytes");
    reading.diskWriteBytes = r.optionalInteger<std::uint64_t>("diskWriteBytes");
    // threads is signed, so a negative count decodes here and is rejected only by isValid.
    reading.threads = r.optionalInteger<std::int32_t>("threads");
    return reading;
}

}  // namespace TessivaneSensors
