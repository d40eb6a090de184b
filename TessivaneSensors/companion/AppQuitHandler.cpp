#include "TessivaneSensors/companion/AppQuitHandler.h"

namespace TessivaneSensors::AppQuitHandler {

bool request(const AppQuitRequest& request, const AppQuitOperatingSystem& system,
             std::stop_token cancellation) {
    try {
        if (!request.isValid()) return false;
        const std::int32_t pid = request.process.pid;
        if (system.currentProcessID() == pid) return false;  // the companion never quits itself
        if (cancellation.stop_requested()) return false;

        const std::optional<AppQuitProcessIdentity> identity = system.process(pid);
        if (!identity || identity->process != request.process) return false;
        if (identity->userID != system.currentUserID()) return false;

        const std::shared_ptr<AppQuitApplication> application = system.application(pid);
        if (!application || application->processIdentifier() != pid) return false;
        const std::optional<std::string> bundleIdentifier = application->bundleIdentifier();
        if (!bundleIdentifier || *bundleIdentifier != request.bundleIdentifier) return false;  // case counts
        if (application->activationPolicy() != ApplicationActivationPolicy::regular) return false;
        if (application->isTerminated()) return false;

        // The process may have ended, or its pid been given to another, while it was examined.
        const std::optional<AppQuitProcessIdentity> again = system.process(pid);
        if (!again || *again != *identity) return false;
        if (cancellation.stop_requested()) return false;
        return application->terminate();
    } catch (...) {
        return false;  // e.g. out of memory while reading: a refusal, never a crash
    }
}

}  // namespace TessivaneSensors::AppQuitHandler
