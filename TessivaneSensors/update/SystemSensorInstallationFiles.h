#pragma once

// The system implementation of the installation files: staging and unpacking of a downloaded
// archive, verification of the unpacked and of the installed application, installation into the
// applications folder, relaunch of stopped copies, and recycling into the Trash.
//
// One object serves one update check. It runs its operations one at a time on its own serial
// queue; an operation may call the object's other operations from inside (they then run in
// place), and the calling task's cancellation is carried onto the queue (`isCancelled()`).
// What is replaced or given up goes to the Trash of its own file system: the user's home Trash,
// or that volume's ".Trash-<uid>" (see `recycle`). The object holds a lock on its staging folder
// for as long as it uses it, so that a later check can tell the staging of a check that died
// (killed, or starved of descriptors before it could recycle) from one still at work, and
// recycles the former (see `updateRequired`).
//
// The applications folder is a setting here, and a home folder is often reached through a
// symbolic link: the object resolves the configured applications folder once, when it is made,
// and every physical-path rule applies to the folder as resolved. A link that appears in it
// afterwards is refused, with that reason.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <vector>

#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"
#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"
#include "TessivaneSensors/platform/runtime/Task.h"
#include "TessivaneSensors/update/SensorBundleInspection.h"
#include "TessivaneSensors/update/SensorInstallationFiles.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors {

class SystemSensorInstallationFiles : public SensorInstallationFiles {
public:
    using FileContents = SensorBundleInspection::FileContents;
    using Snapshot = SensorBundleInspection::Snapshot;

    /// Where the object works. The defaults are the product's; tests point them at temp folders.
    struct Options {
        /// The applications folder the installed copy lives in.
        std::filesystem::path applicationsDirectory = SensorTransport::applicationsDirectory();
        /// Parent of the staging folders, taken as it is; absent: the companion's private cache
        /// folder `${XDG_CACHE_HOME:-~/.cache}/<bundle id>/` when it is on the applications
        /// folder's file system, else the private folder ".<bundle id>.staging" beside the
        /// applications folder when that is; else an update is refused before its download.
        std::optional<std::filesystem::path> stagingParent;
        /// The Trash to recycle into; absent: the user's freedesktop Trash.
        std::optional<std::filesystem::path> trashRoot;
        /// The archive extractor.
        std::filesystem::path archiveTool = "/usr/bin/bsdtar";
        /// The keys signatures are checked against; absent: the process's trust store.
        std::optional<TrustStore> trust;
        /// Pause between relaunch attempts after a failed first one.
        double relaunchRetryInterval = 86400;
        /// How long each run of the archive tool (listing, then extraction) may take before it
        /// is stopped.
        double extractionTimeLimit = 30;
        /// How long an installation waits for the running copies it stopped to end (a cancelled
        /// task ends the wait at once). Past it the installation ends with `install` and the
        /// copies are relaunched: a copy that never ends (one that ignores SIGTERM, or is
        /// stopped) would otherwise hold the update check, and the applications folder's lock,
        /// until the task is cancelled, which the companion application does only as it quits,
        /// and keep the copies that did end from being relaunched until then.
        double runningCopiesWaitLimit = 30;
    };

    /// Where a test changes a bundle or holds an operation (platform/TestHooks.h); the program
    /// sets none. Called on the object's queue.
    struct TestHooks {
        /// Called inside `verify` with the application's path, once its signature has been
        /// found valid and before the bundle is inspected again (a test changes the bundle).
        std::function<void(const std::filesystem::path&)> afterSignatureCheck = {};
        /// Called with the target right after the new copy was renamed into place (a test
        /// changes a side to see the installation put everything back).
        std::function<void(const std::filesystem::path&)> afterRename = {};
        /// Told of each attempt to lock the applications folder: the `flock` operation and the
        /// errno of its failure (0 when it took the lock).
        std::function<void(int operation, int error)> lockAttempted = {};
    };

    SystemSensorInstallationFiles();
    /// The same, calling a copy of `hooks` when given.
    explicit SystemSensorInstallationFiles(Options options, const TestHooks* hooks = nullptr);
    ~SystemSensorInstallationFiles() override;
    SystemSensorInstallationFiles(const SystemSensorInstallationFiles&) = delete;
    SystemSensorInstallationFiles& operator=(const SystemSensorInstallationFiles&) = delete;

    bool verifyInstalledApplication(const SensorInstallManifest& release) override;
    /// Also, the first time it is asked, recycles the staging folders that earlier checks left
    /// and no process holds any more (never failing for them).
    bool updateRequired(const SensorInstallManifest& release) override;
    std::filesystem::path prepare(const std::string& archive) override;
    void verify(const std::filesystem::path& application, const SensorInstallManifest& release) override;
    void install(const std::filesystem::path& application, const std::filesystem::path& destination,
                 const SensorInstallManifest& release) override;
    void uninstall(const SensorInstallManifest& release) override;
    /// Moves the staging folder to the Trash. When no Trash takes it, what can be fetched
    /// again (the archive, an unpacked new copy) is deleted; a copy that an installation
    /// swapped out, the user's way back, stays in the folder, and the Trash's error is thrown.
    void recycle() override;

    /// The applications folder as resolved when the object was made (as configured when it
    /// could not be resolved, for example because it does not exist).
    const std::filesystem::path& applicationsFolder() const { return applicationsFolder_; }

    /// The installed location in the applications folder: the current bundle name when
    /// something exists there, else the former name when something exists there, else the
    /// current name (existence follows symbolic links).
    std::filesystem::path installedApplicationURL() const;

    /// The code-signing requirement a downloaded copy of `release` must meet.
    static std::string downloadedRequirementText(const SensorInstallManifest& release);

protected:
    /// Runs `operation` on the object's queue and waits for it (in place when already on the
    /// queue), carrying the caller's cancellation along.
    template <class F>
    auto perform(F&& operation) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            performJob([&] { operation(); });
        } else {
            std::optional<R> result;
            performJob([&] { result.emplace(operation()); });
            return std::move(*result);
        }
    }
    /// Whether the task that called the running operation was cancelled (valid on the queue).
    static bool isCancelled();
    static std::stop_token stopToken();

    const Options& options() const { return options_; }
    const TrustStore& trust() const;

private:
    void performJob(const std::function<void()>& job);
    /// The folder the staging folders go into (see `Options::stagingParent`), or an `install`
    /// refusal saying why there is none. Creates nothing.
    std::filesystem::path stagingParent() const;
    /// Makes this check's staging folder in the staging place (0700, on the applications
    /// folder's file system), opens and locks it, and records it as the working directory; an
    /// `install` refusal (or the system error) saying why it could not.
    void makeStagingFolder();
    /// Runs the archive tool with `arguments` (argv[0] included) within the extraction time
    /// limit, as `extractor_`, and gives its standard output when `captureOutput`; cancellation
    /// throws `CancellationError`, any other failure of the tool an `install` refusal.
    std::string runArchiveTool(std::vector<std::string> arguments, bool captureOutput);
    /// Runs `relaunch` once in the background and waits for it; when it fails, logs and leaves a
    /// task that tries again every `relaunchRetryInterval` until it succeeds or is cancelled.
    /// Cancels any earlier retry first. Never fails.
    void restoreRunningApplication(std::function<void()> relaunch);
    /// Recycles the staging folders in the staging place that no process holds: to the Trash,
    /// else as `recycle` does without one, keeping the newest swapped-out copy only. Never fails.
    void recycleAbandonedStaging();

    /// Written into the staging folder right before an installation exchanges the installed
    /// copy with the new one, and removed only when the exchange is undone: a staging folder
    /// holding it may hold the swapped-out copy in "unpacked", even when its check died.
    static constexpr const char* swappedOutMarker = "swapped-out";

    Options options_;
    TestHooks hooks_;
    std::filesystem::path applicationsFolder_;
    SerialQueue queue_;

    // Staging state of the current check (see the staging operations).
    std::optional<std::filesystem::path> workingDirectory_;
    std::optional<std::uint64_t> workingDevice_;
    std::optional<std::uint64_t> workingInode_;
    // The staging folder, opened and locked (flock, exclusive) from its creation until it is
    // recycled or the object goes: the mark of a check at work.
    UniqueFd stagingLock_;
    bool abandonedStagingRecycled_ = false;
    // The archive tool of the current extraction; kept after a failed one until recycled.
    std::shared_ptr<ChildProcess> extractor_;
    // The pending relaunch retry; cancelled when the object goes away.
    TaskHandle restartTask_;
};

}  // namespace TessivaneSensors
