// Staging and extraction, recycling and uninstalling of `SystemSensorInstallationFiles`.
//
// One staging folder per object, "Tessivane-Sensors-<UUID>" (0700), on the same file system as
// the applications folder, as the installer's rename needs: in the private cache folder of the
// companion when that is on the applications folder's file system, else in the private folder
// ".<bundle id>.staging" beside the applications folder. When neither is, the update is refused
// before anything is downloaded (`updateRequired` asks), so that no check downloads and unpacks
// a release it cannot install. Its device and inode are recorded when it is made, so that
// recycling moves exactly that folder to the Trash and nothing that took its place.
//
// Recycling moves the folder to the Trash of its own file system (the home Trash, or that
// volume's ".Trash-<uid>"). Only when no Trash can take it is anything deleted, and only what can
// be fetched again: the archive and an unpacked new copy. The copy an installation swapped out
// is the user's way back; it stays in the staging folder, and of such leftovers the next check
// keeps the newest only, so that staging never piles up.
//
// The object holds its staging folder open and locked (flock, exclusive) from its creation on,
// so a check that died (killed, or starved of descriptors before it could recycle) leaves a
// folder nobody holds. The first `updateRequired` of a later check recycles those, as above,
// and leaves alone the folders other checks still hold. Creation takes the staging place's
// shared lock and a sweep its exclusive one, so a sweep never meets a folder between its
// creation and its lock.
//
// The archive is unpacked before anything proves where it came from, so the archive tool runs
// twice: first it lists the archive, and the listing must meet the rules of `ArchiveListing`
// (plain files and folders with safe names, no set-id bits, bounded counts and sizes); only then
// does it extract, into a private "unpacked" folder, without restoring owners, extended
// attributes, ACLs or file flags. Each run has its own time limit; past it, or on cancellation,
// the tool gets SIGTERM, SIGKILL two seconds later, and is always reaped.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <vector>

#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/DescriptorExhaustion.h"
#include "TessivaneSensors/platform/HomeFolder.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/UUID.h"
#include "TessivaneSensors/platform/WriteAll.h"
#include "TessivaneSensors/platform/app/Trash.h"
#include "TessivaneSensors/platform/process/RunningApplication.h"
#include "TessivaneSensors/update/ArchiveListing.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors {
namespace {

constexpr const char* archiveName = "Tessivane-Sensors.zip";
constexpr const char* stagingPrefix = "Tessivane-Sensors-";
constexpr const char* unpackedName = "unpacked";
/// Time between SIGTERM and SIGKILL for an archive tool that overran or was cancelled.
constexpr std::chrono::milliseconds terminationGrace{2000};
/// Most bytes of listing kept: 8192 entries of long escaped names.
constexpr std::size_t maximumListingBytes = 16 << 20;

[[noreturn]] void failWith(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

/// `${XDG_CACHE_HOME:-~/.cache}/<companion id>`; absent without a home folder.
std::optional<std::filesystem::path> defaultStagingParent() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return std::filesystem::path(cache) / SensorTransport::companionID;
    const std::optional<std::filesystem::path> home = HomeFolder::path();
    if (!home) return std::nullopt;
    return *home / ".cache" / SensorTransport::companionID;
}

/// Creates (when missing) the private folder `folder`: its parents as ordinary folders, the
/// folder itself 0700. It must be a real folder of this user; any other access is taken away.
/// Without a free descriptor it throws that `std::system_error` rather than answer false.
bool ensurePrivateFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) throwIfDescriptorsExhausted(errno, "the staging place cannot be opened: " + folder.string());
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) return false;
    return (info.st_mode & 077) == 0 || ::fchmod(fd.get(), 0700) == 0;
}

void writeNewFile(const std::filesystem::path& path, const std::string& bytes) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) failWith(errno, "cannot create " + path.string());
    if (!writeAll(fd.get(), bytes) || ::fsync(fd.get()) != 0) failWith(errno, "cannot write " + path.string());
}

/// The text of an errno value for a reason.
std::string systemText(int error) { return std::error_code(error, std::generic_category()).message(); }

/// The device of `path`, or of its nearest parent that exists; absent when none can be examined.
std::optional<dev_t> deviceOf(std::filesystem::path path) {
    struct stat info {};
    while (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT || !path.has_relative_path()) return std::nullopt;
        path = path.parent_path();
    }
    return info.st_dev;
}

/// Why a run of the archive tool did not succeed.
std::string toolFailure(const ChildProcess::Result& result) {
    using Ending = ChildProcess::Result::Ending;
    switch (result.ending) {
        case Ending::exited:
            if (WIFSIGNALED(result.status)) return "the archive tool ended by signal " + std::to_string(WTERMSIG(result.status));
            return "the archive tool ended with status " + std::to_string(WEXITSTATUS(result.status));
        case Ending::timedOut: return "the archive tool ran past its time limit";
        case Ending::outputTooLarge: return "the archive's listing is too long";
        case Ending::cancelled: return "the archive tool was stopped";
        case Ending::failed: break;
    }
    return "the archive tool could not be waited for";
}

/// The names in the folder `folderFd`, without "." and ".."; absent when it cannot be read.
std::optional<std::vector<std::string>> entryNames(int folderFd) {
    UniqueFd listing(::fcntl(folderFd, F_DUPFD_CLOEXEC, 0));
    DIR* dir = listing ? ::fdopendir(listing.get()) : nullptr;
    if (!dir) return std::nullopt;
    listing.release();
    ::rewinddir(dir);
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) break;
        const std::string_view member = entry->d_name;
        if (member != "." && member != "..") names.emplace_back(member);
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    return names;
}

/// Removes `name` below `parentFd`, a folder with everything in it, never following a link.
bool removeTree(int parentFd, const std::string& name) {
    const UniqueFd folder(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) return ::unlinkat(parentFd, name.c_str(), 0) == 0;
    const std::optional<std::vector<std::string>> names = entryNames(folder.get());
    if (!names) return false;
    bool removed = true;
    for (const std::string& member : *names) {
        struct stat info {};
        if (::fstatat(folder.get(), member.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        removed = (S_ISDIR(info.st_mode) ? removeTree(folder.get(), member)
                                         : ::unlinkat(folder.get(), member.c_str(), 0) == 0) &&
                  removed;
    }
    return removed && ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0;
}

/// Removes every entry of the folder `folderFd` but those named in `keep`.
bool removeAllBut(int folderFd, std::initializer_list<std::string_view> keep) {
    const std::optional<std::vector<std::string>> names = entryNames(folderFd);
    if (!names) return false;
    bool removed = true;
    for (const std::string& name : *names)
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) removed = removeTree(folderFd, name) && removed;
    return removed;
}

/// What became of a staging folder that no Trash takes.
enum class Disposal { removed, keptSwappedOutCopy, failed };

/// Deletes of the staging folder `name` below `parentFd` (open as `folderFd`) what can be
/// fetched again: all of it, unless an installation may have swapped the installed copy into
/// it; then everything but the bundle in "unpacked" (under either name) and the marker.
Disposal disposeWithoutTrash(int parentFd, const std::string& name, int folderFd, const char* marker) {
    struct stat info {};
    if (::fstatat(folderFd, marker, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return removeTree(parentFd, name) ? Disposal::removed : Disposal::failed;
    bool removed = removeAllBut(folderFd, {marker, unpackedName});
    const UniqueFd unpacked(::openat(folderFd, unpackedName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    removed = unpacked ? removeAllBut(unpacked.get(), {SensorTransport::sensorsApplicationName,
                                                       SensorTransport::sensorsHistoricalApplicationName}) && removed
                       : errno == ENOENT && removed;
    return removed ? Disposal::keptSwappedOutCopy : Disposal::failed;
}

/// Whether `name` below `parentFd` is still the folder open as `folderFd`.
bool stillNamed(int parentFd, const std::string& name, int folderFd) {
    struct stat named {}, opened {};
    return ::fstatat(parentFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(folderFd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

/// Whether `name` is one this program gives a staging folder: the prefix and a UUID's text as
/// it writes it (upper-case digits).
bool isStagingName(const std::string& name) {
    if (name.rfind(stagingPrefix, 0) != 0) return false;
    return UUID::isStandardText(std::string_view(name).substr(std::strlen(stagingPrefix)));
}

/// Takes the lock `operation` of the folder `fd`, waiting through signals.
bool lockFolder(int fd, int operation) {
    while (::flock(fd, operation) != 0)
        if (errno != EINTR) return false;
    return true;
}

/// A zip archive begins with a local file header, or is the end record of an empty archive.
bool looksLikeZip(const std::string& archive) {
    return archive.size() >= 4 && archive[0] == 'P' && archive[1] == 'K' &&
           ((archive[2] == '\x03' && archive[3] == '\x04') || (archive[2] == '\x05' && archive[3] == '\x06'));
}

bool existsWithoutFollowing(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

std::filesystem::path SystemSensorInstallationFiles::stagingParent() const {
    if (options().stagingParent) return *options().stagingParent;
    const std::optional<dev_t> applications = deviceOf(applicationsFolder());
    if (!applications)
        throw SensorInstallationError::install("the applications folder cannot be examined: " +
                                               applicationsFolder().string());
    const std::optional<std::filesystem::path> cache = defaultStagingParent();
    if (cache && deviceOf(*cache) == applications) return *cache;
    const std::filesystem::path beside =
        applicationsFolder().parent_path() / ("." + std::string(SensorTransport::companionID) + ".staging");
    if (deviceOf(beside) == applications) return beside;
    throw SensorInstallationError::install("no staging folder on the applications folder's file system: " +
                                           (cache ? cache->string() : std::string("no cache folder")) + " and " +
                                           beside.string() + " are on another");
}

void SystemSensorInstallationFiles::makeStagingFolder() {
    using Error = SensorInstallationError;
    const std::filesystem::path parent = stagingParent();
    if (!ensurePrivateFolder(parent)) throw Error::install("the staging place is not a private folder of the user: " + parent.string());
    const std::optional<std::string> physical = SensorBundleInspection::resolvePhysicalPath(parent);
    if (!physical) throw Error::install("the staging place cannot be resolved: " + parent.string());

    const std::string name = stagingPrefix + UUID::random().uuidString();
    const std::filesystem::path staging = std::filesystem::path(*physical) / name;
    struct stat info {};
    {
        // The place's shared lock until the new folder holds its own (see the top of the
        // file). A file system without such locks (some network file systems) leaves the
        // folder unlocked, and then no later check takes it for a dead check's.
        const UniqueFd place(::open(physical->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!place) {
            throwIfDescriptorsExhausted(errno, "the staging place cannot be opened: " + *physical);
            throw Error::install("the staging place cannot be opened: " + systemText(errno));
        }
        (void)lockFolder(place.get(), LOCK_SH);
        if (::mkdirat(place.get(), name.c_str(), 0700) != 0) failWith(errno, "cannot create " + staging.string());
        UniqueFd folder(::openat(place.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            throwIfDescriptorsExhausted(errno, "the staging folder cannot be opened: " + staging.string());
            throw Error::install("the staging folder cannot be examined: " + systemText(errno));
        }
        if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
            throw Error::install("another process holds the new staging folder: " + staging.string());
        struct stat opened {};
        if (::lstat(staging.c_str(), &info) != 0 || ::fstat(folder.get(), &opened) != 0)
            throw Error::install("the staging folder cannot be examined: " + systemText(errno));
        if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)
            throw Error::install("the staging folder was replaced as it was made: " + staging.string());
        stagingLock_ = std::move(folder);
    }
    workingDirectory_ = staging;
    workingDevice_ = info.st_dev;
    workingInode_ = info.st_ino;
    if (!options().stagingParent && deviceOf(applicationsFolder()) != info.st_dev)
        throw Error::install("the staging folder is on another file system than the applications folder");
}

std::string SystemSensorInstallationFiles::runArchiveTool(std::vector<std::string> arguments, bool captureOutput) {
    // The tool reads only what the archive says; it never sees a path that could pass for an
    // option (every path given is absolute) and runs in the C locale so that its listing reads
    // the same.
    ChildProcess::Options spawn;
    spawn.program = options().archiveTool.string();
    spawn.arguments = std::move(arguments);
    spawn.environment = std::vector<std::string>{"LC_ALL=C", "PATH=/usr/bin:/bin"};
    spawn.standardOutput = captureOutput ? ChildProcess::Stream::capture : ChildProcess::Stream::discard;
    spawn.standardError = ChildProcess::Stream::inherit;
    extractor_ = std::make_shared<ChildProcess>(ChildProcess::spawn(spawn));  // a launch error passes on

    ChildProcess::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(options().extractionTimeLimit));
    limits.outputLimit = maximumListingBytes;
    limits.grace = terminationGrace;
    limits.cancelled = [] { return isCancelled(); };
    const ChildProcess::Result result = extractor_->run(limits);
    if (result.ending == ChildProcess::Result::Ending::cancelled) throw CancellationError();
    if (!result.succeeded()) throw SensorInstallationError::install(toolFailure(result));
    return result.output;
}

std::filesystem::path SystemSensorInstallationFiles::prepare(const std::string& archive) {
    return perform([&]() -> std::filesystem::path {
        using Error = SensorInstallationError;
        if (isCancelled()) throw CancellationError();
        if (workingDirectory_) throw Error::install("a staging folder is already in use");
        if (extractor_ && !extractor_->reaped()) throw Error::install("an earlier archive tool is still running");
        makeStagingFolder();

        const std::filesystem::path archivePath = *workingDirectory_ / archiveName;
        writeNewFile(archivePath, archive);
        const std::filesystem::path target = *workingDirectory_ / unpackedName;
        const std::string tool = options().archiveTool.string();
        if (!looksLikeZip(archive)) throw Error::install("not a zip archive");
        // "-vv" makes the tool name the format it read the archive as, after the entries.
        const std::string listing =
            runArchiveTool({tool, "-t", "-v", "-v", "--numeric-owner", "-f", archivePath.string()}, true);
        if (std::optional<std::string> why = ArchiveListing::refusal(listing)) throw Error::install(*why);

        if (::mkdir(target.c_str(), 0700) != 0) failWith(errno, "cannot create " + target.string());
        runArchiveTool({tool, "-x", "-p", "--no-same-owner", "--no-xattrs", "--no-acls", "--no-fflags", "-f",
                        archivePath.string(), "-C", target.string()},
                       false);
        extractor_.reset();
        if (isCancelled()) throw CancellationError();

        const std::filesystem::path current = target / SensorTransport::sensorsApplicationName;
        if (existsWithoutFollowing(current)) return current;
        return target / SensorTransport::sensorsHistoricalApplicationName;
    });
}

void SystemSensorInstallationFiles::recycle() {
    perform([&] {
        using Error = SensorInstallationError;
        if (extractor_ && !extractor_->reaped()) throw Error::install("the archive tool is still running");
        if (!workingDirectory_) return;
        const std::optional<std::string> physical = SensorBundleInspection::resolvePhysicalPath(*workingDirectory_);
        if (!physical || *physical != workingDirectory_->string())
            throw Error::install("the staging folder's path is no longer physical: " + workingDirectory_->string());
        struct stat info {};
        if (::lstat(workingDirectory_->c_str(), &info) != 0 || !workingDevice_ || !workingInode_ ||
            info.st_dev != *workingDevice_ || info.st_ino != *workingInode_)
            throw Error::install("the staging folder was replaced: " + workingDirectory_->string());

        try {
            if (options().trashRoot)
                Trash::moveToTrash(*workingDirectory_, *options().trashRoot);
            else
                Trash::moveToTrash(*workingDirectory_);
        } catch (const std::system_error&) {
            // No Trash takes it (none on its file system, or one this user cannot write): what
            // can be fetched again is deleted, provided the folder is still the one recorded. A
            // swapped-out copy stays, and so does the Trash's error; so does it when the
            // deleting fails.
            const UniqueFd parent(
                ::open(workingDirectory_->parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            const std::string name = workingDirectory_->filename().string();
            if (!parent || !stagingLock_ || !stillNamed(parent.get(), name, stagingLock_.get()) ||
                disposeWithoutTrash(parent.get(), name, stagingLock_.get(), swappedOutMarker) != Disposal::removed)
                throw;
        }
        workingDirectory_.reset();
        workingDevice_.reset();
        workingInode_.reset();
        stagingLock_.reset();
    });
}

void SystemSensorInstallationFiles::recycleAbandonedStaging() {
    try {
        const std::optional<std::string> place = SensorBundleInspection::resolvePhysicalPath(stagingParent());
        if (!place) return;
        const UniqueFd placeFd(::open(place->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat placeInfo {};
        if (!placeFd || ::fstat(placeFd.get(), &placeInfo) != 0 || placeInfo.st_uid != ::geteuid()) return;
        // Under the place's exclusive lock no folder is being made and no other check sweeps:
        // a folder of this kind whose own lock can be had is one that no check holds. One
        // folder at a time, so that a sweep needs a few descriptors only.
        if (::flock(placeFd.get(), LOCK_EX | LOCK_NB) != 0) return;  // another check is making or sweeping
        auto openAbandoned = [&](const std::string& name) {
            UniqueFd folder(::openat(placeFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat info {};
            if (folder && (::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid() ||
                           ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0 || !stillNamed(placeFd.get(), name, folder.get())))
                folder.reset();
            return folder;
        };

        // Into the Trash; where none takes a folder, it goes as `recycle` lets it go.
        struct Kept {
            std::string name;
            timespec swapped;
        };
        std::vector<Kept> kept;
        for (const std::string& name : entryNames(placeFd.get()).value_or(std::vector<std::string>{})) {
            if (!isStagingName(name)) continue;
            const UniqueFd folder = openAbandoned(name);
            if (!folder) continue;
            try {
                const std::filesystem::path path = std::filesystem::path(*place) / name;
                if (options().trashRoot)
                    Trash::moveToTrash(path, *options().trashRoot);
                else
                    Trash::moveToTrash(path);
                continue;
            } catch (const std::system_error&) {
            }
            if (disposeWithoutTrash(placeFd.get(), name, folder.get(), swappedOutMarker) == Disposal::keptSwappedOutCopy) {
                struct stat marker {};
                ::fstatat(folder.get(), swappedOutMarker, &marker, AT_SYMLINK_NOFOLLOW);
                kept.push_back({name, marker.st_mtim});
            }
        }
        // One way back is enough: of the swapped-out copies no Trash takes, the newest stays.
        std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
            if (a.swapped.tv_sec != b.swapped.tv_sec) return a.swapped.tv_sec > b.swapped.tv_sec;
            if (a.swapped.tv_nsec != b.swapped.tv_nsec) return a.swapped.tv_nsec > b.swapped.tv_nsec;
            return a.name > b.name;
        });
        for (std::size_t i = 1; i < kept.size(); ++i)
            if (const UniqueFd folder = openAbandoned(kept[i].name)) (void)removeTree(placeFd.get(), kept[i].name);
    } catch (...) {
        // Housekeeping: whatever stays is tried again by the next check.
    }
}

void SystemSensorInstallationFiles::uninstall(const SensorInstallManifest& release) {
    perform([&] {
        const std::filesystem::path location = installedApplicationURL();
        if (!verifyInstalledApplication(release)) throw SensorInstallationError::untrusted("nothing is installed");
        const SensorBundleInspection::Snapshot contents = SensorBundleInspection::inspect(location);
        struct stat before {};
        if (::lstat(location.c_str(), &before) != 0)
            throw SensorInstallationError::untrusted("the installed copy cannot be examined: " + systemText(errno));

        // Every copy running from there is asked to quit, this process included; nobody waits.
        for (const RunningApplication& application :
             RunningApplication::runningApplications(SensorTransport::companionID)) {
            if (application.bundleURL().lexically_normal() != location.lexically_normal()) continue;
            if (!application.terminate()) throw SensorInstallationError::install("a running copy refused to quit");
        }
        if (isCancelled()) throw CancellationError();

        struct stat after {};
        if (::lstat(location.c_str(), &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino ||
            after.st_mode != before.st_mode)
            throw SensorInstallationError::untrusted("the installed copy was replaced while its copies were stopped");
        if (SensorBundleInspection::inspect(location) != contents)
            throw SensorInstallationError::untrusted("the installed copy changed while its copies were stopped");

        const std::filesystem::path moved =
            options().trashRoot ? Trash::moveToTrash(location, *options().trashRoot) : Trash::moveToTrash(location);
        if (moved.empty()) throw SensorInstallationError::untrusted("the Trash did not say where the copy went");
        if (SensorBundleInspection::inspect(moved) != contents)
            throw SensorInstallationError::untrusted("the copy in the Trash differs from the one inspected");
    });
}

}  // namespace TessivaneSensors
