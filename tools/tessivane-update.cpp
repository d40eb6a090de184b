// tessivane-update: runs one update check of the companion against a downloads address.
//
//   tessivane-update check --downloads DOWNLOADS-ADDRESS [--dry-run]
//   tessivane-update [--dry-run] DOWNLOADS-ADDRESS
//
// The release manifest "tessivane-sensors.json" and the archive it names are fetched from
// DOWNLOADS-ADDRESS (https, or http to 127.0.0.1 on port 20081, 3001 or 3002), checked, and the
// copy in the applications folder ($TESSIVANE_APPLICATIONS_DIR, else ~/Applications) is examined
// and, when the release is newer, replaced: the archive is staged and unpacked in
// ${XDG_CACHE_HOME:-~/.cache}/com.zarvik.orvanta.sensors/, copies running from the installed
// bundle are stopped and relaunched, and the staging folder (holding the previous copy after a
// swap) goes to the Trash. Signatures are checked against the trust store
// ($TESSIVANE_TRUST_STORE, else ~/.config/tessivane/trust-store.json).
//
// With --dry-run everything is fetched, unpacked and verified in a private temporary folder that
// the run deletes itself; nothing is installed and nothing goes to the Trash.
//
// Prints "installed" or "not installed" on standard output (status 0); a failure prints
// "tessivane-update: update check failed: <error>" on standard error (status 1), after a line
// "tessivane-update: reason: <why>" when the refusal says why; a bad command line prints one line
// saying what is wrong (status 2). The update log's lines also go to standard error.

#include <stdlib.h>
#include <syslog.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/native/http/NativeURLError.h"
#include "TessivaneSensors/native/lifecycle/NativeOperationTimeout.h"
#include "TessivaneSensors/update/SensorInstallDownload.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"
#include "tools/support/ToolCommandLine.h"

using namespace TessivaneSensors;

namespace {

using namespace ToolCommandLine;

constexpr std::string_view usage =
    "usage: tessivane-update check --downloads DOWNLOADS-ADDRESS [--dry-run]\n"
    "       tessivane-update [--dry-run] DOWNLOADS-ADDRESS\n"
    "\n"
    "One update check of the companion against a downloads address (https, or http to\n"
    "127.0.0.1 on port 20081, 3001 or 3002): the release manifest \"tessivane-sensors.json\" and\n"
    "its archive are fetched and checked, and a newer release replaces the copy in\n"
    "${TESSIVANE_APPLICATIONS_DIR:-~/Applications}.\n"
    "\n"
    "  --dry-run        fetch, unpack and verify, but install nothing\n"
    "  -h, --help       show this help\n"
    "  --version        show the version\n"
    "\n"
    "Prints \"installed\" or \"not installed\"; exit status 0, 1 when the check failed, 2 for a bad\n"
    "command line.\n";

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

int update(std::vector<std::string>& arguments) {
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

    openlog("tessivane-update", LOG_PERROR, LOG_USER);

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

int main(int argc, char** argv) { return run({"tessivane-update", usage, describe}, argc, argv, update); }
