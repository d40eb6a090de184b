#pragma once

// A running application of this machine, looked up by pid. A process is an application when its
// running executable is the main executable of an application bundle
// ("<Name>.app/Contents/MacOS/<executable>"); what the application is comes from that bundle's
// "Contents/Info.plist": its identifier ("CFBundleIdentifier") and how it presents itself
// ("LSBackgroundOnly": prohibited, "LSUIElement": accessory, otherwise regular). A process
// outside any bundle is no application.
//
// The process is pinned with a pidfd when it is looked up: `isTerminated` and `terminate` speak
// about that very process, never about a later one that was given the same pid.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/platform/process/PidFd.h"

namespace TessivaneSensors {

/// How an application presents itself, with the platform's values.
enum class ApplicationActivationPolicy {
    regular = 0,     ///< an ordinary application with windows and a menu bar
    accessory = 1,   ///< an agent without a menu bar ("LSUIElement")
    prohibited = 2,  ///< a background-only program ("LSBackgroundOnly")
};

class RunningApplication {
public:
    /// What an Info.plist says about the application.
    struct BundleInfo {
        std::optional<std::string> identifier;
        ApplicationActivationPolicy activationPolicy = ApplicationActivationPolicy::regular;
    };

    /// The running application with pid `pid`; absent when there is no such process, its
    /// executable cannot be read (another user's process, an exited one) or lies outside a
    /// bundle, or the bundle has no readable Info.plist.
    static std::optional<RunningApplication> withProcessIdentifier(pid_t pid);

    /// The running applications of this user whose bundle has the identifier `bundleIdentifier`
    /// (compared exactly), in order of process id: processes whose real and effective user is
    /// this process's effective user and whose running executable is the main executable of such
    /// a bundle. A process started by one of them from the same bundle (a server child) is part
    /// of that application and is not listed. This process is listed when it qualifies; callers
    /// leave it out where they must.
    static std::vector<RunningApplication> runningApplications(std::string_view bundleIdentifier);

    /// The bundle whose main executable `executable` is: the folder three levels up when the
    /// path is absolute and reads ".../<Name>.app/Contents/MacOS/<file>"; absent otherwise.
    static std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable);

    /// Reads an Info.plist (XML or binary, through `InfoPlist`). Absent when it is not a
    /// property list holding a dictionary. The identifier is absent unless it is non-empty text;
    /// a flag counts when it is true, a non-zero integer, or the text "YES", "true" or "1" (any
    /// letter case).
    static std::optional<BundleInfo> readInfo(std::string_view infoPlist);

    pid_t processIdentifier() const { return pid_; }
    const std::optional<std::string>& bundleIdentifier() const { return info_.identifier; }
    ApplicationActivationPolicy activationPolicy() const { return info_.activationPolicy; }
    const std::filesystem::path& bundleURL() const { return bundle_; }

    /// True once the application's process has exited.
    bool isTerminated() const;

    /// Asks the application to quit the normal way (SIGTERM, which it may handle), through the
    /// pidfd so that it reaches this process or nothing. True when the signal was delivered.
    bool terminate() const;

private:
    static BundleInfo infoOf(const PropertyList::Dictionary& plist);

    RunningApplication(PidFd process, std::filesystem::path bundle, BundleInfo info)
        : pid_(process.pid()), process_(std::move(process)), bundle_(std::move(bundle)), info_(std::move(info)) {}

    pid_t pid_;
    PidFd process_;
    std::filesystem::path bundle_;
    BundleInfo info_;
};

}  // namespace TessivaneSensors
