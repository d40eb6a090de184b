#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/platform/process/RunningApplication.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "update/StagingFixture.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace Testing;

// Answers "none" when the bundle has no version file, so a missing bundle is told apart from any
// version string.
std::string versionOf(const fs::path& bundle) {
    std::error_code error;
    if (!fs::exists(bundle / "Contents/Resources/version", error)) return "none";
    return readFile(bundle / "Contents/Resources/version");
}

/// Lines of the stand-in application's launch record beside `folder`'s bundles.
std::vector<std::string> launchesIn(const fs::path& folder) {
    std::vector<std::string> lines;
    std::error_code error;
    if (!fs::exists(folder / "launches", error)) return lines;
    std::string text = readFile(folder / "launches");
    // Splits on line feeds without an empty last line. "a\nb\n" and "a\nb" both give {"a", "b"},
    // since `start` reaches the end either way.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Polls every 10 ms until the deadline, for copies that record their launch asynchronously.
bool waitForLaunches(const fs::path& folder, std::size_t count, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (launchesIn(folder).size() >= count) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

/// Ends every stand-in copy that runs from below `folder` (relaunched copies are not our children).
void stopCopiesBelow(const fs::path& folder) {
    // A copy is ours when its bundle path starts with `folder`. It is asked to terminate, then
    // killed with SIGKILL so that a copy ignoring the request still ends.
    for (const auto& application : RunningApplication::runningApplications(SensorTransport::companionID))
        if (application.bundleURL().string().rfind(folder.string(), 0) == 0) {
            application.terminate();
            ::kill(application.processIdentifier(), SIGKILL);
        }
}

/// A test home with a private group container, an installed copy (unless `installed` is empty)
/// and a prepared 1.1 of bundle name `newName`.
class Installation : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test gets a fresh runtime directory, so group containers and request files never
        // leak between tests.
        runtime_ = std::make_unique<TempDir>();
        ::setenv("XDG_RUNTIME_DIR", runtime_->path().c_str(), 1);
    }
    void TearDown() override {
        // Copies are stopped while the environment still names this test's runtime directory.
        stopCopiesBelow(home.dir.path());
        ::unsetenv("XDG_RUNTIME_DIR");
    }

    /// Prepares the archive of a 1.1 bundle named `name` in `files`.
    fs::path prepareRelease(SystemSensorInstallationFiles& files, const std::string& name = "Tessivane Sensors.app") {
        // Overwrites `source` with a 1.1 (build 11) bundle. `prepare` unpacks the zip into staging
        // and answers the unpacked bundle's path.
        makeCompanionBundle(source.path(), "1.1", "11", name);
        return files.prepare(zipBytes(source.path(), {name}));
    }

    ChildProcess startInstalled(const fs::path& bundle, const std::string& argument) {
        // The executable is named after the bundle's stem, so "X.app" runs "Contents/MacOS/X".
        const fs::path executable = bundle / "Contents/MacOS" / (bundle.stem().string());
        ChildProcess::Options options;
        options.program = executable.string();
        options.arguments = {executable.string(), argument};
        // Counted before the start: a copy quick enough to record its launch before a count
        // taken afterwards would otherwise be waited for twice.
        const std::size_t before = launchesIn(bundle.parent_path()).size();
        ChildProcess child = ChildProcess::spawn(options);
        EXPECT_TRUE(waitForLaunches(bundle.parent_path(), before + 1));
        return child;
    }

    std::optional<double> requestTime() const {
        // The on-demand request lives in the group container under the runtime directory and holds
        // a time in seconds, read as a double.
        const fs::path file = runtime_->path() / "group-containers" / std::string(SensorTransport::group) /
                              std::string(SensorTransport::onDemandRequest);
        std::error_code error;
        if (!fs::exists(file, error)) return std::nullopt;
        return std::stod(readFile(file));
    }

    UpdateHome home;
    TempDir source;
    std::unique_ptr<TempDir> runtime_;
    // The manifest of the 1.1 (build 11) release that `prepareRelease` builds.
    const SensorInstallManifest release = manifestFor("1.1", "11");
};

// With nothing installed, the release takes the current name. The staging "unpacked" folder is
// left empty. With no copy running, no launch is recorded and no on-demand request is written.
TEST_F(Installation, NothingInstalledTakesTheCurrentNameExclusively) {
    SystemSensorInstallationFiles files(home.options());
    const fs::path application = prepareRelease(files);
    files.install(application, home.applications, release);
    EXPECT_EQ(versionOf(home.applications / "Tessivane Sensors.app"), "1.1\n");
    EXPECT_TRUE(entriesOf(application.parent_path()).empty());
    EXPECT_TRUE(launchesIn(home.applications).empty()) << "nothing ran, nothing is relaunched";
    EXPECT_FALSE(requestTime());
}

TEST_F(Installation, SwapsWithTheInstalledCopyUnderItsName) {
    // The installed copy keeps whichever of the two names it already has, and only that name
    // remains.
    for (const std::string installedName : {"Tessivane Sensors.app", "Orvanta Sensors.app"}) {
        SCOPED_TRACE(installedName);
        UpdateHome local;
        makeCompanionBundle(local.applications, "1.0", "10", installedName);
        SystemSensorInstallationFiles files(local.options());
        makeCompanionBundle(source.path(), "1.1", "11", "Tessivane Sensors.app");
        const fs::path application = files.prepare(zipBytes(source.path(), {"Tessivane Sensors.app"}));

        // A trailing slash on the destination names the same applications folder.
        files.install(application, local.applications / "", release);
        EXPECT_EQ(entriesOf(local.applications), std::vector<std::string>{installedName});
        EXPECT_EQ(versionOf(local.applications / installedName), "1.1\n");
        EXPECT_EQ(versionOf(application), "1.0\n") << "the previous copy waits in staging for recycling";
        // Removing the source bundle lets the next round build its bundle from an empty place.
        fs::remove_all(source / "Tessivane Sensors.app");
    }
}

// The trust store adds a minimum build for the companion. The installed build 10 is below either
// minimum, so `updateRequired` is true in both cases. A release with build 11 is refused as
// untrusted under minimum 12 and accepted under minimum 11.
TEST_F(Installation, AnInstalledCopyBelowTheMinimumBuildIsReplacedAndAReleaseBelowItIsNot) {
    // Installed 1.0 (10) is older than either minimum; the release is 1.1 (11).
    makeCompanionBundle(home.applications, "1.0", "10");
    struct Case {
        const char* name;
        TrustStore::MinimumBuild minimum;
        bool installed;
    };
    const Case cases[] = {
        {"the release below the minimum", {"1.1", "12"}, false},
        {"the release at the minimum", {"1.1", "11"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SystemSensorInstallationFiles::Options options = home.options();
        options.trust = updateIdentity().trust.merged(
            TrustStore::fromKeys({}, {}, {{std::string(SensorTransport::companionID), c.minimum}}).value());
        SystemSensorInstallationFiles files(options);
        EXPECT_TRUE(files.updateRequired(release));
        const fs::path application = prepareRelease(files);
        if (c.installed) {
            files.install(application, home.applications, release);
            EXPECT_EQ(versionOf(home.applications / "Tessivane Sensors.app"), "1.1\n");
        } else {
            EXPECT_EQ(installationErrorOf([&] { files.install(application, home.applications, release); }),
                      SensorInstallationError::Case::untrusted);
            EXPECT_EQ(versionOf(home.applications / "Tessivane Sensors.app"), "1.0\n");
        }
        // Recycling clears staging before the next case prepares again.
        files.recycle();
        fs::remove_all(source / "Tessivane Sensors.app");
    }
}

TEST_F(Installation, PreconditionsRefuseBeforeTouchingAnything) {
    makeCompanionBundle(home.applications, "1.0", "10");
    SystemSensorInstallationFiles files(home.options());
    const fs::path application = prepareRelease(files);
    fs::create_directories(home.dir / "Other");
    fs::create_directory_symlink(home.applications, home.dir / "LinkedApplications");
    fs::create_directories(home.dir / "elsewhere");
    fs::copy(application, home.dir / "elsewhere" / "Tessivane Sensors.app", fs::copy_options::recursive);

    struct Case {
        const char* why;
        fs::path application;
        fs::path destination;
    };
    // Refused cases: a destination other than the applications folder itself, including a link to
    // it; a bundle copy outside staging; and a staged path with another bundle name. All are of
    // the install kind.
    const Case cases[] = {
        {"another folder", application, home.dir / "Other"},
        {"a link to the applications folder", application, home.dir / "LinkedApplications"},
        {"an application outside staging", home.dir / "elsewhere" / "Tessivane Sensors.app", home.applications},
        {"an application with another name", application.parent_path() / "Other.app", home.applications},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(installationErrorOf([&] { files.install(c.application, c.destination, release); }),
                  SensorInstallationError::Case::install);
    }
    // An object that never prepared has no staging folder, so it cannot install even a valid path.
    SystemSensorInstallationFiles fresh(home.options());
    EXPECT_EQ(installationErrorOf([&] { fresh.install(application, home.applications, release); }),
              SensorInstallationError::Case::install)
        << "no staging folder";
    // No refusal changed either copy.
    EXPECT_EQ(versionOf(home.applications / "Tessivane Sensors.app"), "1.0\n");
    EXPECT_EQ(versionOf(application), "1.1\n");
}

TEST_F(Installation, AnApplicationsFolderReachedThroughALinkIsResolvedOnceAndServes) {
    makeCompanionBundle(home.applications, "1.0", "10");
    SystemSensorInstallationFiles::Options options = home.options();
    options.applicationsDirectory = home.dir / "LinkedApplications";
    fs::create_directory_symlink(home.applications, options.applicationsDirectory);
    SystemSensorInstallationFiles files(options);
    // The applications directory given through a link is resolved to its canonical path once, at
    // construction.
    EXPECT_EQ(files.applicationsFolder(), fs::canonical(home.applications));
    EXPECT_TRUE(files.updateRequired(release));

    const fs::path application = prepareRelease(files);
    files.install(application, options.applicationsDirectory, release);
    EXPECT_EQ(versionOf(home.applications / "Tessivane Sensors.app"), "1.1\n");
    // Installing through the link path works, and the link itself stays a link.
    EXPECT_TRUE(fs::is_symlink(options.applicationsDirectory));

    // A link that appears after the folder was resolved is refused, and says so.
    fs::rename(home.applications, home.dir / "Moved");
    fs::create_directory_symlink(home.dir / "Moved", home.applications);
    try {
        files.verifyInstalledApplication(release);
        ADD_FAILURE() << "accepted";
    } catch (const SensorInstallationError& error) {
        EXPECT_EQ(error.kind(), SensorInstallationError::Case::untrusted);
        EXPECT_EQ(error.reason(), "the applications folder is reached through a link: " +
                                      fs::canonical(home.dir.path()).string() + "/Applications");
    }
}

TEST_F(Installation, BlockedByASecondBundleALockOrAnotherFileSystem) {
    struct Case {
        const char* why;
        SensorInstallationError::Case expected;
        std::function<void(UpdateHome&)> arrange;
        bool stagingElsewhere = false;
    };
    // Both bundle names present, even when one is only an empty folder, refuse with the install
    // kind. A release not newer than the installed 1.1 (11) is untrusted. Staging on another file
    // system is refused with the install kind.
    const Case cases[] = {
        {"both bundle names present", SensorInstallationError::Case::install,
         [](UpdateHome& h) { makeCompanionBundle(h.applications, "1.0", "10", "Orvanta Sensors.app"); }},
        {"a copy under the other name only counts as installed", SensorInstallationError::Case::install,
         [](UpdateHome& h) { fs::create_directories(h.applications / "Orvanta Sensors.app"); }},
        {"a release no newer than the installed copy", SensorInstallationError::Case::untrusted,
         [](UpdateHome& h) {
             fs::remove_all(h.applications / "Tessivane Sensors.app");
             makeCompanionBundle(h.applications, "1.1", "11");
         }},
        {"staging on another file system", SensorInstallationError::Case::install, [](UpdateHome&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        UpdateHome local;
        makeCompanionBundle(local.applications, "1.0", "10");
        c.arrange(local);
        auto options = local.options();
        std::optional<TempDir> shm;
        if (c.stagingElsewhere) {
            struct stat tmp {}, dev {};
            // The case is skipped where /dev/shm is missing or on the same device as the home.
            if (::stat("/dev/shm", &dev) != 0 || ::stat(local.dir.path().c_str(), &tmp) != 0 || tmp.st_dev == dev.st_dev)
                continue;  // no second file system here
            // A per-process name keeps concurrent test runs apart in the shared /dev/shm.
            options.stagingParent = fs::path("/dev/shm") / ("tessivane-staging-" + std::to_string(::getpid()));
        }
        SystemSensorInstallationFiles files(options);
        fs::remove_all(source / "Tessivane Sensors.app");
        const fs::path application = prepareRelease(files);
        // Each refusal must leave the installed version and the staged 1.1 exactly as they were.
        const std::string before = versionOf(local.applications / "Tessivane Sensors.app");
        EXPECT_EQ(installationErrorOf([&] { files.install(application, local.applications, release); }), c.expected);
        EXPECT_EQ(versionOf(local.applications / "Tessivane Sensors.app"), before);
        EXPECT_EQ(versionOf(application), "1.1\n");
        if (c.stagingElsewhere)
            fs::remove_all(*options.stagingParent);  // the Trash takes nothing from another file system
        else
            files.recycle();
    }
}

TEST_F(Installation, ALockedApplicationsFolderFailsAtOnce) {
    makeCompanionBundle(home.applications, "1.0", "10");
    auto options = home.options();
    // At once: one attempt, which does not wait for the lock (a blocking one would never return
    // here, where the lock stays held), and no second one.
    std::vector<std::pair<int, int>> attempts;
    const SystemSensorInstallationFiles::TestHooks hooks{
        .lockAttempted = [&](int operation, int error) { attempts.emplace_back(operation, error); }};
    SystemSensorInstallationFiles files(options, &hooks);
    const fs::path application = prepareRelease(files);
    // A separate open file description of the folder holds an exclusive lock, which conflicts with
    // the installer's own flock even within this process.
    const UniqueFd other(::open(home.applications.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
    try {
        files.install(application, home.applications, release);
        ADD_FAILURE() << "installed";
    } catch (const SensorInstallationError& error) {
        EXPECT_EQ(error.kind(), SensorInstallationError::Case::install);
        EXPECT_EQ(error.reason(), "another installation holds the applications folder's lock");
    }
    // Exactly one non-blocking exclusive attempt, failing with EWOULDBLOCK, and no retry.
    EXPECT_EQ(attempts, (std::vector<std::pair<int, int>>{{LOCK_EX | LOCK_NB, EWOULDBLOCK}}));
    EXPECT_EQ(versionOf(home.applications / "Tessivane Sensors.app"), "1.0\n");
}

TEST_F(Installation, AFailedProofAfterTheRenamePutsEverythingBackAndDropsTheMarker) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "swap back" : "taken back out");
        UpdateHome local;
        if (installed) makeCompanionBundle(local.applications, "1.0", "10");
        auto options = local.options();
        // Writing an extra file into the just-renamed bundle makes the proof that follows the
        // rename fail.
        const SystemSensorInstallationFiles::TestHooks hooks{.afterRename = [](const fs::path& target) {
            writeFile(target / "Contents/Resources/added", "x");
        }};
        SystemSensorInstallationFiles files(options, &hooks);
        fs::remove_all(source / "Tessivane Sensors.app");
        const fs::path application = prepareRelease(files);

        EXPECT_EQ(installationErrorOf([&] { files.install(application, local.applications, release); }),
                  SensorInstallationError::Case::untrusted);
        // With a previous copy, the swap is undone; without one, the new copy is taken back out.
        if (installed) {
            EXPECT_EQ(versionOf(local.applications / "Tessivane Sensors.app"), "1.0\n");
        } else {
            EXPECT_TRUE(entriesOf(local.applications).empty()) << "a failed installation leaves nothing installed";
        }
        EXPECT_EQ(versionOf(application), "1.1\n");
        // The staged bundle is the new copy, including the file added after the rename, so the
        // rollback moved it back rather than discarding it.
        EXPECT_TRUE(fs::exists(application / "Contents/Resources/added"));
        // The copy back in staging is the new one, which can be fetched again: no marker keeps it
        // as a way back from recycling.
        EXPECT_FALSE(fs::exists(fs::symlink_status(application.parent_path().parent_path() / "swapped-out")));
    }
}

TEST_F(Installation, WithoutATrashTheSwappedOutCopyStaysAndTheNextCheckKeepsTheNewestOnly) {
    auto options = home.options();
    // A plain file as the Trash root makes every move into the Trash fail.
    writeFile(home.dir / "not-a-trash", "");  // every move into it is refused
    options.trashRoot = home.dir / "not-a-trash";
    makeCompanionBundle(home.applications, "1.0", "10");
    std::vector<fs::path> leftovers;
    // Two rounds, 1.0 to 1.1 and then 1.1 to 1.2, each with its own object and staging folder.
    for (const auto& [version, build] : {std::pair{"1.1", "11"}, std::pair{"1.2", "12"}}) {
        SCOPED_TRACE(version);
        SystemSensorInstallationFiles files(options);
        fs::remove_all(source / "Tessivane Sensors.app");
        makeCompanionBundle(source.path(), version, build);
        const fs::path application = files.prepare(zipBytes(source.path(), {"Tessivane Sensors.app"}));
        files.install(application, home.applications, manifestFor(version, build));
        // The archive goes; the copy swapped out, the way back, stays, and the Trash's refusal
        // is still the answer.
        EXPECT_THROW(files.recycle(), std::system_error);
        const fs::path staging = application.parent_path().parent_path();
        EXPECT_EQ(entriesOf(staging), (std::vector<std::string>{"swapped-out", "unpacked"}));
        EXPECT_EQ(entriesOf(staging / "unpacked"), std::vector<std::string>{"Tessivane Sensors.app"});
        leftovers.push_back(staging);
    }
    EXPECT_EQ(versionOf(leftovers[0] / "unpacked/Tessivane Sensors.app"), "1.0\n");
    EXPECT_EQ(versionOf(leftovers[1] / "unpacked/Tessivane Sensors.app"), "1.1\n");
    EXPECT_EQ(versionOf(home.applications / "Tessivane Sensors.app"), "1.2\n");

    SystemSensorInstallationFiles next(options);
    // Already at 1.2, no update is required. Building `next` leaves only the newer leftover, the
    // one holding 1.1.
    EXPECT_FALSE(next.updateRequired(manifestFor("1.2", "12")));
    EXPECT_EQ(entriesOf(home.staging), std::vector<std::string>{leftovers[1].filename()}) << "one way back is kept";
    EXPECT_EQ(versionOf(leftovers[1] / "unpacked/Tessivane Sensors.app"), "1.1\n");
}

TEST_F(Installation, RunningCopiesAreStoppedAndRelaunchedFromTheNewCopy) {
    const fs::path installed = makeCompanionBundle(home.applications, "1.0", "10");
    ChildProcess running = startInstalled(installed, "--manual-diagnostics");
    SystemSensorInstallationFiles files(home.options());
    const fs::path application = prepareRelease(files);
    // Wall-clock seconds before the install, to bound the request time written afterwards.
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    files.install(application, home.applications, release);
    // The copy launched with "--manual-diagnostics" has already exited when `install` returns.
    EXPECT_TRUE(running.tryWait().has_value()) << "the running copy was stopped before the swap";
    ASSERT_TRUE(waitForLaunches(home.applications, 2));
    // The relaunch runs the new 1.1 with "--on-demand", after the 1.0 launch recorded at start.
    EXPECT_EQ(launchesIn(home.applications), (std::vector<std::string>{"1.0 --manual-diagnostics", "1.1 --on-demand"}));
    ASSERT_TRUE(requestTime());
    // One second of slack allows for the request time's precision against `before`.
    EXPECT_GE(*requestTime(), before - 1);
    std::vector<fs::path> copies;  // other companions may run on this machine: only ours count
    for (const auto& copy : RunningApplication::runningApplications(SensorTransport::companionID))
        if (copy.bundleURL().string().rfind(home.dir.path().string(), 0) == 0) copies.push_back(copy.bundleURL());
    // Only one copy of ours is left, running from the installed path.
    EXPECT_EQ(copies, std::vector<fs::path>{home.applications / "Tessivane Sensors.app"});
}

TEST_F(Installation, ACopyThatWillNotQuitEndsTheWaitAndIsRelaunchedUnchanged) {
    const fs::path installed = makeCompanionBundle(home.applications, "1.0", "10");
    // "--ignore-term" keeps the copy alive through termination requests, so the 0.5 s wait limit
    // runs out.
    ChildProcess stubborn = startInstalled(installed, "--ignore-term");
    auto options = home.options();
    options.runningCopiesWaitLimit = 0.5;
    SystemSensorInstallationFiles files(options);
    const fs::path application = prepareRelease(files);

    EXPECT_EQ(installationErrorOf([&] { files.install(application, home.applications, release); }),
              SensorInstallationError::Case::install);
    // The install fails before any swap, and the old copy is relaunched with "--on-demand".
    EXPECT_EQ(versionOf(installed), "1.0\n");
    EXPECT_EQ(versionOf(application), "1.1\n");
    ASSERT_TRUE(waitForLaunches(home.applications, 2));
    EXPECT_EQ(launchesIn(home.applications).back(), "1.0 --on-demand");
    stubborn.kill();
}

TEST_F(Installation, CancellingTheWaitForACopyThatWillNotQuitRelaunchesItAndEndsCancelled) {
    const fs::path installed = makeCompanionBundle(home.applications, "1.0", "10");
    ChildProcess stubborn = startInstalled(installed, "--ignore-term");
    auto options = home.options();
    options.runningCopiesWaitLimit = 3600;  // only the cancellation ends this wait
    TaskHandle task;
    std::latch started(1);
    // The folders are locked right before the copies are stopped: the task is cancelled there.
    const SystemSensorInstallationFiles::TestHooks hooks{.lockAttempted = [&](int, int) {
        started.wait();
        task.cancel();
    }};
    SystemSensorInstallationFiles files(options, &hooks);
    const fs::path application = prepareRelease(files);

    bool cancelled = false;
    task = Task::detached([&] {
        try {
            files.install(application, home.applications, release);
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    started.count_down();
    // Only the cancellation can end the 3600 s wait. The install throws `CancellationError`
    // without swapping and relaunches the old copy.
    ASSERT_TRUE(task.waitFor(120)) << "the cancellation did not end the wait";
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(versionOf(installed), "1.0\n");
    ASSERT_TRUE(waitForLaunches(home.applications, 2));
    EXPECT_EQ(launchesIn(home.applications).back(), "1.0 --on-demand");
    stubborn.kill();
}

TEST_F(Installation, AFailedRelaunchIsRetriedUntilItSucceedsAndNeverFailsTheInstallation) {
    const fs::path installed = makeCompanionBundle(home.applications, "1.0", "10");
    ChildProcess running = startInstalled(installed, "--manual-diagnostics");
    // No group container can be made while a file holds its folder's name.
    writeFile(runtime_->path() / "group-containers", "in the way");
    auto options = home.options();
    options.relaunchRetryInterval = 0.2;
    SystemSensorInstallationFiles files(options);
    const fs::path application = prepareRelease(files);
    SystemLog::Capture log;

    // The install itself succeeds. The relaunch failure logs one "will retry" line, then the
    // retries log "remains unavailable" lines every 0.2 s.
    files.install(application, home.applications, release);
    EXPECT_EQ(versionOf(home.applications / "Tessivane Sensors.app"), "1.1\n");
    EXPECT_EQ(log.linesContaining("Installed Sensors relaunch will retry: ").size(), 1u);
    EXPECT_TRUE(log.waitFor("Installed Sensors relaunch remains unavailable: ", 2));
    EXPECT_EQ(launchesIn(home.applications).size(), 1u);

    // Removing the obstacle lets a retry relaunch 1.1. Over the next 600 ms, about three
    // intervals, no further failure line or launch appears.
    fs::remove(runtime_->path() / "group-containers");
    ASSERT_TRUE(waitForLaunches(home.applications, 2));
    EXPECT_EQ(launchesIn(home.applications).back(), "1.1 --on-demand");
    const std::size_t failures = log.linesContaining("remains unavailable").size();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(log.linesContaining("remains unavailable").size(), failures) << "a success ends the retries";
    EXPECT_EQ(launchesIn(home.applications).size(), 2u);
}

TEST_F(Installation, ThePendingRetryEndsWithTheObject) {
    const fs::path installed = makeCompanionBundle(home.applications, "1.0", "10");
    ChildProcess running = startInstalled(installed, "--manual-diagnostics");
    writeFile(runtime_->path() / "group-containers", "in the way");
    auto options = home.options();
    options.relaunchRetryInterval = 0.2;
    SystemLog::Capture log;
    {
        SystemSensorInstallationFiles files(options);
        files.install(prepareRelease(files), home.applications, release);
        EXPECT_TRUE(log.waitFor("Installed Sensors relaunch will retry: "));
    }
    const std::size_t lines = log.lines().size();
    fs::remove(runtime_->path() / "group-containers");
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(log.lines().size(), lines) << "no further attempt and no line";
    EXPECT_EQ(launchesIn(home.applications).size(), 1u);
}

TEST_F(Installation, UninstallMovesTheProvenCopyToTheTrashAfterAskingItsCopiesToQuit) {
    SystemSensorInstallationFiles files(home.options());
    // With nothing installed, uninstall is refused as untrusted.
    EXPECT_EQ(installationErrorOf([&] { files.uninstall(release); }), SensorInstallationError::Case::untrusted)
        << "nothing installed";

    const fs::path installed = makeCompanionBundle(home.applications, "1.0", "10");
    ChildProcess running = startInstalled(installed, "--manual-diagnostics");
    files.uninstall(release);
    EXPECT_FALSE(fs::exists(installed));
    // The copy moves to the Trash's "files" folder, with a matching ".trashinfo" entry in "info".
    EXPECT_EQ(versionOf(home.trash / "files" / "Tessivane Sensors.app"), "1.0\n");
    EXPECT_TRUE(fs::exists(home.trash / "info" / "Tessivane Sensors.app.trashinfo"));
    // Polls up to 500 × 10 ms for the running copy to exit.
    for (int i = 0; i < 500 && !running.tryWait(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(running.reaped()) << "the running copy was asked to quit";
}

TEST_F(Installation, UninstallRefusesACopyThatIsNotTheCompanion) {
    const fs::path installed = makeCompanionBundle(home.applications, "1.0", "10", "Tessivane Sensors.app", false);
    SystemSensorInstallationFiles files(home.options());
    // Uninstall refuses this copy as untrusted, leaves it in place, and creates nothing in the
    // Trash.
    EXPECT_EQ(installationErrorOf([&] { files.uninstall(release); }), SensorInstallationError::Case::untrusted);
    EXPECT_TRUE(fs::exists(installed));
    EXPECT_FALSE(fs::exists(home.trash / "files"));
}

}  // namespace
}  // namespace TessivaneSensors
