#pragma once

// The file side of one update check: everything the update road does to the file system goes
// through this interface, so the road itself only fetches, checks and decides. The system
// implementation is `SystemSensorInstallationFiles`; tests substitute their own.
//
// Every operation blocks until it is done and may throw. Cancellation is the calling task's
// (`Task::currentStopToken()`), surfacing as `CancellationError`; the implementation's own
// refusals are `SensorInstallationError`; errors of the platform pass through unchanged.

#include <filesystem>
#include <string>

#include "TessivaneSensors/update/SensorInstallManifest.h"

namespace TessivaneSensors {

class SensorInstallationFiles {
public:
    virtual ~SensorInstallationFiles() = default;

    /// False when no copy is installed; true when the installed copy is proven genuine,
    /// unchanged while examined; otherwise throws.
    virtual bool verifyInstalledApplication(const SensorInstallManifest& release) = 0;
    /// Whether `release` should replace the installed copy (false when none is installed).
    virtual bool updateRequired(const SensorInstallManifest& release) = 0;
    /// Stages and unpacks the verified archive bytes; returns the unpacked application bundle.
    /// Whatever it leaves behind is removed by `recycle()`.
    virtual std::filesystem::path prepare(const std::string& archive) = 0;
    /// Throws unless the unpacked application at `application` is the release and is trusted;
    /// returning means it may be installed.
    virtual void verify(const std::filesystem::path& application, const SensorInstallManifest& release) = 0;
    /// Puts the verified application into the folder `destination`.
    virtual void install(const std::filesystem::path& application, const std::filesystem::path& destination,
                         const SensorInstallManifest& release) = 0;
    /// Removes the installed copy after proving it genuine.
    virtual void uninstall(const SensorInstallManifest& release) = 0;
    /// Disposes of the staging folder; succeeds (doing nothing) when nothing is staged.
    virtual void recycle() = 0;
};

}  // namespace TessivaneSensors
