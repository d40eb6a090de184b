#pragma once

// The update road's error log: one system-log line each, under the fixed prefix
// "[com.zarvik.orvanta.sensors Sensors update] ", control characters escaped by the system log.

#include <string_view>

namespace TessivaneSensors::SensorUpdateLog {

/// Writes `message` with the prefix.
void error(std::string_view message);

}  // namespace TessivaneSensors::SensorUpdateLog
