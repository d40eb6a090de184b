// tessivane-update: runs one update check of the companion against a downloads address.
//
//   tessivane-update [--dry-run] DOWNLOADS-ADDRESS
//
// The release manifest "tessivane-sensors.json" and the archive it names are fetched from
// DOWNLOADS-ADDRESS (https, or http to 127.0.0.1 on port 20081, 3001 or 3002), checked, and the
// copy in the applications folder ($TESSIVANE_APPLICATIONS_DIR, else ~/Applications) is examined
// and, when the release is newer, replaced. Signatures are checked against the trust store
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
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/native/http/NativeURLError.h"
#include "TessivaneSensors/update/SensorInstallDownload.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"

using namespace TessivaneSensors;

namespace {

int usage() {
    std::cerr << "usage: tessivane-update [--dry-run] DOWNLOADS-ADDRESS\n";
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
    if (!arguments.empty() && arguments.front() == "--dry-run") {
        dryRun = true;
        arguments.erase(arguments.begin());
    }
    if (arguments.size() != 1) return usage();
    std::optional<Url> address = Url::parse(arguments.front());
    if (!address) return usage();

    openlog("tessivane-update", LOG_PERROR, LOG_USER);

    NativeURLSessionConfiguration configuration = NativeURLSessionConfiguration::ephemeral();
    configuration.timeoutIntervalForRequest = SensorInstallDownload::requestTimeoutSeconds;
    configuration.timeoutIntervalForResource = SensorInstallDownload::downloadTimeoutSeconds;
    const NativeURLSession session(configuration);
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
        return 1;
    }
    return 0;
}
