#include "TessivaneSensors/companion/SensorCompanion.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/companion/SensorCompanionApplication.h"
#include "TessivaneSensors/companion/SensorCompanionSetupState.h"
#include "TessivaneSensors/companion/SystemSensorCompanionLogin.h"
#include "TessivaneSensors/companion/SystemSensorCompanionProcess.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/native/settings/SettingStore.h"
#include "TessivaneSensors/platform/FailureText.h"
#include "TessivaneSensors/platform/ResourceShortage.h"
#include "TessivaneSensors/platform/WriteAll.h"
#include "TessivaneSensors/platform/app/Application.h"
#include "TessivaneSensors/platform/app/QuitSignals.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "TessivaneSensors/platform/runtime/Clock.h"
#include "TessivaneSensors/readers/AccessoryBatteryHardware.h"
#include "TessivaneSensors/readers/ProcessDetailHardware.h"
#include "TessivaneSensors/readers/ProcessInventoryHardware.h"
#include "TessivaneSensors/readers/SensorHardware.h"
#include "TessivaneSensors/readers/StorageDirectoryJobs.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors::SensorCompanion {

namespace {

class HardwareSensorReader final : public SensorReader {
public:
    explicit HardwareSensorReader(SensorHardware hardware) : hardware_(std::move(hardware)) {}
    std::optional<SensorSnapshot> snapshot() override { return hardware_.snapshot(); }

private:
    SensorHardware hardware_;
};

class JobsStorageReader final : public StorageReader {
public:
    explicit JobsStorageReader(std::unique_ptr<StorageDirectoryJobs> jobs) : jobs_(std::move(jobs)) {}
    std::optional<std::string> reply(const StorageDirectoryRequest& request) override { return jobs_->reply(request); }
    void stop() override { jobs_->stop(); }

private:
    std::unique_ptr<StorageDirectoryJobs> jobs_;
};

/// Why the application could not start, in words a person can act on.
std::string startFailure(const std::exception_ptr& failure) {
    if (const std::optional<ResourceShortage> shortage = resourceShortage(failure)) return resourceShortageText(*shortage);
    return failureText(failure, "an unknown failure");
}

/// The companion application: the setup state over the standard user defaults with the child
/// supervisor of this program's own executable and the login item, and the delegate, run on
/// the main run loop until the application terminates.
int runApplication(bool onDemand) {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return 1;
    try {
        auto state = SensorCompanionSetupState::make(UserDefaults::standard(),
                                                     std::make_shared<SystemSensorCompanionProcess>(executable),
                                                     std::make_shared<SystemSensorCompanionLogin>());
        auto delegate = std::make_shared<SensorCompanionApplication>(state, onDemand);
        Application& application = Application::shared();
        application.setDelegate(delegate);
        {
            // The system's quit requests reach the delegate as terminate requests.
            QuitSignals quitSignals([] { Application::shared().terminate(); });
            application.run();
        }
        application.setDelegate(nullptr);
        return delegate->exitStatus();
    } catch (const std::exception&) {
        // What the application needs to start (a thread for its quit signals or for its work)
        // could not be had: it says why and ends, rather than run with no server.
        (void)writeAll(STDERR_FILENO, "Tessivane Sensors: the application cannot start: " +
                                          startFailure(std::current_exception()) + "; it ends\n");
        return 1;
    }
}

}  // namespace

std::unique_ptr<SensorReader> makeSensorReader(SensorHardware hardware) {
    return std::make_unique<HardwareSensorReader>(std::move(hardware));
}

std::unique_ptr<StorageReader> makeStorageReader(std::unique_ptr<StorageDirectoryJobs> jobs) {
    return std::make_unique<JobsStorageReader>(std::move(jobs));
}

Environment Environment::completed() const {
    Environment environment = *this;
    if (!environment.container) environment.container = [] { return SensorTransport::groupContainer(); };
    if (!environment.sensors) environment.sensors = [] { return makeSensorReader(SensorHardware()); };
    if (!environment.processDetails)
        environment.processDetails = [](const std::vector<ProcessDetailRequest>& requests) {
            return ProcessDetailHardware::snapshot(requests);
        };
    if (!environment.inventory)
        environment.inventory = [](std::int32_t preferredPID) { return ProcessInventoryHardware::snapshot(preferredPID); };
    if (!environment.accessoryBatteries)
        environment.accessoryBatteries = [] { return AccessoryBatteryHardware::snapshot(); };
    if (!environment.storage)
        environment.storage = [] { return makeStorageReader(std::make_unique<StorageDirectoryJobs>()); };
    return environment;
}

bool report(const nlohmann::json& object, bool enabled) {
    if (!enabled) return true;
    std::string line;
    try {
        line = Json::encode(object);  // compact, keys sorted
    } catch (const std::exception&) {
        return false;
    }
    line += '\n';
    // One write for the line and its line feed, so a reader never sees a line without its end
    // from a server that is still running; unbuffered.
    return writeAll(STDOUT_FILENO, line);
}

bool acceptsArguments(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return true;
    if (arguments.size() > 1) return false;
    for (const char* mode : {"--diagnostics", "--manual-diagnostics", "--on-demand", "--managed-server",
                             "--on-demand-server"})
        if (arguments.front() == mode) return true;
    return false;
}

int main(const std::vector<std::string>& arguments, const Environment& environment) {
    if (!acceptsArguments(arguments)) return 2;
    startSettingsReporting();
    const bool application = arguments.empty() || arguments.front() == "--on-demand";
    const std::string mode = arguments.empty() ? std::string() : arguments.front();
    if (mode == "--managed-server") return serve(false, true, true, environment);
    if (mode == "--on-demand-server") return serve(false, false, true, environment);
    // The diagnostic modes run windowless in the foreground; there is no application object to
    // hide on this platform, so they go straight to the server.
    if (mode == "--diagnostics") return serve(true, false, false, environment);
    if (mode == "--manual-diagnostics") return serve(true, true, false, environment);
    if (application) {
        // On demand: "--on-demand" (the request file untouched), or a fresh request file,
        // which is then reset so that one request serves one launch.
        const bool onDemand = !arguments.empty() || SensorTransport::consumeOnDemandRequest(Clock::epochSeconds());
        return runApplication(onDemand);
    }
    return 2;
}

}  // namespace TessivaneSensors::SensorCompanion
