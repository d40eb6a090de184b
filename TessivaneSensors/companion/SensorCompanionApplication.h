#pragma once

// The delegate of the windowless companion application. At launch it restores the setup state
// (which starts the server child as the stored flag or the on-demand launch asks), then runs the
// update task: one check at once, then one every 86400 seconds of the continuous clock while a
// child runs; after an installed update it stops the child, opens the installed copy (with
// "--on-demand" when this process was started on demand, after writing the request file) and
// quits. It quits when no child runs after a check and when a transient child has finished.
// Every terminate request, its own or the system's, cancels the update task and stops the
// child under the shared slow-quit handling.
//
// The delegate and the setup state live on the main run loop. The update task runs on a task
// of its own (its check and the opening block), touching the state only through the main run
// loop; it is cancelled through its stop token, which the check, the stop's waits and the sleep
// watch.
//
// The update road, the opening of the installed copy and the clock come through
// `Environment`, so tests run the delegate with fakes and a manual clock.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "TessivaneSensors/native/lifecycle/NativeApplicationTermination.h"
#include "TessivaneSensors/platform/app/Application.h"
#include "TessivaneSensors/platform/runtime/Task.h"

namespace TessivaneSensors {

class ApplicationClock;
class NativeURLSession;
class SensorCompanionSetupState;

class SensorCompanionApplication final : public Application::Delegate,
                                         public std::enable_shared_from_this<SensorCompanionApplication> {
public:
    struct Environment {
        /// One update check over the task's `session`: true when a newer copy was downloaded,
        /// verified and installed during this call, false when none is needed. Runs on the
        /// update task and may watch its cancellation (`Task::currentStopToken()`). Empty: the
        /// self-update road of this build.
        std::function<bool(const NativeURLSession& session)> updateInstalled;
        /// Writes a fresh on-demand request file. Empty: the transport's.
        std::function<void()> requestOnDemandLaunch;
        /// Where the installed copy is. Empty: the transport's installed application.
        std::function<std::filesystem::path()> installedApplication;
        /// Opens the bundle at `bundle` with `arguments`, without activating it, as a new
        /// instance; throws when it cannot. Empty: the workspace's opening helper, which starts
        /// it only when its seal meets the companion's signing requirement.
        std::function<void(const std::filesystem::path& bundle, const std::vector<std::string>& arguments)>
            openApplication;
        /// Sleeps `seconds` on the continuous clock; false when `cancellation` came first.
        /// Empty: `sleepContinuously` (platform/runtime/Clock.h).
        std::function<bool(double seconds, std::stop_token cancellation)> sleep;
        /// Asks the application to terminate (main thread). Empty: the shared application's.
        std::function<void()> terminate;

        /// This environment with every empty member set to the program's own.
        Environment completed() const;
    };

    /// Seconds between two update checks.
    static constexpr double checkInterval = 86400;
    static constexpr const char* terminationLocation = "SensorCompanionApplication.applicationShouldTerminate";
    static constexpr const char* terminationFilename = "TessivaneSensors/CompanionControls";
    static constexpr const char* terminationMessage =
        "Finishing pending changes before quitting. Force Quit may lose unsaved changes.";

    SensorCompanionApplication(std::shared_ptr<SensorCompanionSetupState> state, bool onDemand,
                               Environment environment = {});
    ~SensorCompanionApplication() override;

    void applicationDidFinishLaunching(Application& application) override;
    Application::TerminateReply applicationShouldTerminate(Application& application) override;

    /// Whether a termination is under way.
    bool terminating() const { return terminating_; }
    /// The status the program ends with: 1 once the server child could not be started for want
    /// of threads, descriptors or memory (said on standard error), else 0.
    int exitStatus() const { return exitStatus_; }
    /// The handle of the launch-and-update task (empty before launch).
    const TaskHandle& updateTask() const { return updateTask_; }

private:
    void requestQuit();
    /// Stops the child within the shutdown deadline before the application ends.
    Application::TerminateReply runOrderlyShutdown(NativeApplicationTermination::Request request);
    void runUpdateTask();

    std::shared_ptr<SensorCompanionSetupState> state_;
    bool onDemand_;
    bool terminating_ = false;
    std::atomic<int> exitStatus_{0};
    TaskHandle updateTask_;
    Environment environment_;
};

/// A sleep on the timers of `clock` (a manual clock in tests); false once `cancellation` is
/// requested.
std::function<bool(double, std::stop_token)> sleepOn(std::shared_ptr<ApplicationClock> clock);

}  // namespace TessivaneSensors
