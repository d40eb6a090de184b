/*
 * Files each reader refusal through logError as a NativeError of domain "SensorCompanion", code 1,
 * under the shared reader filename, with no value for its fourth argument.
 */
#include "TessivaneSensors/readers/ReaderRefusal.h"

#include <optional>
#include <utility>

#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/errors/NativeError.h"

namespace TessivaneSensors {

void reportReaderRefusal(std::string message, std::string_view location, std::map<std::string, std::string> data) {
    logError(NativeError("SensorCompanion", 1, std::move(message)), location, sensorReaderFilename, std::nullopt,
             std::move(data));
}

}  // namespace TessivaneSensors
