// Verification of the downloaded and of the installed application, and the version comparison.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "TessivaneSensors/update/SensorUpdateLog.h"
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"

namespace TessivaneSensors {

namespace {

// Larger than any property list of a bundle; a bigger file is refused as unreadable.
constexpr off_t maximumInfoPlistBytes = 16 << 20;

[[noreturn]] void untrusted() { throw SensorInstallationError::untrusted(); }

// The whole of "Contents/Info.plist" below `bundle`, read without following a final link.
// Failures throw the file system's error.
std::string readInfoPlist(const std::filesystem::path& bundle) {
    const std::filesystem::path path = bundle / "Contents" / "Info.plist";
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throw std::system_error(errno, std::generic_category(), "cannot examine " + path.string());
    if (!S_ISREG(status.st_mode)) throw std::system_error(EINVAL, std::generic_category(), path.string() + " is not a file");
    if (status.st_size > maximumInfoPlistBytes) throw std::system_error(EFBIG, std::generic_category(), path.string());
    std::string bytes;
    char buffer[65536];
    while (true) {
        ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
        if (static_cast<off_t>(bytes.size()) > maximumInfoPlistBytes)
            throw std::system_error(EFBIG, std::generic_category(), path.string());
    }
    return bytes;
}

// The parsed property list; a document that is not a property list throws the property-list
// reader's error. Absent when it is not a dictionary.
std::optional<PropertyList::Dictionary> parseInfoPlist(const std::string& bytes) {
    std::optional<PropertyList> value = PropertyListXml::decode(bytes);
    if (!value)
        throw NativeErrorException(NativeError("NSCocoaErrorDomain", 3840,
                                               "The data couldn\u2019t be read because it isn\u2019t in the correct format."));
    if (const PropertyList::Dictionary* dictionary = value->dictionary()) return *dictionary;
    return std::nullopt;
}

const std::string* text(const PropertyList::Dictionary& info, const std::string& key) {
    auto it = info.find(key);
    return it == info.end() ? nullptr : it->second.string();
}

bool isTrue(const PropertyList::Dictionary& info, const std::string& key) {
    auto it = info.find(key);
    if (it == info.end()) return false;
    const bool* value = it->second.boolean();
    return value && *value;
}

bool isCompanionExecutable(const std::string* name) {
    return name && (*name == "Tessivane Sensors" || *name == "Orvanta Sensors");
}

bool namesTheCompanion(const SensorInstallManifest& release) {
    return release.bundleIdentifier == SensorTransport::companionID &&
           release.teamIdentifier == SensorTransport::teamIdentifier;
}

}  // namespace

void SystemSensorInstallationFiles::verify(const std::filesystem::path& application,
                                           const SensorInstallManifest& release) {
    perform([&] {
        const Snapshot first = SensorBundleInspection::inspect(application);
        auto refuseMetadata = [&]() {
            SensorUpdateLog::error("Downloaded Sensors metadata does not match release " + release.version + " (" +
                                   release.build + ") at " + application.string());
            untrusted();
        };
        if (!namesTheCompanion(release)) refuseMetadata();

        const std::optional<PropertyList::Dictionary> info = parseInfoPlist(readInfoPlist(application));
        if (!info) refuseMetadata();
        const std::string* identifier = text(*info, "CFBundleIdentifier");
        const std::string* version = text(*info, "CFBundleShortVersionString");
        const std::string* build = text(*info, "CFBundleVersion");
        const std::string* minimum = text(*info, "LSMinimumSystemVersion");
        if (!identifier || *identifier != release.bundleIdentifier ||
            !isCompanionExecutable(text(*info, "CFBundleExecutable")) || !version || *version != release.version ||
            !build || *build != release.build || !minimum || *minimum != release.minimumMacOS ||
            !isTrue(*info, "LSUIElement") || isTrue(*info, "LSBackgroundOnly"))
            refuseMetadata();

        // The bundle as code, and the requirement, are both made before either is judged.
        struct stat status {};
        const int codeStatus = ::lstat(application.c_str(), &status) == 0 && S_ISDIR(status.st_mode)
                                   ? 0
                                   : static_cast<int>(CodeSigningError::notFound);
        const std::optional<SigningRequirement> requirement =
            SigningRequirement::compile(downloadedRequirementText(release));
        const int requirementStatus = requirement ? 0 : static_cast<int>(CodeSigningError::invalidArgument);
        if (codeStatus != 0 || requirementStatus != 0) {
            SensorUpdateLog::error("Sensors signing objects failed: code " + std::to_string(codeStatus) +
                                   ", requirement " + std::to_string(requirementStatus));
            untrusted();
        }
        const CodeSigningResult result =
            CodeCheck::checkStaticCode(application, *requirement, CodeCheckFlags::installation, trust());
        if (!result.ok()) {
            SensorUpdateLog::error("Downloaded Sensors signature rejected: " +
                                   std::to_string(static_cast<int>(result.error)) + ", " +
                                   (result.message.empty() ? std::string("Unknown signing error") : result.message));
            untrusted();
        }

        if (SensorBundleInspection::inspect(application) != first) untrusted();
    });
}

bool SystemSensorInstallationFiles::verifyInstalledApplication(const SensorInstallManifest& release) {
    return perform([&]() -> bool {
        if (isCancelled()) throw CancellationError();
        const std::filesystem::path location = installedApplicationURL();
        struct stat first {};
        if (::lstat(location.c_str(), &first) != 0) {
            if (errno == ENOENT) return false;
            untrusted();
        }
        if (!S_ISDIR(first.st_mode)) untrusted();
        if (SensorBundleInspection::resolvePhysicalPath(location) != location.string()) untrusted();
        if (!namesTheCompanion(release)) untrusted();

        const Snapshot before = SensorBundleInspection::inspect(location);
        const std::optional<PropertyList::Dictionary> info = parseInfoPlist(readInfoPlist(location));
        if (!info) untrusted();
        const std::string* identifier = text(*info, "CFBundleIdentifier");
        if (!text(*info, "CFBundleExecutable") || !identifier || *identifier != SensorTransport::companionID ||
            !isCompanionExecutable(text(*info, "CFBundleExecutable")) || !isTrue(*info, "LSUIElement") ||
            isTrue(*info, "LSBackgroundOnly"))
            untrusted();

        const std::optional<SigningRequirement> requirement =
            SensorTransport::createSigningRequirement(SensorTransport::companionID);
        if (!requirement ||
            !CodeCheck::checkStaticCode(location, *requirement, CodeCheckFlags::installation, trust()).ok())
            untrusted();

        if (SensorBundleInspection::inspect(location) != before) untrusted();
        if (isCancelled()) throw CancellationError();
        struct stat last {};
        if (::lstat(location.c_str(), &last) != 0 || !S_ISDIR(last.st_mode) || last.st_dev != first.st_dev ||
            last.st_ino != first.st_ino || last.st_mode != first.st_mode)
            untrusted();
        return true;
    });
}

bool SystemSensorInstallationFiles::updateRequired(const SensorInstallManifest& release) {
    return perform([&]() -> bool {
        if (!verifyInstalledApplication(release)) return false;
        const std::optional<PropertyList::Dictionary> info =
            parseInfoPlist(readInfoPlist(installedApplicationURL()));
        if (!info) untrusted();
        const std::string* installedVersion = text(*info, "CFBundleShortVersionString");
        const std::string* installedBuild = text(*info, "CFBundleVersion");
        if (!installedVersion || !installedBuild) untrusted();
        const int byVersion = compareVersions(release.version, *installedVersion);
        if (byVersion > 0) return true;
        if (byVersion == 0) return compareVersions(release.build, *installedBuild) > 0;
        return false;
    });
}

}  // namespace TessivaneSensors
