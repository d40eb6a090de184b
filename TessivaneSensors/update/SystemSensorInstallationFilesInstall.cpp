// Installation into the applications folder, and the relaunch of copies stopped for it.
//
// The new copy replaces the installed one with a single rename through two directory
// descriptors opened without following links: an exchange (`RENAME_EXCHANGE`) when a copy is
// installed, an exclusive rename (`RENAME_NOREPLACE`) otherwise. Before the rename everything it
// relies on is proven again with the applications folder locked (`flock`, never waited for): the
// new copy's contents, the installed copy's identity and contents, the two folders' identities
// and their common file system. After it both sides are proven again; a failed proof puts the
// bundles back as they were. Copies of the companion running from the target are stopped first
// (SIGTERM through a pidfd, then a wait that a cancellation ends, and that gives up after
// `runningCopiesWaitLimit` seconds, so that a copy that never ends cannot hold the check for
// ever) and relaunched on every way out, from whatever copy is then installed.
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
#include <functional>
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

/// What an installation moves: the new copy in the staging folder's "unpacked" folder, as
/// inspected and verified, and the installed side, as examined before the folders are locked.
struct Move {
    std::filesystem::path newCopy;
    std::string newName;
    SensorBundleInspection::Snapshot newContents;
    bool installed = false;
    struct stat installedInfo {};
    /// Where the new copy goes: the installed copy's place, else the current bundle name.
    std::filesystem::path target;
    std::string targetName;
    SensorBundleInspection::Snapshot installedContents;
};

/// The new copy that `application` names, refused (nothing touched) unless `destination` names
/// the applications folder, as configured or as resolved, and resolves to it, and unless the new
/// copy is a bundle of one of the companion's names in the "unpacked" folder of `staging`.
std::filesystem::path checkedNewCopy(const std::filesystem::path& application, const std::filesystem::path& destination,
                                     const std::filesystem::path& applications,
                                     const std::filesystem::path& configuredApplications,
                                     const std::optional<std::filesystem::path>& staging) {
    using Error = SensorInstallationError;
    if (!applications.is_absolute() ||
        (plain(destination) != applications && plain(destination) != plain(configuredApplications)))
        throw Error::install("the destination is not the applications folder: " + destination.string());
    const std::optional<std::string> resolvedDestination = SensorBundleInspection::resolvePhysicalPath(destination);
    if (!resolvedDestination || *resolvedDestination != applications.string())
        throw Error::install("the destination does not resolve to the applications folder " + applications.string());
    if (!staging) throw Error::install("nothing is staged");
    const std::filesystem::path newCopy = plain(application);
    const std::string newName = newCopy.filename().string();
    if (newCopy != plain(*staging / unpackedName / newName))
        throw Error::install("the new copy is not in the staging folder's \"unpacked\" folder");
    if (newName != SensorTransport::sensorsApplicationName && newName != SensorTransport::sensorsHistoricalApplicationName)
        throw Error::install("the new copy's bundle name is \"" + newName + "\"");
    return newCopy;
}

/// Fills in the installed side of `move` from `installedLocation`: whether a copy is there, its
/// identity and contents, and the target.
void examineInstalledSide(Move& move, const std::filesystem::path& installedLocation,
                          const std::filesystem::path& applications) {
    if (::lstat(installedLocation.c_str(), &move.installedInfo) == 0) {
        move.installed = true;
    } else if (errno != ENOENT) {
        throw SensorInstallationError::install("the installed copy cannot be examined: " + systemText(errno));
    }
    move.target = move.installed ? installedLocation : applications / SensorTransport::sensorsApplicationName;
    move.targetName = move.target.filename().string();
    if (move.installed) move.installedContents = SensorBundleInspection::inspect(installedLocation);
}

/// The staging folder of the new copy and the applications folder, open without following links,
/// the applications folder locked (never waited for).
struct LockedFolders {
    UniqueFd staging;
    UniqueFd applications;
    struct stat stagingInfo {};
};

/// Opens and locks both folders and proves them: each the folder its path names, both on one
/// file system, the new copy still as verified, the installed copy still the one examined, and
/// no second bundle beside it.
LockedFolders lockFolders(const Move& move, const std::filesystem::path& applications,
                          const std::function<void(int, int)>& lockAttempted) {
    using Error = SensorInstallationError;
    LockedFolders folders;
    folders.staging.reset(::open(move.newCopy.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folders.staging) {
        throwIfDescriptorsExhausted(errno, "the staging folder cannot be opened");
        throw Error::install("the staging folder cannot be opened: " + systemText(errno));
    }
    folders.applications.reset(::open(applications.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folders.applications) {
        throwIfDescriptorsExhausted(errno, "the applications folder cannot be opened");
        throw Error::install("the applications folder cannot be opened: " + systemText(errno));
    }
    const int locked = ::flock(folders.applications.get(), LOCK_EX | LOCK_NB);
    const int lockError = locked != 0 ? errno : 0;
    if (lockAttempted) lockAttempted(LOCK_EX | LOCK_NB, lockError);
    if (locked != 0)
        throw Error::install(lockError == EWOULDBLOCK ? "another installation holds the applications folder's lock"
                                                      : "the applications folder cannot be locked: " + systemText(lockError));
    struct stat applicationsOpen {}, stagingPath {}, applicationsPath {};
    if (::fstat(folders.staging.get(), &folders.stagingInfo) != 0 ||
        ::fstat(folders.applications.get(), &applicationsOpen) != 0 ||
        ::lstat(move.newCopy.parent_path().c_str(), &stagingPath) != 0 ||
        ::lstat(applications.c_str(), &applicationsPath) != 0 || folders.stagingInfo.st_dev != stagingPath.st_dev ||
        folders.stagingInfo.st_ino != stagingPath.st_ino || applicationsOpen.st_dev != applicationsPath.st_dev ||
        applicationsOpen.st_ino != applicationsPath.st_ino)
        throw Error::install("the staging or the applications folder changed while it was opened");
    if (folders.stagingInfo.st_dev != applicationsOpen.st_dev)
        throw Error::install("the staging folder is on another file system than the applications folder");
    if (SensorBundleInspection::inspect(move.newCopy) != move.newContents)
        throw Error::install("the new copy changed after its verification");

    for (const std::string_view name :
         {SensorTransport::sensorsApplicationName, SensorTransport::sensorsHistoricalApplicationName}) {
        struct stat probe {};
        const int probed = ::fstatat(folders.applications.get(), std::string(name).c_str(), &probe, AT_SYMLINK_NOFOLLOW);
        if (move.installed && name == move.targetName) {
            if (probed != 0 || probe.st_dev != move.installedInfo.st_dev || probe.st_ino != move.installedInfo.st_ino ||
                SensorBundleInspection::inspect(move.target) != move.installedContents)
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
    return folders;
}

/// Copies of the companion running from `target`, never this process.
std::vector<RunningApplication> copiesRunningFrom(const std::filesystem::path& target) {
    std::vector<RunningApplication> running;
    for (RunningApplication& application : RunningApplication::runningApplications(SensorTransport::companionID))
        if (plain(application.bundleURL()) == target && application.processIdentifier() != ::getpid())
            running.push_back(std::move(application));
    return running;
}

/// Asks every copy in `running` to quit and waits until all have, for at most `waitLimit`
/// seconds; the failure that ends the wait (a refusal, the limit, `cancelled`), or none.
std::exception_ptr stopCopies(const std::vector<RunningApplication>& running, double waitLimit,
                              const std::function<bool()>& cancelled) {
    using Error = SensorInstallationError;
    for (const RunningApplication& copy : running)
        if (!copy.terminate()) return std::make_exception_ptr(Error::install("a running copy refused to quit"));
    const auto waitDeadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(waitLimit));
    for (;;) {
        bool allEnded = true;
        for (const RunningApplication& copy : running) allEnded = allEnded && copy.isTerminated();
        if (allEnded) break;
        if (cancelled()) return std::make_exception_ptr(CancellationError());
        if (std::chrono::steady_clock::now() >= waitDeadline)
            return std::make_exception_ptr(Error::install("a running copy did not quit in time"));
        std::this_thread::sleep_for(terminationPoll);
    }
    if (cancelled()) return std::make_exception_ptr(CancellationError());
    return nullptr;
}

/// Writes the swapped-out marker into the locked staging folder `stagingLock`, whose "unpacked"
/// folder must be the folder of the new copy (`stagingInfo`); the failure, or none.
std::exception_ptr markSwappedOut(int stagingLock, const struct stat& stagingInfo, const char* marker) {
    struct stat unpackedInfo {};
    const bool sameFolder = stagingLock >= 0 &&
                            ::fstatat(stagingLock, unpackedName, &unpackedInfo, AT_SYMLINK_NOFOLLOW) == 0 &&
                            unpackedInfo.st_dev == stagingInfo.st_dev && unpackedInfo.st_ino == stagingInfo.st_ino;
    const UniqueFd written(sameFolder ? ::openat(stagingLock, marker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600)
                                      : -1);
    if (written) return nullptr;
    if (isDescriptorExhaustion(errno))
        return std::make_exception_ptr(std::system_error(errno, std::generic_category(), "the staging folder cannot be marked"));
    return std::make_exception_ptr(SensorInstallationError::install(
        sameFolder ? "the staging folder cannot be marked: " + systemText(errno)
                   : std::string("the staging folder changed during the installation")));
}

/// Renames the new copy into place (exchanging it with the installed copy, if any) and calls
/// `prove`; when the rename or the proof fails, puts the bundles back as they were and removes
/// `marker` from `stagingLock` once the new copy is back in staging. The failure, or none.
std::exception_ptr renameIntoPlace(const Move& move, const LockedFolders& folders, int stagingLock, const char* marker,
                                   const std::function<void()>& prove) {
    const int staging = folders.staging.get(), applications = folders.applications.get();
    const char* newName = move.newName.c_str();
    const char* targetName = move.targetName.c_str();
    if (::renameat2(staging, newName, applications, targetName, move.installed ? RENAME_EXCHANGE : RENAME_NOREPLACE) != 0) {
        const std::exception_ptr failure = std::make_exception_ptr(
            SensorInstallationError::install("the new copy could not be renamed into place: " + systemText(errno)));
        if (move.installed) ::unlinkat(stagingLock, marker, 0);  // nothing was swapped
        return failure;
    }
    std::exception_ptr failure;
    try {
        prove();
        return nullptr;
    } catch (...) {
        failure = std::current_exception();
    }
    // Put things back: swap again, or take the new copy out of the applications folder when
    // nothing was installed before, so that a failure never leaves it installed.
    const bool restored = move.installed
                              ? ::renameat2(staging, newName, applications, targetName, RENAME_EXCHANGE) == 0
                              : ::renameat2(applications, targetName, staging, newName, RENAME_NOREPLACE) == 0;
    if (!restored)
        return std::make_exception_ptr(
            SensorInstallationError::install("the bundles could not be put back: " + systemText(errno)));
    if (move.installed) ::unlinkat(stagingLock, marker, 0);  // the new copy is back in staging
    return failure;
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
        // Preconditions first: nothing is touched when one fails.
        const std::filesystem::path applications = plain(applicationsFolder_);
        Move move;
        move.newCopy =
            checkedNewCopy(application, destination, applications, options().applicationsDirectory, workingDirectory_);
        move.newName = move.newCopy.filename().string();
        move.newContents = SensorBundleInspection::inspect(move.newCopy);
        verify(move.newCopy, release);
        examineInstalledSide(move, installedApplicationURL(), applications);
        if (move.installed && !updateRequired(release))
            throw Error::untrusted("the release is not newer than the installed copy");

        const LockedFolders folders = lockFolders(move, applications, hooks_.lockAttempted);

        const std::vector<RunningApplication> running = copiesRunningFrom(move.target);
        auto relaunch = [present = !running.empty(), target = move.target, trustStore = trust()] {
            if (!present) return;
            SensorTransport::requestOnDemandLaunch(Task::currentStopToken());
            const std::optional<SigningRequirement> requirement =
                SensorTransport::createSigningRequirement(SensorTransport::companionID);
            if (!requirement) throw SensorInstallationError::untrusted("the companion's signing requirement could not be made");
            Workspace::openApplication(target, {"--on-demand"}, *requirement, trustStore);
        };
        // From here on every way out relaunches first (the lock is held meanwhile).
        auto relaunchAfter = [&](std::exception_ptr failure) {
            restoreRunningApplication(relaunch);
            if (failure) std::rethrow_exception(failure);
        };
        if (const std::exception_ptr failure =
                stopCopies(running, options().runningCopiesWaitLimit, [] { return isCancelled(); }))
            relaunchAfter(failure);

        // An exchange puts the installed copy into the staging folder: its marker goes first,
        // so that the copy is known as the way back even should this check die right after.
        const int stagingLock = stagingLock_ ? stagingLock_.get() : -1;
        if (move.installed)
            if (const std::exception_ptr failure = markSwappedOut(stagingLock, folders.stagingInfo, swappedOutMarker))
                relaunchAfter(failure);
        relaunchAfter(renameIntoPlace(move, folders, stagingLock, swappedOutMarker, [&] {
            if (hooks_.afterRename) hooks_.afterRename(move.target);
            if (SensorBundleInspection::inspect(move.target) != move.newContents)
                throw Error::untrusted("the new copy changed as it was renamed into place");
            if (move.installed && SensorBundleInspection::inspect(move.newCopy) != move.installedContents)
                throw Error::untrusted("the previous copy changed as it was renamed out of place");
            verify(move.target, release);
        }));
    });
}

}  // namespace TessivaneSensors
