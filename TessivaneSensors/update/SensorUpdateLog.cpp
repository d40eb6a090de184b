/*
 * Builds one system-log line per update error, with the companion's ID and " Sensors update] " in
 * front of the message.
 */
#include "TessivaneSensors/update/SensorUpdateLog.h"

#include <string>

#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors::SensorUpdateLog {

void error(std::string_view message) {
    std::string line = "[";
    line += SensorTransport::companionID;
    line += " Sensors update] ";
    line += message;
    SystemLog::write(line);
}

}  // namespace TessivaneSensors::SensorUpdateLog
