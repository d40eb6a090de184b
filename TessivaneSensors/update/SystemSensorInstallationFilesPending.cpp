// Placeholders for the staging, installation and recycling operations until they are built:
// each refuses, so nothing is ever staged or installed through them.

#include "TessivaneSensors/update/SensorInstallationError.h"
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"

namespace TessivaneSensors {

std::filesystem::path SystemSensorInstallationFiles::prepare(const std::string&) {
    throw SensorInstallationError::install();
}

void SystemSensorInstallationFiles::install(const std::filesystem::path&, const std::filesystem::path&,
                                            const SensorInstallManifest&) {
    throw SensorInstallationError::install();
}

void SystemSensorInstallationFiles::uninstall(const SensorInstallManifest&) {
    throw SensorInstallationError::install();
}

void SystemSensorInstallationFiles::recycle() {
    // Nothing can have been staged.
}

}  // namespace TessivaneSensors
