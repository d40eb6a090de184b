#pragma once

// Fixtures for the staging, installation and recycling tests: zip archives made at run time with
// the archive tool, companion bundles sealed with a development identity, and an installation
// files object pointed at temp folders.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/update/SensorInstallManifest.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"
#include "support/CodeSigningFixture.h"
#include "support/TestSupport.h"

namespace TessivaneSensors::Testing {

/// The development identity shared by the tests of this program (team "Q7M2VX9KLT").
const SigningIdentity& updateIdentity();

/// Writes a zip of `members` (paths relative to `root`) to `zip` with bsdtar; `extra` options
/// (such as "-s" substitutions or "-P") go before the members. Throws when bsdtar fails.
void makeZip(const std::filesystem::path& zip, const std::filesystem::path& root,
             const std::vector<std::string>& members, const std::vector<std::string>& extra = {});

/// The bytes of a zip made by `makeZip`.
std::string zipBytes(const std::filesystem::path& root, const std::vector<std::string>& members,
                     const std::vector<std::string>& extra = {});

/// The stand-in application program (tools/tessivane-test-application).
std::filesystem::path testApplicationProgram();

/// A companion bundle `<folder>/<name>` of `version` and `build`, sealed as the companion and
/// notarised (unless `seal` is false). Its executable is the stand-in application program, which
/// appends "<version> <arguments>" to "<folder>/launches" when it starts and runs until SIGTERM;
/// "Contents/Resources/version" holds the version.
std::filesystem::path makeCompanionBundle(const std::filesystem::path& folder, const std::string& version,
                                          const std::string& build, const std::string& name = "Tessivane Sensors.app",
                                          bool seal = true);

/// A manifest that the road would accept for `version` and `build`.
SensorInstallManifest manifestFor(const std::string& version, const std::string& build);

/// A home for one test: applications, staging parent and Trash below one temp folder.
struct UpdateHome {
    TempDir dir;
    std::filesystem::path applications = dir / "Applications";
    std::filesystem::path staging = dir / "cache" / "com.zarvik.orvanta.sensors";
    std::filesystem::path trash = dir / "Trash";

    UpdateHome();
    SystemSensorInstallationFiles::Options options() const;
};

/// The case of the `SensorInstallationError` that `body` throws; fails the test on any other error.
template <class Body>
std::optional<SensorInstallationError::Case> installationErrorOf(Body&& body) {
    try {
        body();
    } catch (const SensorInstallationError& error) {
        return error.kind();
    } catch (const std::exception& error) {
        ADD_FAILURE() << "unexpected error: " << error.what();
    }
    return std::nullopt;
}

}  // namespace TessivaneSensors::Testing
