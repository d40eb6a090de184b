#pragma once

// How the SMC and performance-state readers report a refused or malformed request: an error of
// domain "SensorCompanion", code 1, with the message as its description, filed under the
// reporting file "TessivaneSensors/SensorCompanion" with the given location and data.

#include <map>
#include <string>
#include <string_view>

namespace TessivaneSensors {

/// The reporting file name the sensor readers give every report.
inline constexpr std::string_view sensorReaderFilename = "TessivaneSensors/SensorCompanion";

/// Files one report; returns at once and never fails.
void reportReaderRefusal(std::string message, std::string_view location, std::map<std::string, std::string> data);

}  // namespace TessivaneSensors
