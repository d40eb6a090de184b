#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"

#include <cctype>
#include <system_error>

namespace TessivaneSensors {

namespace {

// The cancellation of the task that called the operation running on this thread.
thread_local std::stop_token operationStop;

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

SystemSensorInstallationFiles::SystemSensorInstallationFiles(Options options)
    : options_(std::move(options)),
      applicationsFolder_(resolvedFolder(options_.applicationsDirectory)),
      queue_("sensor-installation-files") {}

SystemSensorInstallationFiles::~SystemSensorInstallationFiles() { restartTask_.cancel(); }

void SystemSensorInstallationFiles::performJob(const std::function<void()>& job) {
    if (queue_.isCurrent()) {
        job();
        return;
    }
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
    if (std::filesystem::exists(current, error)) return current;
    if (std::filesystem::exists(former, error)) return former;
    return current;
}

int SystemSensorInstallationFiles::compareVersions(std::string_view left, std::string_view right) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < left.size() && j < right.size()) {
        if (isDigit(left[i]) && isDigit(right[j])) {
            std::size_t leftEnd = i, rightEnd = j;
            while (leftEnd < left.size() && isDigit(left[leftEnd])) ++leftEnd;
            while (rightEnd < right.size() && isDigit(right[rightEnd])) ++rightEnd;
            // Compare the runs by value: without leading zeros, the longer run is larger.
            std::string_view a = left.substr(i, leftEnd - i), b = right.substr(j, rightEnd - j);
            while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
            while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
            if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
            if (int order = a.compare(b); order != 0) return order < 0 ? -1 : 1;
            i = leftEnd;
            j = rightEnd;
            continue;
        }
        const auto a = static_cast<unsigned char>(left[i]), b = static_cast<unsigned char>(right[j]);
        if (a != b) return a < b ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < left.size()) return 1;
    if (j < right.size()) return -1;
    return 0;
}

std::string SystemSensorInstallationFiles::downloadedRequirementText(const SensorInstallManifest& release) {
    return "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
           "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"" +
           release.teamIdentifier + "\" and identifier \"" + release.bundleIdentifier + "\" and notarized";
}

}  // namespace TessivaneSensors
