// tessivane-update: runs one update check of the companion against a downloads address, and
// makes the release that such a check installs.
//
//   tessivane-update check --downloads DOWNLOADS-ADDRESS [--dry-run]
//   tessivane-update [--dry-run] DOWNLOADS-ADDRESS
//   tessivane-update release --out FOLDER [--bundle APP] [--build NUMBER] [--identity FOLDER]
//
// The release manifest "tessivane-sensors.json" and the archive it names are fetched from
// DOWNLOADS-ADDRESS (https, or http to 127.0.0.1 on port 20081, 3001 or 3002), checked, and the
// copy in the applications folder ($TESSIVANE_APPLICATIONS_DIR, else ~/Applications) is examined
// and, when the release is newer, replaced: the archive is staged and unpacked in
// ${XDG_CACHE_HOME:-~/.cache}/com.zarvik.orvanta.sensors/, copies running from the installed
// bundle are stopped and one is started again from the new bundle with "--on-demand", whatever
// mode they ran in, and the staging folder (holding the previous copy after a swap) goes to the
// Trash. Signatures are checked against the trust store
// ($TESSIVANE_TRUST_STORE, else ~/.config/tessivane/trust-store.json).
//
// With --dry-run everything is fetched, unpacked and verified in a private temporary folder that
// the run deletes itself; nothing is installed and nothing goes to the Trash.
//
// "release" writes into FOLDER the two files a downloads address serves: the archive
// "Tessivane-Sensors-<version>-<build>.zip" of a freshly sealed and notarised copy of the
// companion bundle (by default the one this build made, "bundles/Tessivane Sensors.app" beside
// the tool, or the installed "../libexec/tessivane/Tessivane Sensors.app"), and its manifest
// "tessivane-sensors.json". --build gives the copy another build number. It is sealed with the
// signing identity in --identity (a folder as "tessivane-codesign identity" makes it: leaf.key,
// leaf.cert, intermediate.cert, notary.key); a development build defaults to the build's own
// development identity ("signing" beside the tool).
//
// Prints "installed" or "not installed" on standard output (status 0); a failure prints
// "tessivane-update: update check failed: <error>" on standard error (status 1), after a line
// "tessivane-update: reason: <why>" when the refusal says why; a bad command line prints one line
// saying what is wrong (status 2). The update log's lines go to the system log only, never to
// standard error.

#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/native/http/NativeURLError.h"
#include "TessivaneSensors/native/lifecycle/NativeOperationTimeout.h"
#include "TessivaneSensors/platform/StandardDescriptors.h"
#include "TessivaneSensors/platform/codesign/BundleSeal.h"
#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"
#include "TessivaneSensors/platform/prefs/InfoPlist.h"
#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/update/SensorInstallManifest.h"
#include "TessivaneSensors/update/SensorInstallPreparation.h"
#include "TessivaneSensors/update/SensorInstallDownload.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "tools/support/ToolCommandLine.h"

using namespace TessivaneSensors;

namespace {

using namespace ToolCommandLine;

constexpr std::string_view usage =
    "usage: tessivane-update check --downloads DOWNLOADS-ADDRESS [--dry-run]\n"
    "       tessivane-update [--dry-run] DOWNLOADS-ADDRESS\n"
    "       tessivane-update release --out FOLDER [--bundle APP] [--build NUMBER] [--identity FOLDER]\n"
    "\n"
    "One update check of the companion against a downloads address (https, or http to\n"
    "127.0.0.1 on port 20081, 3001 or 3002): the release manifest \"tessivane-sensors.json\" and\n"
    "its archive are fetched and checked, and a newer release replaces the copy in\n"
    "${TESSIVANE_APPLICATIONS_DIR:-~/Applications}.\n"
    "\n"
    "  --dry-run        fetch, unpack and verify, but install nothing\n"
    "\n"
    "release writes a release of the companion bundle into FOLDER, ready to serve as a downloads\n"
    "address: its sealed and notarised zip archive and the manifest \"tessivane-sensors.json\".\n"
    "  --bundle APP         the companion bundle (default: the one this build made)\n"
    "  --build NUMBER       the release's build number (default: the bundle's)\n"
    "  --identity FOLDER    the signing identity (leaf.key, leaf.cert, intermediate.cert,\n"
    "                       notary.key; default in a development build: the build's own)\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "\n"
    "A check prints \"installed\" or \"not installed\"; exit status 0, 1 when the check (or the\n"
    "release) failed, 2 for a bad command line.\n";

// The system files object, except that installing only reports what would be installed, and
// that the staging happens in a private folder of the dry run's own, deleted when the run ends:
// nothing of a dry run reaches the Trash.
class DryRunFiles : public SystemSensorInstallationFiles {
public:
    explicit DryRunFiles(const std::filesystem::path& staging)
        : SystemSensorInstallationFiles(optionsFor(staging)) {}
    void install(const std::filesystem::path& application, const std::filesystem::path& destination,
                 const SensorInstallManifest&) override {
        std::cerr << "dry run: would install " << application << " into " << destination << "\n";
        installed = false;
    }
    void recycle() override {}
    bool installed = true;

private:
    static Options optionsFor(const std::filesystem::path& staging) {
        Options options;
        options.stagingParent = staging;
        return options;
    }
};

/// A private temporary folder, removed with everything in it when the object goes.
class DryRunStaging {
public:
    DryRunStaging() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tessivane-update-dry-run.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw Failure("update check failed: cannot create a staging folder in " +
                          std::filesystem::temp_directory_path().string());
        path_ = pattern;
    }
    ~DryRunStaging() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    DryRunStaging(const DryRunStaging&) = delete;
    DryRunStaging& operator=(const DryRunStaging&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string reason(const std::exception& error) {
    if (auto own = dynamic_cast<const SensorInstallationError*>(&error)) return std::string("refused: ") + own->what();
    return describe(error);
}

/// The folder this program lies in.
std::filesystem::path programFolder() {
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::filesystem::path() : self.parent_path();
}

/// A private temporary folder below `parent`, removed with everything in it when the object goes.
class PrivateFolder {
public:
    explicit PrivateFolder(const std::filesystem::path& parent) {
        std::string pattern = (parent / ".tessivane-release.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw Failure("cannot create a working folder in " + parent.string());
        path_ = pattern;
    }
    ~PrivateFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::string readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Failure("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeWhole(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) || !out.flush())
        throw Failure("cannot write " + path.string());
}

void checkSeal(const CodeSigningResult& result, const std::string& what) {
    if (!result.ok()) throw Failure("cannot " + what + ": " + result.message);
}

/// What "release" was asked for.
struct ReleaseOptions {
    std::string out;
    std::optional<std::string> bundle, build, identity;
};

ReleaseOptions releaseOptions(const std::vector<std::string>& arguments) {
    std::optional<std::string> out, bundleOption, build, identityOption;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (isHelp(arguments[i])) throw HelpRequested{};
        std::optional<std::string>* slot = arguments[i] == "--out"        ? &out
                                           : arguments[i] == "--bundle"   ? &bundleOption
                                           : arguments[i] == "--build"    ? &build
                                           : arguments[i] == "--identity" ? &identityOption
                                                                          : nullptr;
        if (!slot) throw UsageError("release takes no argument '" + arguments[i] + "'");
        if (i + 1 >= arguments.size()) throw UsageError(arguments[i] + " needs a value");
        if (*slot) throw UsageError("give " + arguments[i] + " once");
        *slot = arguments[++i];
    }
    if (!out) throw UsageError("release needs --out FOLDER");
    if (build && !SensorInstallDownload::isDottedDecimal(*build))
        throw UsageError("--build needs a dotted decimal such as 12 or 12.1, not '" + *build + "'");
    return {*out, bundleOption, build, identityOption};
}

/// The bundle to release: the one given, else the one this build made, else the installed one.
std::filesystem::path releaseBundle(const std::optional<std::string>& given, const std::filesystem::path& here) {
    if (given) {
        std::error_code error;
        if (!std::filesystem::is_directory(*given, error)) throw Failure("no bundle at " + *given);
        return *given;
    }
    const std::string bundleName(SensorTransport::sensorsApplicationName);
    for (const std::filesystem::path& candidate :
         {here / "bundles" / bundleName, here / ".." / "libexec" / "tessivane" / bundleName})
        if (std::filesystem::exists(candidate / "Contents" / "Info.plist")) return candidate;
    throw UsageError("no companion bundle beside this program: give --bundle APP");
}

/// The signing identity's folder: the one given, else (in a development build) the build's own.
std::filesystem::path releaseIdentity(const std::optional<std::string>& given,
                                      [[maybe_unused]] const std::filesystem::path& here) {
    if (given) return *given;
#ifdef TESSIVANE_DEVELOPMENT_BUILD
    return here / "signing";
#else
    throw UsageError("release needs --identity FOLDER (the signing keys to seal the release with)");
#endif
}

/// The keys of the bundle's Info.plist.
PropertyList::Dictionary readBundleInfo(const std::filesystem::path& bundle) {
    std::optional<PropertyList::Dictionary> info = InfoPlist::read(bundle / "Contents" / "Info.plist");
    if (!info) throw Failure(bundle.string() + " has no property list");
    return std::move(*info);
}

/// The text of `key` in the bundle's keys; a failure when it is missing, not text or empty.
std::string infoText(const PropertyList::Dictionary& info, const std::filesystem::path& bundle, const std::string& key) {
    const auto it = info.find(key);
    const std::string* value = it == info.end() ? nullptr : it->second.string();
    if (!value || value->empty()) throw Failure(bundle.string() + " has no " + key);
    return *value;
}

/// The bundle's keys as the release has them (with `build` as its build number, when given),
/// after checking that the bundle is the companion's.
PropertyList::Dictionary releaseInfo(const std::filesystem::path& bundle, const std::optional<std::string>& build) {
    PropertyList::Dictionary info = readBundleInfo(bundle);
    if (infoText(info, bundle, "CFBundleIdentifier") != SensorTransport::companionID)
        throw Failure(bundle.string() + " is not the companion (" + std::string(SensorTransport::companionID) + ")");
    if (infoText(info, bundle, "CFBundleExecutable") != "Tessivane Sensors")
        throw Failure(bundle.string() + "'s executable is not \"Tessivane Sensors\"");
    if (build) info["CFBundleVersion"] = PropertyList(*build);
    return info;
}

/// The manifest of a release with the keys `info`, all but its archive's size and digest.
SensorInstallManifest releaseManifest(const PropertyList::Dictionary& info, const std::filesystem::path& bundle) {
    SensorInstallManifest manifest;
    manifest.schemaVersion = 1;
    manifest.bundleIdentifier = SensorTransport::companionID;
    manifest.teamIdentifier = SensorTransport::teamIdentifier;
    manifest.version = infoText(info, bundle, "CFBundleShortVersionString");
    manifest.build = infoText(info, bundle, "CFBundleVersion");
    manifest.minimumMacOS = infoText(info, bundle, "LSMinimumSystemVersion");
    for (const std::string& value : {manifest.version, manifest.build, manifest.minimumMacOS})
        if (!SensorInstallDownload::isDottedDecimal(value))
            throw Failure(bundle.string() + "'s version keys must be dotted decimals, not '" + value + "'");
    manifest.architectures = {SensorInstallDownload::Platform::current().architecture};
    manifest.signing = "Developer ID Application";
    manifest.notarized = manifest.stapled = manifest.gatekeeperAccepted = true;
    manifest.archive = "Tessivane-Sensors-" + manifest.version + "-" + manifest.build + ".zip";
    return manifest;
}

/// A copy of `bundle` in `work`, byte for byte and mode for mode, with the release's Info.plist
/// when its build number changed.
std::filesystem::path releaseCopy(const std::filesystem::path& bundle, const std::filesystem::path& work,
                                  const PropertyList::Dictionary& info, bool buildChanged) {
    const std::filesystem::path copy = work / std::string(SensorTransport::sensorsApplicationName);
    std::filesystem::copy(bundle, copy, std::filesystem::copy_options::recursive);
    if (buildChanged) {
        const std::optional<std::string> xml = PropertyListXml::encode(info);
        if (!xml) throw Failure("cannot write the property list");
        writeWhole(copy / "Contents" / "Info.plist", *xml);
    }
    return copy;
}

/// Seals `copy` as the companion with the identity in `identity` and notarises it afresh.
void sealRelease(const std::filesystem::path& copy, const std::filesystem::path& identity) {
    auto key = [&](const char* name) {
        std::string why;
        std::optional<CodeSigningKey> loaded = CodeSigningKey::loadPrivate(identity / name, &why);
        if (!loaded) throw Failure("cannot load " + (identity / name).string() + ": " + why);
        return *loaded;
    };
    std::vector<CodeSigningCertificate> chain;
    for (const char* name : {"leaf.cert", "intermediate.cert"}) {
        std::optional<CodeSigningCertificate> certificate = CodeSigningCertificate::decode(readWhole(identity / name));
        if (!certificate) throw Failure("not a certificate: " + (identity / name).string());
        chain.push_back(std::move(*certificate));
    }
    checkSeal(BundleSeal::seal(copy, SensorTransport::companionID, key("leaf.key"), chain), "seal the release");
    checkSeal(BundleSeal::notarize(copy, key("notary.key")), "notarise the release");
}

/// Zips the bundle folder in `work` into `work/archiveName`, as the update check unpacks it,
/// and returns the archive's bytes.
std::string zipRelease(const std::filesystem::path& work, const std::string& archiveName) {
    ChildProcess::Options zip;
    zip.program = "/usr/bin/bsdtar";
    zip.arguments = {"bsdtar", "--format", "zip", "-c", "-f", (work / archiveName).string(),
                     "-C", work.string(), std::string(SensorTransport::sensorsApplicationName)};
    zip.environment = {"LC_ALL=C", "PATH=/usr/bin:/bin"};
    zip.standardError = ChildProcess::Stream::inherit;
    ChildProcess tool = ChildProcess::spawn(zip);
    ChildProcess::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    if (!tool.run(limits).succeeded()) throw Failure("bsdtar could not make the archive");
    return readWhole(work / archiveName);
}

/// Moves the archive and then the manifest that names it from `work` into `out`, so that each
/// appears whole.
void publishRelease(const std::filesystem::path& work, const std::filesystem::path& out,
                    const SensorInstallManifest& manifest) {
    std::filesystem::rename(work / manifest.archive, out / manifest.archive);
    writeWhole(work / SensorInstallDownload::manifestName, manifest.encode());
    std::filesystem::rename(work / SensorInstallDownload::manifestName, out / SensorInstallDownload::manifestName);
}

int release(const std::vector<std::string>& arguments) {
    const ReleaseOptions options = releaseOptions(arguments);
    const std::filesystem::path here = programFolder();
    const std::filesystem::path bundle = releaseBundle(options.bundle, here);
    const std::filesystem::path identity = releaseIdentity(options.identity, here);

    const PropertyList::Dictionary info = releaseInfo(bundle, options.build);
    SensorInstallManifest manifest = releaseManifest(info, bundle);

    std::filesystem::create_directories(options.out);
    const PrivateFolder work(options.out);
    sealRelease(releaseCopy(bundle, work.path(), info, options.build.has_value()), identity);

    const std::string archive = zipRelease(work.path(), manifest.archive);
    manifest.bytes = static_cast<std::int64_t>(archive.size());
    manifest.sha256 = SensorInstallPreparation::digest(archive);
    if (manifest.bytes > SensorInstallDownload::maximumArchiveBytes) throw Failure("the archive is larger than 600 MiB");

    publishRelease(work.path(), options.out, manifest);
    std::cout << "release " << manifest.version << " (" << manifest.build << ") in " << options.out << ": "
              << manifest.archive << ", " << SensorInstallDownload::manifestName << "\n";
    return 0;
}

int update(std::vector<std::string>& arguments) {
    if (!arguments.empty() && arguments.front() == "release") return release(arguments);
    bool dryRun = false;
    std::optional<std::string> downloads;
    if (!arguments.empty() && arguments.front() == "check") {
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            if (isHelp(arguments[i])) throw HelpRequested{};
            if (arguments[i] == "--dry-run") {
                dryRun = true;
            } else if (arguments[i] == "--downloads") {
                if (i + 1 >= arguments.size()) throw UsageError("--downloads needs an address");
                if (downloads) throw UsageError("give --downloads once");
                downloads = arguments[++i];
            } else {
                throw UsageError("unknown argument '" + arguments[i] + "'");
            }
        }
        if (!downloads) throw UsageError("check needs --downloads DOWNLOADS-ADDRESS");
    } else {
        if (!arguments.empty() && arguments.front() == "--dry-run") {
            dryRun = true;
            arguments.erase(arguments.begin());
        }
        if (arguments.empty()) throw UsageError("no downloads address");
        if (arguments.size() > 1) throw UsageError("unexpected argument '" + arguments[1] + "'");
        if (arguments.front().rfind("-", 0) == 0) throw UsageError("unknown option '" + arguments.front() + "'");
        downloads = arguments.front();
    }
    const Url address = serviceAddress("the downloads address", *downloads);

    // The system log's lines (the update road's own, such as "[... Sensors update] extract archive:
    // ...") are named after this tool there, and not echoed here: the lines below say the same
    // in the tool's words.
    openlog("tessivane-update", 0, LOG_USER);

    NativeURLSessionConfiguration configuration = NativeURLSessionConfiguration::ephemeral();
    configuration.timeoutIntervalForRequest = SensorInstallDownload::requestTimeoutSeconds;
    configuration.timeoutIntervalForResource = SensorInstallDownload::downloadTimeoutSeconds;
    const NativeURLSession session(configuration);
    bool installed = false;
    // Reports of the run (a download over its limit, a failed relaunch) may still be on their
    // way: give them the few seconds the application's quit gives them, on every way out.
    struct AwaitReports {
        ~AwaitReports() { NativeErrorDelivery::shared().wait(NativeOperationTimeout::shutdownReport.count()); }
    } awaitReports;
    try {
        if (dryRun) {
            const DryRunStaging staging;
            DryRunFiles files(staging.path());
            installed = SensorInstallDownload::updateInstalled(session, files, address) && files.installed;
        } else {
            SystemSensorInstallationFiles files;
            installed = SensorInstallDownload::updateInstalled(session, files, address);
        }
    } catch (const Failure&) {
        throw;
    } catch (const std::exception& error) {
        // Why it was refused, on a line of its own beside the verdict, which stays last.
        if (const std::string why = refusalReason(error); !why.empty())
            std::cerr << "tessivane-update: reason: " << printable(why) << "\n";
        throw Failure("update check failed: " + reason(error));
    }
    std::cout << (installed ? "installed" : "not installed") << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    openStandardDescriptors("tessivane-update");
    return run({"tessivane-update", usage, describe}, argc, argv, update);
}
