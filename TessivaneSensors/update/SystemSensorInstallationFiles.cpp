/*
 * Holds the constructors, the queue runner and small lookups of the system installation files.
 * `performJob` runs each operation on the object's serial queue. While the job runs, it publishes
 * the caller's stop token in a thread-local, so `isCancelled` and `stopToken` can read it from the
 * queue. A nested call made on the queue runs in place under the outer token.
 */
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"

#include <system_error>

namespace TessivaneSensors {

namespace {

// The cancellation of the task that called the operation running on this thread.
thread_local std::stop_token operationStop;

// The destructor puts the earlier token back, so nested scopes unwind in order and the thread is
// left as it was.
struct OperationStopScope {
    explicit OperationStopScope(std::stop_token stop) : previous(std::exchange(operationStop, std::move(stop))) {}
    ~OperationStopScope() { operationStop = std::move(previous); }
    std::stop_token previous;
};

}  // namespace

SystemSensorInstallationFiles::SystemSensorInstallationFiles() : SystemSensorInstallationFiles(Options{}) {}

namespace {

/// The configured folder with its links resolved; as configured when it cannot be resolved.
std::filesystem::path resolvedFolder(const std::filesystem::path& configured) {
    return SensorBundleInspection::resolvePhysicalPath(configured).value_or(configured);
}

}  // namespace

// `applicationsFolder_` is declared after `options_`, and its initializer reads `options_`, so
// that declaration order must stay.
SystemSensorInstallationFiles::SystemSensorInstallationFiles(Options options, const TestHooks* hooks)
    : options_(std::move(options)),
      hooks_(hooks ? *hooks : TestHooks{}),
      applicationsFolder_(resolvedFolder(options_.applicationsDirectory)),
      queue_("sensor-installation-files") {}

// Cancels any pending relaunch retry so that it does not outlive the object.
SystemSensorInstallationFiles::~SystemSensorInstallationFiles() { restartTask_.cancel(); }

void SystemSensorInstallationFiles::performJob(const std::function<void()>& job) {
    // On the queue already, so the job runs directly under the outer operation's token.
    if (queue_.isCurrent()) {
        job();
        return;
    }
    // The token is taken on the calling thread before the switch, because it is the calling task's
    // cancellation that must reach the job.
    std::stop_token stop = Task::currentStopToken();
    queue_.sync([&] {
        OperationStopScope scope(stop);
        job();
    });
}

bool SystemSensorInstallationFiles::isCancelled() { return operationStop.stop_requested(); }

std::stop_token SystemSensorInstallationFiles::stopToken() { return operationStop; }

const TrustStore& SystemSensorInstallationFiles::trust() const {
    return options_.trust ? *options_.trust : TrustStore::processDefault();
}

std::filesystem::path SystemSensorInstallationFiles::installedApplicationURL() const {
    const std::filesystem::path current = applicationsFolder_ / SensorTransport::sensorsApplicationName;
    const std::filesystem::path former = applicationsFolder_ / SensorTransport::sensorsHistoricalApplicationName;
    std::error_code error;
    // This is the `error_code` overload, so a failed existence check counts as absent instead of
    // throwing.
    if (std::filesystem::exists(current, error)) return current;
    if (std::filesystem::exists(former, error)) return former;
    return current;
}

std::string SystemSensorInstallationFiles::downloadedRequirementText(const SensorInstallManifest& release) {
    return "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
           "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
           release.teamIdentifier + "\" and identifier \"" + release.bundleIdentifier + "\" and notarized";
}

}  // namespace TessivaneSensors
