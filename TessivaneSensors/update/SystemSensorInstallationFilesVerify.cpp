// Verification of the downloaded and of the installed application, and the version comparison.

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <system_error>
#include <utility>

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/VersionComparison.h"
#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "TessivaneSensors/platform/prefs/InfoPlist.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "TessivaneSensors/update/SensorUpdateLog.h"
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"

namespace TessivaneSensors {

namespace {

// Every refusal in this file goes through here, so callers of the checks below see one
// SensorInstallationError kind carrying the reason text; because it never returns, nothing after a
// call runs once a check fails.
[[noreturn]] void untrusted(std::string reason) { throw SensorInstallationError::untrusted(std::move(reason)); }

// The parsed "Contents/Info.plist" below `bundle`, read by the one reader of them
// (`InfoPlist::readDocument`): a file that cannot be read throws the file system's error, a
// document that is not a property list throws the property-list reader's. Absent when it is not
// a dictionary.
std::optional<PropertyList::Dictionary> readInfoPlist(const std::filesystem::path& bundle) {
    const std::filesystem::path path = bundle / "Contents" / "Info.plist";
    std::error_code error;
    const std::optional<std::string> bytes = InfoPlist::readDocument(path, error);
    // A file that cannot be read is rethrown as a std::system_error naming the path, built from
    // the error code that readDocument filled, not reported through untrusted.
    if (!bytes) throw std::system_error(error, "cannot read " + path.string());
    std::optional<PropertyList> value = InfoPlist::decode(*bytes);
    // A document the decoder rejects throws here instead of returning empty, so only a well-formed
    // property list whose top level is not a dictionary yields nullopt.
    if (!value)
        throw NativeErrorException(NativeError("NSCocoaErrorDomain", 3840,
                                               "The data couldn\u2019t be read because it isn\u2019t in the correct format."));
    // The dictionary is moved out of the decoded value, which is discarded on return.
    if (PropertyList::Dictionary* dictionary = value->dictionary()) return std::move(*dictionary);
    return std::nullopt;
}

// A key counts only when present and its value gives a non-null boolean() that is true; a missing
// key or a value with no boolean reads as false.
bool isTrue(const PropertyList::Dictionary& info, const std::string& key) {
    auto it = info.find(key);
    if (it == info.end()) return false;
    const bool* value = it->second.boolean();
    return value && *value;
}

// Only these two exact names pass; a null pointer, from an absent or non-text key, fails.
bool isCompanionExecutable(const std::string* name) {
    return name && (*name == "Tessivane Sensors" || *name == "Orvanta Sensors");
}

/// How `key` of a property list reads in a reason: its text in quotes, or that it is missing.
std::string shown(const PropertyList::Dictionary& info, const std::string& key) {
    // A key holding 1.2 reads as "1.2" with quotes, so a reason tells an empty string apart from
    // an absent key.
    const std::string* value = InfoPlist::text(info, key);
    return value ? "\"" + *value + "\"" : "missing";
}

/// The first property-list rule of a companion bundle that `info` breaks, or empty.
std::string companionKeysRefusal(const PropertyList::Dictionary& info) {
    // The rules return at the first break in this order, so a wrong executable name is reported
    // even when LSUIElement is also wrong; the empty result is the only passing answer.
    if (!isCompanionExecutable(InfoPlist::text(info, "CFBundleExecutable")))
        return "CFBundleExecutable is " + shown(info, "CFBundleExecutable") +
               ", not \"Tessivane Sensors\" or \"Orvanta Sensors\"";
    if (!isTrue(info, "LSUIElement")) return "LSUIElement is not true";
    if (isTrue(info, "LSBackgroundOnly")) return "LSBackgroundOnly is true";
    return {};
}

// Both the bundle and the team named by the manifest must equal the companion's; the checks below
// run this before any release field is compared with the bundle's Info.plist.
bool namesTheCompanion(const SensorInstallManifest& release) {
    return release.bundleIdentifier == SensorTransport::companionID &&
           release.teamIdentifier == SensorTransport::teamIdentifier;
}

}  // namespace

void SystemSensorInstallationFiles::verify(const std::filesystem::path& application,
                                           const SensorInstallManifest& release) {
    perform([&] {
        // The snapshot is taken before anything is read, so the comparison at the end covers the
        // metadata reads and the signature check alike.
        const Snapshot first = SensorBundleInspection::inspect(application);
        auto refuseMetadata = [&](const std::string& why) {
            // The log line names the release version, build and path; the thrown reason carries
            // only the specific mismatch.
            SensorUpdateLog::error("Downloaded Sensors metadata does not match release " + release.version + " (" +
                                   release.build + ") at " + application.string());
            untrusted("the downloaded copy's " + why);
        };
        if (!namesTheCompanion(release)) refuseMetadata("release names another bundle or team");

        const std::optional<PropertyList::Dictionary> info = readInfoPlist(application);
        if (!info) refuseMetadata("Info.plist is not a dictionary");
        struct Rule {
            const char* key;
            const std::string& expected;
        };
        // Each Rule refers to a field of release, and a missing or non-text key fails like a wrong
        // one: a release version of 2.1 against a plist's 2.0 is refused with
        // "CFBundleShortVersionString is "2.0", the release's is "2.1"".
        for (const Rule& rule : {Rule{"CFBundleIdentifier", release.bundleIdentifier},
                                 Rule{"CFBundleShortVersionString", release.version},
                                 Rule{"CFBundleVersion", release.build},
                                 Rule{"LSMinimumSystemVersion", release.minimumMacOS}}) {
            const std::string* value = InfoPlist::text(*info, rule.key);
            if (!value || *value != rule.expected)
                refuseMetadata(std::string(rule.key) + " is " + shown(*info, rule.key) + ", the release's is \"" +
                               rule.expected + "\"");
        }
        if (std::string why = companionKeysRefusal(*info); !why.empty()) refuseMetadata(why);

        // The bundle as code, and the requirement, are both made before either is judged.
        struct stat status {};
        // lstat does not follow a link, so the bundle counts as found only when the path itself is
        // a directory; a link to a folder, a plain file or a missing path gives the notFound
        // status.
        const int codeStatus = ::lstat(application.c_str(), &status) == 0 && S_ISDIR(status.st_mode)
                                   ? 0
                                   : static_cast<int>(CodeSigningError::notFound);
        // The requirement is compiled from text derived from the release, not taken from the
        // transport as the installed-copy check does.
        const std::optional<SigningRequirement> requirement =
            SigningRequirement::compile(downloadedRequirementText(release));
        const int requirementStatus = requirement ? 0 : static_cast<int>(CodeSigningError::invalidArgument);
        // Both statuses go into one log line, so it shows whether the bundle, the requirement or
        // both failed.
        if (codeStatus != 0 || requirementStatus != 0) {
            SensorUpdateLog::error("Sensors signing objects failed: code " + std::to_string(codeStatus) +
                                   ", requirement " + std::to_string(requirementStatus));
            untrusted("the downloaded copy's signing objects could not be made");
        }
        // The static check also holds the copy to the trust store's minimum build: an older
        // release, however validly sealed, is not installed.
        const CodeSigningResult result =
            CodeCheck::checkStaticCode(application, *requirement, CodeCheckFlags::installation, trust());
        if (!result.ok()) {
            SensorUpdateLog::error("Downloaded Sensors signature rejected: " +
                                   std::to_string(static_cast<int>(result.error)) + ", " +
                                   (result.message.empty() ? std::string("Unknown signing error") : result.message));
            untrusted("the downloaded copy's signature was rejected: " + std::string(codeSigningErrorName(result.error)) +
                      (result.message.empty() ? std::string() : ": " + result.message));
        }

        // The optional hook runs after the signature check and before the second inspection, so
        // any change it makes to the bundle is caught by the comparison that follows.
        if (hooks_.afterSignatureCheck) hooks_.afterSignatureCheck(application);
        if (SensorBundleInspection::inspect(application) != first)
            untrusted("the downloaded copy changed while its signature was checked");
    });
}

// Returns false only when nothing exists at the installed location; any other failure throws. True
// means the bundle is a real folder reached without links, has the companion's keys and signature,
// and stayed the same folder with the same snapshot through the checks.
bool SystemSensorInstallationFiles::verifyInstalledApplication(const SensorInstallManifest& release) {
    return perform([&]() -> bool {
        // Cancellation throws rather than returning false, so a cancelled check is never read as
        // "not installed".
        if (isCancelled()) throw CancellationError();
        const std::filesystem::path location = installedApplicationURL();
        struct stat first {};
        if (::lstat(location.c_str(), &first) != 0) {
            // Only ENOENT means not installed; any other lstat failure, such as a permission
            // error, is a refusal with the system's message.
            if (errno == ENOENT) return false;
            untrusted("the installed copy cannot be examined: " + std::error_code(errno, std::generic_category()).message());
        }
        if (!S_ISDIR(first.st_mode)) untrusted("the installed copy is not a folder: " + location.string());
        // If the physical path differs from the given one, some link lies on the way; resolving
        // the parent too decides the message: a parent that resolves to itself means the bundle
        // path is the link, otherwise the folder above it is.
        if (SensorBundleInspection::resolvePhysicalPath(location) != location.string())
            untrusted(SensorBundleInspection::resolvePhysicalPath(location.parent_path()) == location.parent_path().string()
                          ? "the installed copy is reached through a link: " + location.string()
                          : "the applications folder is reached through a link: " + location.parent_path().string());
        if (!namesTheCompanion(release)) untrusted("the release names another bundle or team than the companion's");

        const Snapshot before = SensorBundleInspection::inspect(location);
        const std::optional<PropertyList::Dictionary> info = readInfoPlist(location);
        if (!info) untrusted("the installed copy's Info.plist is not a dictionary");
        const std::string* identifier = InfoPlist::text(*info, "CFBundleIdentifier");
        // Here the executable key only has to exist as text; companionKeysRefusal below then
        // limits it to the two accepted names.
        if (!InfoPlist::text(*info, "CFBundleExecutable"))
            untrusted("the installed copy's CFBundleExecutable is missing");
        if (!identifier || *identifier != SensorTransport::companionID)
            untrusted("the installed copy's CFBundleIdentifier is " + shown(*info, "CFBundleIdentifier") +
                      ", not the companion's");
        if (std::string why = companionKeysRefusal(*info); !why.empty()) untrusted("the installed copy's " + why);

        const std::optional<SigningRequirement> requirement =
            SensorTransport::createSigningRequirement(SensorTransport::companionID);
        if (!requirement) untrusted("the companion's signing requirement could not be made");
        // An installed release below the trust store's minimum build is still the companion: the
        // update that replaces it must find it so (a downloaded copy and a peer are held to it).
        const CodeSigningResult signature = CodeCheck::checkStaticCode(
            location, *requirement, CodeCheckFlags::installation, trust(), CodeCheck::MinimumBuildRule::ignored);
        if (!signature.ok())
            untrusted("the installed copy's signature was rejected: " + std::string(codeSigningErrorName(signature.error)) +
                      (signature.message.empty() ? std::string() : ": " + signature.message));

        if (SensorBundleInspection::inspect(location) != before) untrusted("the installed copy changed while it was checked");
        if (isCancelled()) throw CancellationError();
        // The final lstat is compared with the first on device, inode and mode, so a different
        // folder moved into the same path is refused even when its snapshot matches.
        struct stat last {};
        if (::lstat(location.c_str(), &last) != 0 || !S_ISDIR(last.st_mode) || last.st_dev != first.st_dev ||
            last.st_ino != first.st_ino || last.st_mode != first.st_mode)
            untrusted("the installed copy was replaced while it was checked");
        return true;
    });
}

bool SystemSensorInstallationFiles::updateRequired(const SensorInstallManifest& release) {
    return perform([&]() -> bool {
        // Every check asks this first: the staging that dead checks left goes now, whatever
        // this check finds.
        if (!std::exchange(abandonedStagingRecycled_, true)) recycleAbandonedStaging();
        // No installed copy means no update is reported; an installed copy that fails verification
        // throws instead of returning false.
        if (!verifyInstalledApplication(release)) return false;
        const std::optional<PropertyList::Dictionary> info =
            readInfoPlist(installedApplicationURL());
        if (!info) untrusted("the installed copy's Info.plist is not a dictionary");
        const std::string* installedVersion = InfoPlist::text(*info, "CFBundleShortVersionString");
        const std::string* installedBuild = InfoPlist::text(*info, "CFBundleVersion");
        if (!installedVersion) untrusted("the installed copy has no CFBundleShortVersionString text");
        if (!installedBuild) untrusted("the installed copy has no CFBundleVersion text");
        // The build breaks a tie only when the versions compare equal: a release 2.1 (40) over an
        // installed 2.1 (38) is newer, while 2.0 (50) over 2.1 (10) is not, its higher build
        // notwithstanding, provided compareVersions ranks 2.1 above 2.0 and 40 above 38.
        const int byVersion = compareVersions(release.version, *installedVersion);
        const bool newer = byVersion > 0 || (byVersion == 0 && compareVersions(release.build, *installedBuild) > 0);
        // A release that could not be staged where it can be installed is refused here, before
        // anything is downloaded, with the reason (see the staging operations).
        if (newer) (void)stagingParent();
        return newer;
    });
}

}  // namespace TessivaneSensors
