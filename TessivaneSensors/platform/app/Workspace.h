#pragma once

// Opening applications and addresses, the stand-in of the platform's workspace.
//
// An application is a bundle ("<Name>.app/Contents/Info.plist", "Contents/MacOS/<executable>").
// Before it is started its seal is verified and held against the caller's requirement, as the
// platform checks a signature at launch; the main executable named by "CFBundleExecutable" must
// be the very file the seal covers (same device and inode, no symbolic link), and is opened
// once, hashed again through that descriptor and run from it (execveat), provided its size and
// modification and status-change times are still those taken before the hashing when the exec
// begins; a "#!" script too, whose interpreter reads it through "/dev/fd/N" of that descriptor.
// It is started in a session of its own, standard streams on /dev/null and no other descriptor
// (but a script's own, which its interpreter reads it from), and reaped in the background by a
// thread that waits for it, so it never lingers as a zombie.
//
// An address is handed to an opener program (`xdg-open` by default) as one argument of an
// argument vector, never through a shell, in a session of its own with its streams on
// /dev/null, and reaped the same way. Only http and https addresses with a host are opened, so
// an address that came from outside cannot start a local program or pass an option.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/platform/codesign/CodeSigningResult.h"

namespace TessivaneSensors {

class SigningRequirement;
class TrustStore;

/// Why the workspace did not open something; `what()` says more, for logs.
class WorkspaceError : public std::runtime_error {
public:
    enum class Reason {
        invalidAddress,  ///< not an http or https address with a host
        notABundle,      ///< no bundle, no readable Info.plist or no "CFBundleExecutable"
        sealRefused,     ///< the seal does not verify or does not meet the requirement
        launchFailed,    ///< the program could not be found or started
    };

    WorkspaceError(Reason reason, const std::string& message, CodeSigningResult seal = {})
        : std::runtime_error(message), reason_(reason), seal_(std::move(seal)) {}

    Reason reason() const { return reason_; }
    /// The code-signing result for `sealRefused`.
    const CodeSigningResult& seal() const { return seal_; }

private:
    Reason reason_;
    CodeSigningResult seal_;
};

namespace Workspace {

/// Starts the application at `bundle` with `arguments` (after argv[0], which is the executable's
/// path) once its seal, verified against `trust`, meets `requirement`. Returns the new process's
/// id. Throws `WorkspaceError`.
pid_t openApplication(const std::filesystem::path& bundle, const std::vector<std::string>& arguments,
                      const SigningRequirement& requirement, const TrustStore& trust);

/// Where a test changes the executable between its check and its start (platform/TestHooks.h).
/// The starts are free functions that share no state, so no object owns them: they are lent
/// through `setTestHooks`.
struct TestHooks {
    /// Called by `openApplication` with the main executable's path once it has been hashed
    /// through the descriptor that is then run, just before the start (a test rewrites the file
    /// here).
    std::function<void(const std::filesystem::path& executable)> beforeStart = {};
};
void setTestHooks(const TestHooks* hooks);

/// `openApplication` with the process-wide trust store.
pid_t openApplication(const std::filesystem::path& bundle, const std::vector<std::string>& arguments,
                      const SigningRequirement& requirement);

/// Whether `address` may be opened: an absolute http or https URL (scheme in any letter case)
/// with a non-empty host, without spaces or control characters.
bool isOpenableAddress(std::string_view address);

/// Hands `address` to `opener` (an absolute path, or a bare name looked up in the absolute
/// folders of PATH). Returns the opener's process id; its own exit status is not awaited.
/// Throws `WorkspaceError` (`invalidAddress` before anything is started, `launchFailed`).
pid_t openURL(std::string_view address, const std::string& opener = "xdg-open");

}  // namespace Workspace
}  // namespace TessivaneSensors
