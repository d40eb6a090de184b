/*
 * Builds the material the update tests hand to the installation files: zip archives made by
 * running bsdtar as a child process, companion bundles whose executable is the test application
 * program and which can be sealed with one shared signing identity, manifests describing such a
 * release, and an UpdateHome whose options point applications, staging and Trash into one
 * temporary folder. A test usually makes a bundle with makeCompanionBundle, turns it into archive
 * bytes with zipBytes, and passes them to an object built from UpdateHome::options. That identity
 * both seals the bundles and supplies the trust in those options.
 */
#include "update/StagingFixture.h"

#include <chrono>
#include <stdexcept>

#include "TessivaneSensors/platform/process/ChildProcess.h"

namespace TessivaneSensors::Testing {

// A function-local static, so the identity is built once on first use and the same one seals
// bundles here and supplies the trust in UpdateHome::options.
const SigningIdentity& updateIdentity() {
    static const SigningIdentity identity;
    return identity;
}

void makeZip(const std::filesystem::path& zip, const std::filesystem::path& root,
             const std::vector<std::string>& members, const std::vector<std::string>& extra) {
    ChildProcess::Options options;
    options.program = "/usr/bin/bsdtar";
    // The first argument repeats the program name as argv[0]; -C makes member names relative to
    // root, so the archive stores "X.app/Contents/..." rather than full paths.
    options.arguments = {"bsdtar", "--format", "zip", "-c", "-f", zip.string(), "-C", root.string()};
    // Extra options are inserted ahead of the members so bsdtar reads "-s" substitutions and "-P"
    // as options, not as file names.
    options.arguments.insert(options.arguments.end(), extra.begin(), extra.end());
    options.arguments.insert(options.arguments.end(), members.begin(), members.end());
    // Standard error is inherited so bsdtar's own complaints appear in the test output.
    options.standardError = ChildProcess::Stream::inherit;
    ChildProcess child = ChildProcess::spawn(options);
    ChildProcess::RunLimits limits;
    // A 60-second deadline keeps a stuck bsdtar from hanging the run; any result that succeeded()
    // does not accept becomes an exception naming the zip.
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    if (!child.run(limits).succeeded()) throw std::runtime_error("bsdtar could not make " + zip.string());
}

std::filesystem::path testApplicationProgram() {
    return std::filesystem::path(TESSIVANE_BINARY_DIR) / "tessivane-test-application";
}

std::string zipBytes(const std::filesystem::path& root, const std::vector<std::string>& members,
                     const std::vector<std::string>& extra) {
    TempDir scratch;
    // The zip is written to a scratch folder and only its bytes are returned, so callers never
    // handle the archive file.
    makeZip(scratch / "a.zip", root, members, extra);
    return readFile(scratch / "a.zip");
}

std::filesystem::path makeCompanionBundle(const std::filesystem::path& folder, const std::string& version,
                                          const std::string& build, const std::string& name, bool seal) {
    const std::filesystem::path bundle = folder / name;
    // Only the alternative bundle name gets the matching alternative executable; every other name,
    // including ones like "Other.app", gets the default executable.
    const std::string executable = name == "Orvanta Sensors.app" ? "Orvanta Sensors" : "Tessivane Sensors";
    makeBundle(bundle,
               infoPlist({{"CFBundleIdentifier", std::string("com.zarvik.orvanta.sensors")},
                          {"CFBundleExecutable", executable},
                          {"CFBundleShortVersionString", version},
                          {"CFBundleVersion", build},
                          {"LSMinimumSystemVersion", std::string("15.0")},
                          {"LSUIElement", true}}),
               executable, testApplicationProgram());
    // Tests read this file back to tell which version was unpacked or installed.
    writeFile(bundle / "Contents" / "Resources" / "version", version + "\n");
    // With seal false the bundle stays unsigned, which suits tests that only unpack and never
    // verify.
    if (seal) updateIdentity().seal(bundle, "com.zarvik.orvanta.sensors");
    return bundle;
}

SensorInstallManifest manifestFor(const std::string& version, const std::string& build) {
    SensorInstallManifest manifest;
    manifest.schemaVersion = 1;
    manifest.bundleIdentifier = "com.zarvik.orvanta.sensors";
    manifest.teamIdentifier = "Q7M2VX9KLT";
    manifest.version = version;
    manifest.build = build;
    manifest.minimumMacOS = "15.0";
    manifest.architectures = {"arm64"};
    manifest.signing = "Developer ID Application";
    manifest.notarized = manifest.stapled = manifest.gatekeeperAccepted = true;
    manifest.archive = "Tessivane-Sensors-" + version + "-" + build + ".zip";
    manifest.sha256 = std::string(64, '0');
    manifest.bytes = 1;
    return manifest;
}

// Only the applications folder is created; staging and Trash are left for the code under test,
// which is why an unused home has no Trash folder.
UpdateHome::UpdateHome() { std::filesystem::create_directories(applications); }

SystemSensorInstallationFiles::Options UpdateHome::options() const {
    SystemSensorInstallationFiles::Options options;
    options.applicationsDirectory = applications;
    options.stagingParent = staging;
    options.trashRoot = trash;
    // The trust comes from the shared identity, so bundles sealed by makeCompanionBundle are ones
    // this configuration can accept.
    options.trust = updateIdentity().trust;
    return options;
}

}  // namespace TessivaneSensors::Testing
