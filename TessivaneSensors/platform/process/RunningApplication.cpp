/*
 * Finds applications among running processes by mapping each process's executable link to an
 * enclosing ".app" bundle and reading that bundle's Info.plist. `withProcessIdentifier` pins the
 * process with a pidfd before it reads the link and checks afterwards that the process is still
 * running. `runningApplications` screens every pid by owner first, then builds candidates, then
 * drops those whose parent is a candidate from the same bundle. The retained pidfd is what
 * `isTerminated` and `terminate` act on.
 */
#include "TessivaneSensors/platform/process/RunningApplication.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/SmallFile.h"
#include "TessivaneSensors/platform/prefs/InfoPlist.h"
#include "TessivaneSensors/platform/process/ProcessSource.h"
#include "TessivaneSensors/platform/process/ProcessStat.h"
#include "TessivaneSensors/platform/process/ProcessStatus.h"

namespace TessivaneSensors {

std::optional<std::filesystem::path> RunningApplication::bundleOfExecutable(const std::filesystem::path& executable) {
    // "/opt/Foo.app/Contents/MacOS/foo" yields "/opt/Foo.app". Each of the three parents must
    // carry its exact name, and the name before ".app" must be non-empty.
    if (!executable.is_absolute() || !executable.has_filename()) return std::nullopt;
    const std::filesystem::path macos = executable.parent_path();
    const std::filesystem::path contents = macos.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents" || bundle.extension() != ".app" ||
        bundle.stem().empty())
        return std::nullopt;
    return bundle;
}

std::optional<RunningApplication::BundleInfo> RunningApplication::readInfo(std::string_view infoPlist) {
    const std::optional<PropertyList> value = InfoPlist::decode(infoPlist);
    // Absent when decoding fails or the top-level value is not a dictionary.
    return value && value->dictionary() ? std::optional(infoOf(*value->dictionary())) : std::nullopt;
}

RunningApplication::BundleInfo RunningApplication::infoOf(const PropertyList::Dictionary& plist) {
    BundleInfo info;
    if (const std::string* identifier = InfoPlist::text(plist, "CFBundleIdentifier"); identifier && !identifier->empty())
        info.identifier = *identifier;
    // LSBackgroundOnly wins over LSUIElement when both are set. An empty identifier stays absent.
    if (InfoPlist::flag(plist, "LSBackgroundOnly"))
        info.activationPolicy = ApplicationActivationPolicy::prohibited;
    else if (InfoPlist::flag(plist, "LSUIElement"))
        info.activationPolicy = ApplicationActivationPolicy::accessory;
    return info;
}

std::optional<RunningApplication> RunningApplication::withProcessIdentifier(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    // Pin the process first: while the pidfd reports it unreaped, /proc/<pid> is its folder, so
    // the executable read below is this process's own.
    std::optional<PidFd> process = PidFd::open(pid);
    if (!process) return std::nullopt;
    // The directory is opened by pid path, which is why the liveness check after the link read
    // matters.
    const UniqueFd folder(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(folder.get(), "exe", target.data(), target.size());
    // A result filling the whole 4096-byte buffer may be truncated, so it is refused.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    // If the pinned process died during the read, the folder may have belonged to it or to a
    // reused pid, so the target is not trusted.
    if (!process->running()) return std::nullopt;

    const std::optional<std::filesystem::path> bundle = bundleOfExecutable(target);
    if (!bundle) return std::nullopt;
    const std::optional<PropertyList::Dictionary> plist = InfoPlist::read(*bundle / "Contents/Info.plist");
    if (!plist) return std::nullopt;
    return RunningApplication(std::move(*process), *bundle, infoOf(*plist));
}

std::vector<RunningApplication> RunningApplication::runningApplications(std::string_view bundleIdentifier) {
    const uid_t user = ::geteuid();
    static const NeverDestroyed<ProcessSource> source;
    // A failed pid listing gives an empty result, not an error.
    const std::vector<pid_t> pids = source->allPids().value_or(std::vector<pid_t>{});

    struct Candidate {
        RunningApplication application;
        pid_t parent;
    };
    std::map<pid_t, Candidate> found;
    for (const pid_t pid : pids) {
        const std::optional<std::string> statusText = SmallFile::read("/proc/" + std::to_string(pid) + "/status", 64 * 1024, SmallFile::Reads::oneRecord);
        const std::optional<ProcessStatus> status = statusText ? ProcessStatus::parse(*statusText) : std::nullopt;
        // The status is read first as a cheap owner filter, before the pidfd and plist work.
        if (!status || status->realUid != user || status->effectiveUid != user) continue;
        std::optional<RunningApplication> application = withProcessIdentifier(pid);
        if (!application || application->bundleIdentifier() != bundleIdentifier) continue;
        const std::optional<ProcessStat> stat = ProcessStat::read(pid);
        // The stat read supplies the parent pid. Liveness is checked again so that a parent taken
        // from a reused pid is not recorded.
        if (!stat || !application->process_.running()) continue;
        found.emplace(pid, Candidate{std::move(*application), stat->parentPid});
    }

    // A child of the application, from its own bundle, is part of it.
    std::vector<pid_t> children;
    // Children are collected before they are erased, so the map is not changed while being walked.
    // Each candidate is tested against the full map: with 100 (parent 1) and 120 (parent 100) from
    // one bundle, only 100 remains.
    for (const auto& [pid, candidate] : found) {
        const auto parent = found.find(candidate.parent);
        if (parent != found.end() && parent->second.application.bundleURL() == candidate.application.bundleURL())
            children.push_back(pid);
    }
    for (const pid_t child : children) found.erase(child);
    std::vector<RunningApplication> applications;
    // The map is ordered by pid, so the result is in ascending pid order.
    for (auto& [pid, candidate] : found) applications.push_back(std::move(candidate.application));
    return applications;
}

bool RunningApplication::isTerminated() const { return process_.exited(); }

// The signal goes through the pinned pidfd.
bool RunningApplication::terminate() const { return process_.sendSignal(SIGTERM); }

}  // namespace TessivaneSensors
