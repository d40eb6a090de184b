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
#include <cstdio>
#include <exception>
#include <thread>

#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/DescriptorExhaustion.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/app/Workspace.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "TessivaneSensors/platform/process/RunningApplication.h"
#include "TessivaneSensors/platform/runtime/Clock.h"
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

/// The text of `error` (an errno value) for a reason.
std::string systemText(int error) { return std::error_code(error, std::generic_category()).message(); }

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
            // A day as the daily update check measures it: time asleep counts.
            if (!sleepContinuously(interval, Task::currentStopToken())) return;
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
        using Error = SensorInstallationError;
        // Preconditions: nothing is touched when one fails. The destination must name the
        // applications folder, as configured or as resolved, and resolve to it.
        const std::filesystem::path applications = plain(applicationsFolder_);
        if (!applications.is_absolute() ||
            (plain(destination) != applications && plain(destination) != plain(options().applicationsDirectory)))
            throw Error::install("the destination is not the applications folder: " + destination.string());
        const std::optional<std::string> resolvedDestination = SensorBundleInspection::resolvePhysicalPath(destination);
        if (!resolvedDestination || *resolvedDestination != applications.string())
            throw Error::install("the destination does not resolve to the applications folder " + applications.string());
        if (!workingDirectory_) throw Error::install("nothing is staged");
        const std::filesystem::path newCopy = plain(application);
        const std::string newName = newCopy.filename().string();
        if (newCopy != plain(*workingDirectory_ / unpackedName / newName))
            throw Error::install("the new copy is not in the staging folder's \"unpacked\" folder");
        if (newName != SensorTransport::sensorsApplicationName &&
            newName != SensorTransport::sensorsHistoricalApplicationName)
            throw Error::install("the new copy's bundle name is \"" + newName + "\"");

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
            throw Error::install("the installed copy cannot be examined: " + systemText(errno));
        }
        const std::filesystem::path target =
            installed ? installedLocation : applications / SensorTransport::sensorsApplicationName;
        const std::string targetName = target.filename().string();
        SensorBundleInspection::Snapshot installedContents;
        if (installed) {
            installedContents = SensorBundleInspection::inspect(installedLocation);
            if (!updateRequired(release)) throw Error::untrusted("the release is not newer than the installed copy");
        }

        // The two folders, locked and proven.
        const UniqueFd stagingFd(::open(newCopy.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!stagingFd) {
            throwIfDescriptorsExhausted(errno, "the staging folder cannot be opened");
            throw Error::install("the staging folder cannot be opened: " + systemText(errno));
        }
        const UniqueFd applicationsFd(::open(applications.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!applicationsFd) {
            throwIfDescriptorsExhausted(errno, "the applications folder cannot be opened");
            throw Error::install("the applications folder cannot be opened: " + systemText(errno));
        }
        if (::flock(applicationsFd.get(), LOCK_EX | LOCK_NB) != 0)
            throw Error::install(errno == EWOULDBLOCK ? "another installation holds the applications folder's lock"
                                                      : "the applications folder cannot be locked: " + systemText(errno));
        struct stat stagingOpen {}, applicationsOpen {}, stagingPath {}, applicationsPath {};
        if (::fstat(stagingFd.get(), &stagingOpen) != 0 || ::fstat(applicationsFd.get(), &applicationsOpen) != 0 ||
            ::lstat(newCopy.parent_path().c_str(), &stagingPath) != 0 || ::lstat(applications.c_str(), &applicationsPath) != 0 ||
            stagingOpen.st_dev != stagingPath.st_dev || stagingOpen.st_ino != stagingPath.st_ino ||
            applicationsOpen.st_dev != applicationsPath.st_dev || applicationsOpen.st_ino != applicationsPath.st_ino)
            throw Error::install("the staging or the applications folder changed while it was opened");
        if (stagingOpen.st_dev != applicationsOpen.st_dev)
            throw Error::install("the staging folder is on another file system than the applications folder");
        if (SensorBundleInspection::inspect(newCopy) != newContents)
            throw Error::install("the new copy changed after its verification");

        for (const std::string_view name :
             {SensorTransport::sensorsApplicationName, SensorTransport::sensorsHistoricalApplicationName}) {
            struct stat probe {};
            const int probed = ::fstatat(applicationsFd.get(), std::string(name).c_str(), &probe, AT_SYMLINK_NOFOLLOW);
            if (installed && name == targetName) {
                if (probed != 0 || probe.st_dev != installedInfo.st_dev || probe.st_ino != installedInfo.st_ino ||
                    SensorBundleInspection::inspect(target) != installedContents)
                    throw Error::untrusted("the installed copy changed during the installation");
            } else if (probed == 0) {
                // A second bundle blocks the installation.
                throw Error::install("both \"" + std::string(SensorTransport::sensorsApplicationName) + "\" and \"" +
                                     std::string(SensorTransport::sensorsHistoricalApplicationName) +
                                     "\" are in the applications folder");
            } else if (errno != ENOENT) {
                throw Error::install("\"" + std::string(name) + "\" cannot be examined: " + systemText(errno));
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
            if (!requirement) throw SensorInstallationError::untrusted("the companion's signing requirement could not be made");
            Workspace::openApplication(target, {"--on-demand"}, *requirement, trustStore);
        };
        // From here on every way out relaunches first (the lock is held meanwhile).
        auto relaunchAndThrow = [&](std::exception_ptr failure) {
            restoreRunningApplication(relaunch);
            std::rethrow_exception(failure);
        };

        for (const RunningApplication& copy : running)
            if (!copy.terminate())
                relaunchAndThrow(std::make_exception_ptr(Error::install("a running copy refused to quit")));
        const auto waitDeadline = std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(options().runningCopiesWaitLimit));
        for (;;) {
            bool allEnded = true;
            for (const RunningApplication& copy : running) allEnded = allEnded && copy.isTerminated();
            if (allEnded) break;
            if (isCancelled()) relaunchAndThrow(std::make_exception_ptr(CancellationError()));
            if (std::chrono::steady_clock::now() >= waitDeadline)
                relaunchAndThrow(std::make_exception_ptr(Error::install("a running copy did not quit in time")));
            std::this_thread::sleep_for(terminationPoll);
        }
        if (isCancelled()) relaunchAndThrow(std::make_exception_ptr(CancellationError()));

        // An exchange puts the installed copy into the staging folder: its marker goes first,
        // so that the copy is known as the way back even should this check die right after.
        if (installed) {
            struct stat unpackedInfo {};
            const bool sameFolder = stagingLock_ &&
                                    ::fstatat(stagingLock_.get(), unpackedName, &unpackedInfo, AT_SYMLINK_NOFOLLOW) == 0 &&
                                    unpackedInfo.st_dev == stagingOpen.st_dev && unpackedInfo.st_ino == stagingOpen.st_ino;
            const UniqueFd marker(sameFolder ? ::openat(stagingLock_.get(), swappedOutMarker,
                                                        O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)
                                             : -1);
            if (!marker && isDescriptorExhaustion(errno))
                relaunchAndThrow(std::make_exception_ptr(
                    std::system_error(errno, std::generic_category(), "the staging folder cannot be marked")));
            if (!marker)
                relaunchAndThrow(std::make_exception_ptr(Error::install(
                    sameFolder ? "the staging folder cannot be marked: " + systemText(errno)
                               : std::string("the staging folder changed during the installation"))));
        }
        const unsigned int mode = installed ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        if (::renameat2(stagingFd.get(), newName.c_str(), applicationsFd.get(), targetName.c_str(), mode) != 0) {
            const std::exception_ptr failure = std::make_exception_ptr(
                Error::install("the new copy could not be renamed into place: " + systemText(errno)));
            if (installed) ::unlinkat(stagingLock_.get(), swappedOutMarker, 0);  // nothing was swapped
            relaunchAndThrow(failure);
        }

        std::exception_ptr failure;
        try {
            if (options().afterRename) options().afterRename(target);
            if (SensorBundleInspection::inspect(target) != newContents)
                throw Error::untrusted("the new copy changed as it was renamed into place");
            if (installed && SensorBundleInspection::inspect(newCopy) != installedContents)
                throw Error::untrusted("the previous copy changed as it was renamed out of place");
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
            if (!restored)
                failure = std::make_exception_ptr(Error::install("the bundles could not be put back: " + systemText(errno)));
            else if (installed)
                ::unlinkat(stagingLock_.get(), swappedOutMarker, 0);  // the new copy is back in staging
            relaunchAndThrow(failure);
        }

        restoreRunningApplication(relaunch);
    });
}

}  // namespace TessivaneSensors
