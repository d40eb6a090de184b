#include "TessivaneSensors/platform/app/Workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "TessivaneSensors/platform/FileTimes.h"
#include "TessivaneSensors/platform/Sha256.h"
#include "TessivaneSensors/platform/TestHooks.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/Url.h"
#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"
#include "TessivaneSensors/platform/process/ChildProcess.h"

namespace TessivaneSensors::Workspace {
namespace {

constinit GlobalTestHooks<TestHooks> testHooks;

[[noreturn]] void refuseChangedExecutable() {
    throw WorkspaceError(WorkspaceError::Reason::sealRefused, "main executable changed after its seal was checked",
                         CodeSigningResult::failure(CodeSigningError::sealBroken, "main executable changed"));
}

/// The sealed size and digest of the bundle's main executable, from the very code directory
/// whose hash `signature` holds; absent when the seal on disk is no longer that one.
std::optional<CodeSigningSupport::SealedMember> sealedExecutable(const std::filesystem::path& bundle,
                                                                 const CodeSignature& signature) {
    CodeSigningSupport::SealFiles files;
    if (!CodeSigningSupport::readSealFiles(bundle, files)) return std::nullopt;
    if (Sha256::lowerHex(Sha256::digest(files.codeDirectory)) != signature.codeDirectoryHash) return std::nullopt;
    const std::optional<CodeSigningSupport::CodeDirectory> directory =
        CodeSigningSupport::CodeDirectory::decode(files.codeDirectory);
    if (!directory) return std::nullopt;
    const std::string path = "Contents/MacOS/" + signature.executable;
    for (const CodeSigningSupport::SealedMember& member : directory->members)
        if (member.path == path && member.type == CodeSigningSupport::SealedMember::Type::file) return member;
    return std::nullopt;
}

/// Whether the file open at `fd` holds exactly `size` bytes whose SHA-256 is `sha256` (hex).
bool holdsSealedBytes(int fd, std::uint64_t size, const std::string& sha256) {
    Sha256 hasher;
    std::vector<char> buffer(1 << 16);
    std::uint64_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return false;
        if (got == 0) break;
        offset += static_cast<std::uint64_t>(got);
        if (offset > size) return false;
        hasher.update(buffer.data(), static_cast<std::size_t>(got));
    }
    return offset == size && Sha256::lowerHex(hasher.finish()) == sha256;
}

/// Starts `program` (from `programFd` when that is not negative, a "#!" script when `script`,
/// refused when the file no longer has the size and times `unchanged` right before it runs)
/// detached from this process's session and hands it to a thread that reaps it.
pid_t startDetached(const std::string& program, std::vector<std::string> argv, int programFd = -1,
                    std::optional<FileTimes> unchanged = std::nullopt, bool script = false) {
    ChildProcess::Options options;
    options.program = program;
    options.programFd = programFd;
    options.programIsScript = script;
    options.programUnchangedSince = unchanged;
    options.arguments = std::move(argv);
    options.standardOutput = ChildProcess::Stream::discard;
    options.standardError = ChildProcess::Stream::discard;
    options.newSession = true;
    std::optional<ChildProcess> child;
    try {
        child.emplace(ChildProcess::spawn(options));
    } catch (const std::system_error& error) {
        if (unchanged && error.code() == std::error_code(ESTALE, std::generic_category())) refuseChangedExecutable();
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

    // The file started must hold the bytes the seal covers. It is opened once, must be the file
    // the check verified (device and inode), and is hashed again through that descriptor, which
    // is the one run (execveat), so neither a file put in its place nor one rewritten in place
    // during the check can run. Its size and times, taken before the hashing, are compared once
    // more right before the exec: a write between the hashing and the exec refuses the start.
    const std::optional<CodeSigningSupport::SealedMember> sealed = sealedExecutable(bundle, *signature);
    if (!sealed) refuseChangedExecutable();
    const std::filesystem::path executable = bundle / "Contents" / "MacOS" / signature->executable;
    UniqueFd file(::open(executable.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        static_cast<std::uint64_t>(info.st_dev) != signature->executableDevice ||
        static_cast<std::uint64_t>(info.st_ino) != signature->executableInode)
        refuseChangedExecutable();
    const FileTimes checked = FileTimes::of(info);
    if (!holdsSealedBytes(file.get(), sealed->size, sealed->sha256)) refuseChangedExecutable();
    if (const TestHooks* hooks = testHooks.get(); hooks && hooks->beforeStart) hooks->beforeStart(executable);

    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(executable.string());
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // A script runs from the same descriptor: its interpreter is handed "/dev/fd/N" for it, a
    // descriptor the child leaves open across the exec, so it reads the very file hashed,
    // whatever is at the path by then.
    char magic[2] = {};
    const bool script = ::pread(file.get(), magic, sizeof magic, 0) == 2 && magic[0] == '#' && magic[1] == '!';
    return startDetached(executable.string(), std::move(argv), file.get(), checked, script);
}

void setTestHooks(const TestHooks* hooks) { testHooks.set(hooks); }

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
