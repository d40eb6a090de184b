// Installation into the applications folder, and the relaunch of copies stopped for it.
//
// The new copy replaces the installed one with a single rename through two directory
// descriptors opened without following links: an exchange (`RENAME_EXCHANGE`) when a copy is
// installed, an exclusive rename (`RENAME_NOREPLACE`) otherwise. Before the rename everything it
// relies on is proven again with the applications folder locked (`flock`, never waited for): the
// new copy's contents, the installed copy's identity and contents, the two folders' identities
// and their common file system. After it both sides are proven again; a failed proof puts the
// bundles back as they were. Copies of the companion running from the target are stopped first
// (SIGTERM through a pidfd, at most `runningCopiesWaitLimit` seconds of waiting) and relaunched
// on every way out, from whatever copy is then installed.
//
// A relaunch never fails the installation: a first attempt that fails is logged and retried
// once per `relaunchRetryInterval` by a task that lives as long as this object.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/app/SystemLog.h"
#include "TessivaneSensors/platform/app/Workspace.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "TessivaneSensors/platform/process/RunningApplication.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors {
namespace {

constexpr const char* unpackedName = "unpacked";
constexpr std::chrono::milliseconds terminationPoll{20};

/// `path` without a trailing "/" or "/." and with "." and ".." folded, for comparisons.
std::filesystem::path plain(const std::filesystem::path& path) {
    std::filesystem::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
    return normal;
}

/// Text of an error for a log line.
std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SensorInstallationError& failure) {
        return failure.nativeError().localizedDescription();
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown error";
    }
}

/// Runs `operation` on a task of its own and waits for it; its error, if any.
std::exception_ptr runDetached(const std::function<void()>& operation) {
    auto failure = std::make_shared<std::exception_ptr>();
    Task::detached([operation, failure] {
        try {
            operation();
        } catch (...) {
            *failure = std::current_exception();
        }
    }).wait();
    return *failure;
}

/// Sleeps `seconds` or until the running task is cancelled; false when cancelled.
bool sleepUnlessCancelled(double seconds) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    const std::stop_token token = Task::currentStopToken();
    wake.wait_for(lock, token, std::chrono::duration<double>(seconds), [] { return false; });
    return !token.stop_requested();
}

}  // namespace

void SystemSensorInstallationFiles::restoreRunningApplication(std::function<void()> relaunch) {
    if (restartTask_.valid()) restartTask_.cancel();
    restartTask_ = TaskHandle();

    const std::exception_ptr failure = runDetached(relaunch);
    if (!failure) return;
    SystemLog::write("Installed Sensors relaunch will retry: " + describe(failure));
    const double interval = options().relaunchRetryInterval;
    restartTask_ = Task::detached([relaunch = std::move(relaunch), interval] {
        while (!Task::isCancelled()) {
            if (!sleepUnlessCancelled(interval)) return;
            try {
                relaunch();
                return;
            } catch (...) {
                if (Task::isCancelled()) return;
                SystemLog::write("Installed Sensors relaunch remains unavailable: " + describe(std::current_exception()));
            }
        }
    });
}

void SystemSensorInstallationFiles::install(const std::filesystem::path& application,
                                            const std::filesystem::path& destination,
                                            const SensorInstallManifest& release) {
    perform([&] {
        // Preconditions: nothing is touched when one fails.
        const std::filesystem::path applications = plain(options().applicationsDirectory);
        if (!applications.is_absolute() || plain(destination) != applications) throw SensorInstallationError::install();
        const std::optional<std::string> resolvedDestination = SensorBundleInspection::resolvePhysicalPath(destination);
        if (!resolvedDestination || *resolvedDestination != applications.string()) throw SensorInstallationError::install();
        if (!workingDirectory_) throw SensorInstallationError::install();
        const std::filesystem::path newCopy = plain(application);
        const std::string newName = newCopy.filename().string();
        if (newCopy != plain(*workingDirectory_ / unpackedName / newName)) throw SensorInstallationError::install();
        if (newName != SensorTransport::sensorsApplicationName &&
            newName != SensorTransport::sensorsHistoricalApplicationName)
            throw SensorInstallationError::install();

        // The new copy.
        const SensorBundleInspection::Snapshot newContents = SensorBundleInspection::inspect(newCopy);
        verify(newCopy, release);

        // The installed side.
        const std::filesystem::path installedLocation = installedApplicationURL();
        struct stat installedInfo {};
        bool installed = false;
        if (::lstat(installedLocation.c_str(), &installedInfo) == 0) {
            installed = true;
        } else if (errno != ENOENT) {
            throw SensorInstallationError::install();
        }
        const std::filesystem::path target =
            installed ? installedLocation : applications / SensorTransport::sensorsApplicationName;
        const std::string targetName = target.filename().string();
        SensorBundleInspection::Snapshot installedContents;
        if (installed) {
            installedContents = SensorBundleInspection::inspect(installedLocation);
            if (!updateRequired(release)) throw SensorInstallationError::untrusted();
        }

        // The two folders, locked and proven.
        const UniqueFd stagingFd(::open(newCopy.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!stagingFd) throw SensorInstallationError::install();
        const UniqueFd applicationsFd(::open(applications.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!applicationsFd) throw SensorInstallationError::install();
        if (::flock(applicationsFd.get(), LOCK_EX | LOCK_NB) != 0) throw SensorInstallationError::install();
        struct stat stagingOpen {}, applicationsOpen {}, stagingPath {}, applicationsPath {};
        if (::fstat(stagingFd.get(), &stagingOpen) != 0 || ::fstat(applicationsFd.get(), &applicationsOpen) != 0 ||
            ::lstat(newCopy.parent_path().c_str(), &stagingPath) != 0 || ::lstat(applications.c_str(), &applicationsPath) != 0 ||
            stagingOpen.st_dev != stagingPath.st_dev || stagingOpen.st_ino != stagingPath.st_ino ||
            applicationsOpen.st_dev != applicationsPath.st_dev || applicationsOpen.st_ino != applicationsPath.st_ino ||
            stagingOpen.st_dev != applicationsOpen.st_dev)
            throw SensorInstallationError::install();
        if (SensorBundleInspection::inspect(newCopy) != newContents) throw SensorInstallationError::install();

        for (const std::string_view name :
             {SensorTransport::sensorsApplicationName, SensorTransport::sensorsHistoricalApplicationName}) {
            struct stat probe {};
            const int probed = ::fstatat(applicationsFd.get(), std::string(name).c_str(), &probe, AT_SYMLINK_NOFOLLOW);
            if (installed && name == targetName) {
                if (probed != 0 || probe.st_dev != installedInfo.st_dev || probe.st_ino != installedInfo.st_ino ||
                    SensorBundleInspection::inspect(target) != installedContents)
                    throw SensorInstallationError::untrusted();
            } else if (probed == 0 || errno != ENOENT) {
                throw SensorInstallationError::install();  // a second bundle blocks the installation
            }
        }

        // Copies running from the target, never this process.
        std::vector<RunningApplication> running;
        for (RunningApplication& application : RunningApplication::runningApplications(SensorTransport::companionID))
            if (plain(application.bundleURL()) == target && application.processIdentifier() != ::getpid())
                running.push_back(std::move(application));
        const bool present = !running.empty();
        const TrustStore trustStore = trust();
        auto relaunch = [present, target, trustStore] {
            if (!present) return;
            SensorTransport::requestOnDemandLaunch(Task::currentStopToken());
            const std::optional<SigningRequirement> requirement =
                SensorTransport::createSigningRequirement(SensorTransport::companionID);
            if (!requirement) throw SensorInstallationError::untrusted();
            Workspace::openApplication(target, {"--on-demand"}, *requirement, trustStore);
        };
        // From here on every way out relaunches first (the lock is held meanwhile).
        auto relaunchAndThrow = [&](std::exception_ptr failure) {
            restoreRunningApplication(relaunch);
            std::rethrow_exception(failure);
        };

        for (const RunningApplication& copy : running)
            if (!copy.terminate()) relaunchAndThrow(std::make_exception_ptr(SensorInstallationError::install()));
        const auto waitDeadline = std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(options().runningCopiesWaitLimit));
        for (;;) {
            bool allEnded = true;
            for (const RunningApplication& copy : running) allEnded = allEnded && copy.isTerminated();
            if (allEnded) break;
            if (isCancelled()) relaunchAndThrow(std::make_exception_ptr(CancellationError()));
            if (std::chrono::steady_clock::now() >= waitDeadline)
                relaunchAndThrow(std::make_exception_ptr(SensorInstallationError::install()));
            std::this_thread::sleep_for(terminationPoll);
        }
        if (isCancelled()) relaunchAndThrow(std::make_exception_ptr(CancellationError()));

        const unsigned int mode = installed ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        if (::renameat2(stagingFd.get(), newName.c_str(), applicationsFd.get(), targetName.c_str(), mode) != 0)
            relaunchAndThrow(std::make_exception_ptr(SensorInstallationError::install()));

        std::exception_ptr failure;
        try {
            if (options().afterRename) options().afterRename(target);
            if (SensorBundleInspection::inspect(target) != newContents) throw SensorInstallationError::untrusted();
            if (installed && SensorBundleInspection::inspect(newCopy) != installedContents)
                throw SensorInstallationError::untrusted();
            verify(target, release);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            // Put things back: swap again, or take the new copy out of the applications folder when
            // nothing was installed before, so that a failure never leaves it installed.
            const bool restored =
                installed ? ::renameat2(stagingFd.get(), newName.c_str(), applicationsFd.get(), targetName.c_str(),
                                        RENAME_EXCHANGE) == 0
                          : ::renameat2(applicationsFd.get(), targetName.c_str(), stagingFd.get(), newName.c_str(),
                                        RENAME_NOREPLACE) == 0;
            if (!restored) failure = std::make_exception_ptr(SensorInstallationError::install());
            relaunchAndThrow(failure);
        }

        restoreRunningApplication(relaunch);
    });
}

}  // namespace TessivaneSensors
