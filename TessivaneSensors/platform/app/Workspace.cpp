#include "TessivaneSensors/platform/app/Workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>
#include <thread>

#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/Url.h"
#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"
#include "TessivaneSensors/platform/process/ChildProcess.h"

namespace TessivaneSensors::Workspace {
namespace {

/// Starts `program` (from `programFd` when that is not negative) detached from this process's
/// session and hands it to a thread that reaps it.
pid_t startDetached(const std::string& program, std::vector<std::string> argv, int programFd = -1) {
    ChildProcess::Options options;
    options.program = program;
    options.programFd = programFd;
    options.arguments = std::move(argv);
    options.standardOutput = ChildProcess::Stream::discard;
    options.standardError = ChildProcess::Stream::discard;
    options.newSession = true;
    std::optional<ChildProcess> child;
    try {
        child.emplace(ChildProcess::spawn(options));
    } catch (const std::system_error& error) {
        throw WorkspaceError(WorkspaceError::Reason::launchFailed, program + ": " + error.what());
    }
    const pid_t pid = child->pid();
    std::thread([child = std::move(*child)]() mutable { child.wait(); }).detach();
    return pid;
}

/// A bare program name looked up in the absolute folders of PATH, as execvp would; an absolute
/// path as given.
std::optional<std::string> findProgram(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.front() == '/') return name;
    if (name.find('/') != std::string::npos) return std::nullopt;
    const char* path = std::getenv("PATH");
    std::string_view folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        const std::string_view folder = folders.substr(0, colon);
        folders = colon == std::string_view::npos ? std::string_view{} : folders.substr(colon + 1);
        if (folder.empty() || folder.front() != '/') continue;  // never the working directory
        std::string candidate = std::string(folder) + "/" + name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

}  // namespace

pid_t openApplication(const std::filesystem::path& bundle, const std::vector<std::string>& arguments,
                      const SigningRequirement& requirement, const TrustStore& trust) {
    if (!bundle.is_absolute())
        throw WorkspaceError(WorkspaceError::Reason::notABundle, "application path is not absolute: " + bundle.string());
    CodeSigningResult result;
    const std::optional<CodeSignature> signature = CodeCheck::verify(bundle, CodeCheckFlags::installation, trust, &result);
    if (!signature) {
        const auto reason = result.error == CodeSigningError::notFound || result.error == CodeSigningError::notABundle
                                ? WorkspaceError::Reason::notABundle
                                : WorkspaceError::Reason::sealRefused;
        throw WorkspaceError(reason, "application seal refused: " + result.message, result);
    }
    if (!requirement.isSatisfiedBy(*signature)) {
        throw WorkspaceError(WorkspaceError::Reason::sealRefused, "application does not meet its requirement",
                             CodeSigningResult::failure(CodeSigningError::requirementUnsatisfied,
                                                        "requirement not met: " + requirement.text()));
    }
    if (signature->executable.empty() || signature->executable.find('/') != std::string::npos)
        throw WorkspaceError(WorkspaceError::Reason::notABundle, "application names no main executable");

    // The file started must be the one whose bytes the seal covered: it is opened once, checked
    // to be the sealed file through that descriptor, and run from the descriptor itself, so a
    // file put in its place after the check is never started.
    const std::filesystem::path executable = bundle / "Contents" / "MacOS" / signature->executable;
    UniqueFd file(::open(executable.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file && errno == EACCES) file = UniqueFd(::open(executable.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_dev) != signature->executableDevice ||
        static_cast<std::uint64_t>(info.st_ino) != signature->executableInode) {
        throw WorkspaceError(WorkspaceError::Reason::sealRefused, "main executable changed after its seal was checked",
                             CodeSigningResult::failure(CodeSigningError::sealBroken, "main executable replaced"));
    }

    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(executable.string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // A script cannot run from a close-on-exec descriptor (its interpreter opens it again by
    // name), so one is started by its path; real applications are programs.
    char magic[2] = {};
    const bool script = ::pread(file.get(), magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
    return startDetached(executable.string(), std::move(argv), script ? -1 : file.get());
}

pid_t openApplication(const std::filesystem::path& bundle, const std::vector<std::string>& arguments,
                      const SigningRequirement& requirement) {
    return openApplication(bundle, arguments, requirement, TrustStore::processDefault());
}

bool isOpenableAddress(std::string_view address) {
    // The parser refuses spaces and control characters, and any form but "scheme://" followed
    // at once by an authority.
    const std::optional<Url> url = Url::parse(address);
    if (!url || !url->host() || url->host()->empty()) return false;
    std::string scheme;
    for (const char c : url->scheme()) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return scheme == "http" || scheme == "https";
}

pid_t openURL(std::string_view address, const std::string& opener) {
    if (!isOpenableAddress(address))
        throw WorkspaceError(WorkspaceError::Reason::invalidAddress, "only http and https addresses are opened");
    const std::optional<std::string> program = findProgram(opener);
    if (!program) throw WorkspaceError(WorkspaceError::Reason::launchFailed, "opener not found: " + opener);
    return startDetached(*program, {*program, std::string(address)});
}

}  // namespace TessivaneSensors::Workspace
