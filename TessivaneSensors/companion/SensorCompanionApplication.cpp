#include "TessivaneSensors/companion/SensorCompanionApplication.h"

#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "TessivaneSensors/companion/SensorCompanionSetupState.h"
#include "TessivaneSensors/native/errors/NativeRedaction.h"
#include "TessivaneSensors/update/SensorInstallDownload.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"
#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/native/http/NativeURLError.h"
#include "TessivaneSensors/native/lifecycle/NativeApplicationTermination.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/app/ApplicationClock.h"
#include "TessivaneSensors/platform/ResourceShortage.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/WriteAll.h"
#include "TessivaneSensors/platform/app/Workspace.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "TessivaneSensors/platform/runtime/Clock.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors {

namespace {

using Done = SensorCompanionSetupState::Done;
using Failable = SensorCompanionSetupState::Failable;

/// Starts `operation` on the main run loop and waits on this (task) thread until it completes.
void awaitMain(std::function<void(Done)> operation) {
    auto ended = std::make_shared<std::promise<void>>();
    auto future = ended->get_future();
    MainExecutor::shared().post([operation = std::move(operation), ended] { operation([ended] { ended->set_value(); }); });
    future.wait();
}

std::exception_ptr awaitMainFailable(std::function<void(Failable)> operation) {
    auto ended = std::make_shared<std::promise<std::exception_ptr>>();
    auto future = ended->get_future();
    MainExecutor::shared().post([operation = std::move(operation), ended] {
        operation([ended](std::exception_ptr failure) { ended->set_value(failure); });
    });
    return future.get();
}

/// A value read on the main run loop.
template <class F>
auto onMain(F read) -> decltype(read()) {
    auto value = std::make_shared<std::promise<decltype(read())>>();
    auto future = value->get_future();
    MainExecutor::shared().post([read, value] { value->set_value(read()); });
    return future.get();
}

bool isCancellation(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        return true;
    } catch (const NativeURLError& error) {
        return error.code() == NativeURLError::cancelled;
    } catch (const std::system_error& error) {
        return error.code() == std::errc::operation_canceled;
    } catch (...) {
        return false;
    }
}

/// A log line carrying an error's description; update and HTTP errors can carry addresses
/// with credentials or queries, so the description is redacted first.
void logFailure(const char* prefix, std::exception_ptr failure) {
    SystemLog::write(std::string(prefix) + NativeRedaction::redactText(describeFailure(failure)));
}

/// The one line of a failed update check: the error's localized description (for the update's
/// own refusals, the generic sentence of the bridged error, with its type and case number).
void logUpdateFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SensorInstallationError& error) {
        SystemLog::write("Sensors update check unavailable: " + error.nativeError().localizedDescription());
        return;
    } catch (...) {
    }
    logFailure("Sensors update check unavailable: ", failure);
}

/// The session of one update task: ephemeral, no cookies, credentials or cache, with the update
/// check's own request and transfer limits.
NativeURLSession updateSession() {
    NativeURLSessionConfiguration configuration = NativeURLSessionConfiguration::ephemeral();
    configuration.timeoutIntervalForRequest = SensorInstallDownload::requestTimeoutSeconds;
    configuration.timeoutIntervalForResource = SensorInstallDownload::downloadTimeoutSeconds;
    return NativeURLSession(configuration);
}

}  // namespace

std::function<bool(double, std::stop_token)> sleepOn(std::shared_ptr<ApplicationClock> clock) {
    return [clock](double seconds, std::stop_token cancellation) {
        struct Shared {
            std::mutex mutex;
            std::condition_variable_any wake;
            bool fired = false;
        };
        auto shared = std::make_shared<Shared>();
        ApplicationTimer timer = clock->after(seconds, [shared] {
            std::lock_guard lock(shared->mutex);
            shared->fired = true;
            shared->wake.notify_all();
        });
        std::unique_lock lock(shared->mutex);
        const bool fired = shared->wake.wait(lock, cancellation, [&] { return shared->fired; });
        if (!fired) timer.cancel();
        return fired;
    };
}

SensorCompanionApplication::Environment SensorCompanionApplication::Environment::completed() const {
    Environment environment = *this;
    if (!environment.updateInstalled)
        environment.updateInstalled = [](const NativeURLSession& session) -> bool {
            SystemSensorInstallationFiles files;
            return SensorInstallDownload::updateInstalled(session, files);
        };
    if (!environment.requestOnDemandLaunch)
        environment.requestOnDemandLaunch = [] { SensorTransport::requestOnDemandLaunch(Task::currentStopToken()); };
    if (!environment.installedApplication)
        environment.installedApplication = [] { return SensorTransport::sensorsInstalledApplicationURL(); };
    if (!environment.openApplication)
        environment.openApplication = [](const std::filesystem::path& bundle, const std::vector<std::string>& arguments) {
            // Started only when its seal meets the companion's own requirement.
            const auto requirement = SensorTransport::createSigningRequirement(SensorTransport::companionID);
            if (!requirement) throw std::runtime_error("the companion's signing requirement does not compile");
            Workspace::openApplication(bundle, arguments, *requirement);
        };
    if (!environment.sleep) environment.sleep = sleepContinuously;
    if (!environment.terminate) environment.terminate = [] { Application::shared().terminate(); };
    return environment;
}

SensorCompanionApplication::SensorCompanionApplication(std::shared_ptr<SensorCompanionSetupState> state, bool onDemand,
                                                       Environment environment)
    : state_(std::move(state)), onDemand_(onDemand), environment_(environment.completed()) {}

SensorCompanionApplication::~SensorCompanionApplication() = default;

void SensorCompanionApplication::applicationDidFinishLaunching(Application&) {
    std::weak_ptr<SensorCompanionApplication> weak = weak_from_this();
    state_->onDemandFinished = [weak] {
        if (auto self = weak.lock()) self->requestQuit();
    };
    updateTask_.cancel();
    updateTask_ = Task::detached([weak] {
        if (auto self = weak.lock()) self->runUpdateTask();
    });
}

void SensorCompanionApplication::runUpdateTask() {
    const std::stop_token cancellation = Task::currentStopToken();
    auto state = state_;
    const bool onDemand = onDemand_;
    const auto running = [state] { return onMain([state] { return state->running(); }); };
    const auto restore = [state, onDemand] { awaitMain([state, onDemand](Done done) { state->restore(onDemand, done); }); };

    restore();
    // A child that could not be started for want of threads (a user at the limit of its
    // processes), descriptors or memory: said, and the application ends with status 1 rather than
    // run on with no server.
    if (const std::exception_ptr failure = onMain([state] { return state->startFailure(); })) {
        if (const std::optional<ResourceShortage> shortage = resourceShortage(failure)) {
            (void)writeAll(STDERR_FILENO, "Tessivane Sensors: the server cannot be started: " +
                                              resourceShortageText(*shortage) + "; the application ends\n");
            exitStatus_ = 1;
            requestQuit();
            return;
        }
    }
    const NativeURLSession session = updateSession();
    // On every way out of the task, whatever the session still has in flight is cancelled.
    struct Invalidation {
        const NativeURLSession& session;
        ~Invalidation() { session.cancelAll(); }
    } invalidation{session};
    bool installed = false;
    while (!cancellation.stop_requested()) {
        try {
            if (!installed) installed = environment_.updateInstalled(session);
            if (installed) {
                // Relaunch: stop the child, open the installed copy, quit.
                if (cancellation.stop_requested()) throw CancellationError();
                if (std::exception_ptr failure =
                        awaitMainFailable([state, cancellation](Failable done) { state->shutdown(cancellation, done); }))
                    std::rethrow_exception(failure);
                std::vector<std::string> arguments;
                if (onDemand) {
                    environment_.requestOnDemandLaunch();
                    arguments = {"--on-demand"};
                }
                environment_.openApplication(environment_.installedApplication(), arguments);
                requestQuit();
                return;
            }
        } catch (...) {
            const std::exception_ptr failure = std::current_exception();
            if (isCancellation(failure) || cancellation.stop_requested()) return;
            logUpdateFailure(failure);
            if (!running()) restore();
        }
        if (!running()) {
            requestQuit();
            return;
        }
        if (!environment_.sleep(checkInterval, cancellation)) return;
    }
}

void SensorCompanionApplication::requestQuit() {
    std::weak_ptr<SensorCompanionApplication> weak = weak_from_this();
    // Deferred to the run loop, never inside the current task or callback.
    MainExecutor::shared().post([weak] {
        auto self = weak.lock();
        if (!self || self->terminating_) return;
        self->environment_.terminate();
    });
}

Application::TerminateReply SensorCompanionApplication::applicationShouldTerminate(Application&) {
    if (terminating_) return Application::TerminateReply::later;
    terminating_ = true;
    updateTask_.cancel();
    NativeApplicationTermination::Request request;
    request.location = terminationLocation;
    request.message = terminationMessage;
    request.filename = terminationFilename;
    try {
        return runOrderlyShutdown(std::move(request));
    } catch (...) {
        // The orderly shutdown could not even begin (no thread for its timers): the application
        // ends at once, and its child with it, whose control pipe closes as this process ends.
        logFailure("Sensors could not shut down in order; the application ends at once: ", std::current_exception());
        return Application::TerminateReply::now;
    }
}

Application::TerminateReply SensorCompanionApplication::runOrderlyShutdown(
    NativeApplicationTermination::Request request) {
    auto self = shared_from_this();
    return NativeApplicationTermination::runShutdown(
        std::move(request), [self](NativeApplicationTermination::Completion completion) {
            self->state_->shutdown({}, [self, completion](std::exception_ptr failure) {
                if (!failure) {
                    completion(true);
                    return;
                }
                if (resourceShortage(failure)) {
                    // No thread (or descriptor, or memory) to stop the child with: the
                    // application ends all the same, and its child with it, whose control pipe
                    // closes as this process ends.
                    logFailure("Sensors could not be stopped; they end with the application: ", failure);
                    completion(true);
                    return;
                }
                self->terminating_ = false;
                logFailure("Sensors could not stop: ", failure);
                completion(failure);
            });
        });
}

}  // namespace TessivaneSensors
