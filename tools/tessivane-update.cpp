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
// With --dry-run everything is fetched, unpacked and verified, but nothing is installed.
//
// Prints "installed" or "not installed" (status 0), or the error (status 1); a bad command line
// prints the usage (status 2). The update log's lines also go to standard error.

#include <syslog.h>

#include <cstdio>
#include <exception>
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

using namespace TessivaneSensors;

namespace {

int usage() {
    std::cerr << "usage: tessivane-update check --downloads DOWNLOADS-ADDRESS [--dry-run]\n"
                 "       tessivane-update [--dry-run] DOWNLOADS-ADDRESS\n";
    return 2;
}

// The system files object, except that installing only reports what would be installed.
class DryRunFiles : public SystemSensorInstallationFiles {
public:
    void install(const std::filesystem::path& application, const std::filesystem::path& destination,
                 const SensorInstallManifest&) override {
        std::cerr << "dry run: would install " << application << " into " << destination << "\n";
        installed = false;
    }
    bool installed = true;
};

std::string describe(const std::exception& error) {
    if (auto own = dynamic_cast<const SensorInstallationError*>(&error)) return std::string("refused: ") + own->what();
    if (auto url = dynamic_cast<const NativeURLError*>(&error)) return url->nativeError().localizedDescription();
    return nativeError(error).localizedDescription();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> arguments(argv + 1, argv + argc);
    bool dryRun = false;
    std::optional<std::string_view> downloads;
    if (!arguments.empty() && arguments.front() == "check") {
        for (std::size_t i = 1; i < arguments.size(); ++i) {
            if (arguments[i] == "--dry-run") {
                dryRun = true;
            } else if (arguments[i] == "--downloads" && i + 1 < arguments.size() && !downloads) {
                downloads = arguments[++i];
            } else {
                return usage();
            }
        }
    } else {
        if (!arguments.empty() && arguments.front() == "--dry-run") {
            dryRun = true;
            arguments.erase(arguments.begin());
        }
        if (arguments.size() == 1) downloads = arguments.front();
    }
    if (!downloads) return usage();
    std::optional<Url> address = Url::parse(*downloads);
    if (!address) return usage();

    openlog("tessivane-update", LOG_PERROR, LOG_USER);

    NativeURLSessionConfiguration configuration = NativeURLSessionConfiguration::ephemeral();
    configuration.timeoutIntervalForRequest = SensorInstallDownload::requestTimeoutSeconds;
    configuration.timeoutIntervalForResource = SensorInstallDownload::downloadTimeoutSeconds;
    const NativeURLSession session(configuration);
    int status = 0;
    try {
        if (dryRun) {
            DryRunFiles files;
            const bool result = SensorInstallDownload::updateInstalled(session, files, *address);
            std::cout << (result && files.installed ? "installed" : "not installed") << "\n";
        } else {
            SystemSensorInstallationFiles files;
            std::cout << (SensorInstallDownload::updateInstalled(session, files, *address) ? "installed"
                                                                                         : "not installed")
                      << "\n";
        }
    } catch (const std::exception& error) {
        std::cout << "update check failed: " << describe(error) << "\n";
        status = 1;
    }
    // Reports of the run (a download over its limit, a failed relaunch) may still be on their
    // way: give them the few seconds the application's quit gives them.
    NativeErrorDelivery::shared().wait(NativeOperationTimeout::shutdownReport.count());
    return status;
}
