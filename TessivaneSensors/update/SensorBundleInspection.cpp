/*
 * Takes a snapshot of a bundle tree while refusing anything that is not a plain, bounded tree of
 * folders and files. `inspect` checks that the root path is physical, opens the root without
 * following links and compares it with its `lstat` record. It then hands the descriptor to
 * `Walk::directory`, which visits sorted names recursively. Each name is checked for its
 * component, extension and physical path: folders are recorded and descended, and files are hashed
 * by `Walk::hash`, which checks them again against their `lstat` records. Counts of entries and
 * bytes live in the one `Walk` across the whole recursion, `take` moves the snapshot out, and the
 * root is compared once more at the end.
 */
#include "TessivaneSensors/update/SensorBundleInspection.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "TessivaneSensors/platform/Ascii.h"
#include "TessivaneSensors/platform/DescriptorExhaustion.h"
#include "TessivaneSensors/platform/FileTimes.h"
#include "TessivaneSensors/platform/TestHooks.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "TessivaneSensors/update/SensorUpdateLog.h"
#include "TessivaneSensors/update/Sha256Hasher.h"

namespace TessivaneSensors::SensorBundleInspection {

namespace {

// Each `read` moves at most 64 KiB into the hasher, so memory stays fixed whatever the file size.
constexpr std::size_t readBufferBytes = 65536;
constinit GlobalTestHooks<TestHooks> testHooks;
// Names are compared exactly, case included, while extensions below ignore case.
constexpr std::array<std::string_view, 2> refusedNames{"AGENTS.md", "CLAUDE.md"};
constexpr std::array<std::string_view, 6> refusedExtensions{"p8", "p12", "pfx", "pem", "key", "dsym"};

[[noreturn]] void refuse(std::string reason) { throw SensorInstallationError::untrusted(std::move(reason)); }

/// Refuses for `reason` after a call that failed with `error`; a process or system without a
/// free descriptor is reported as such instead, since it says nothing of the bundle.
[[noreturn]] void refuseAfter(int error, std::string reason) {
    throwIfDescriptorsExhausted(error, reason);
    refuse(std::move(reason));
}

// The path with symbolic links resolved as far as they resolve, for log lines only.
std::string resolvedForLog(const std::string& path) { return resolvePhysicalPath(path).value_or(path); }

[[noreturn]] void refuseMemberPath(const std::string& path) {
    SensorUpdateLog::error("Sensors member path is not supported: " + path + ", resolved " + resolvedForLog(path));
    refuse("a member's path is not supported: " + path);
}

[[noreturn]] void refuseRegularFile(const std::string& path, const struct stat& status) {
    SensorUpdateLog::error("Sensors member is not a supported regular file: " + path + ", mode " +
                           std::to_string(static_cast<std::uint16_t>(status.st_mode)) + ", links " +
                           std::to_string(static_cast<std::uint16_t>(status.st_nlink)) + ", bytes " +
                           std::to_string(static_cast<long long>(status.st_size)));
    refuse("a member is not a supported regular file: " + path);
}

bool isRefusedComponent(std::string_view name) {
    // Any component beginning with "." is refused, which covers hidden files as well as "." and
    // "..".
    return name.empty() || name.front() == '.' ||
           std::find(refusedNames.begin(), refusedNames.end(), name) != refusedNames.end();
}

bool hasRefusedExtension(std::string_view name) {
    std::size_t dot = name.rfind('.');
    // A dot at index 0 is not an extension, and such a name is already refused by
    // `isRefusedComponent`. "a.tar.PEM" is refused because only the last extension counts.
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view extension = name.substr(dot + 1);
    return std::any_of(refusedExtensions.begin(), refusedExtensions.end(),
                       [&](std::string_view refused) { return Ascii::equalsIgnoringCase(extension, refused); });
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

class Walk {
public:
    Walk(std::string root, const Limits& limits) : root_(std::move(root)), limits_(limits) {}

    // `depth` is the number of components in `relative`; `inspect` passes 0, so a direct child of
    // the root is at depth 1, and with the default limit a member 65 components down is refused.
    void directory(int directoryFd, const std::string& relative, std::size_t depth) {
        for (const std::string& name : names(directoryFd)) {
            const std::string memberRelative = relative.empty() ? name : relative + "/" + name;
            const std::string memberPath = root_ + "/" + memberRelative;
            // `entries_` is shared by every level of the recursion, so it counts all folders and
            // files in the tree, not one directory's.
            if (++entries_ > limits_.maximumEntries) refuseMemberPath(memberPath);
            if (depth + 1 > limits_.maximumDepth) refuseMemberPath(memberPath);
            if (isRefusedComponent(name) || hasRefusedExtension(name)) refuseMemberPath(memberPath);
            // Any symbolic link, in the member or above it, makes the resolved path differ. A
            // dangling link resolves to absent and is refused the same way.
            if (resolvePhysicalPath(memberPath) != memberPath) refuseMemberPath(memberPath);

            struct stat status {};
            if (::lstat(memberPath.c_str(), &status) != 0) refuse("a member cannot be examined: " + memberPath);
            if (S_ISDIR(status.st_mode)) {
                // The key ends in "/" and is stored before the descent, so a folder sorts ahead of
                // its members in the map.
                snapshot_[memberRelative + "/"] = FileContents{0, static_cast<std::uint16_t>(status.st_mode & 07777), std::nullopt};
                // Opened relative to the parent descriptor and without following links, then
                // compared with the `lstat` record, so a folder swapped after `lstat` is caught.
                UniqueFd child(::openat(directoryFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                // Only descriptor exhaustion gets its own error here; any other open failure is
                // reported below as a changed folder.
                if (!child) throwIfDescriptorsExhausted(errno, "a folder of the bundle cannot be opened: " + memberPath);
                struct stat opened {};
                if (!child || ::fstat(child.get(), &opened) != 0 || opened.st_dev != status.st_dev ||
                    opened.st_ino != status.st_ino)
                    refuse("a folder changed while it was inspected: " + memberPath);
                directory(child.get(), memberRelative, depth + 1);
                continue;
            }
            // `maximumMapEntries` counts every snapshot key, folders included, so once 4096 keys
            // exist any further file is refused.
            if (!S_ISREG(status.st_mode) || status.st_nlink != 1 || status.st_size < 0 ||
                status.st_size > limits_.maximumFileBytes || snapshot_.size() >= limits_.maximumMapEntries)
                refuseRegularFile(memberPath, status);
            // The total uses the `lstat` size before reading; `hash` then requires the bytes read
            // to match it.
            totalBytes_ += status.st_size;
            if (totalBytes_ > limits_.maximumTotalBytes)
                refuse("the bundle holds more than " + std::to_string(limits_.maximumTotalBytes) + " bytes");
            snapshot_[memberRelative] = hash(directoryFd, name, status, memberPath);
        }
    }

    Snapshot take() { return std::move(snapshot_); }

private:
    // The names in one directory, sorted, at most as many as can still be counted. A directory
    // that cannot be read ends the walk.
    std::vector<std::string> names(int directoryFd) {
        // `fdopendir` takes the descriptor it is given, and `closedir` later closes it, so a
        // duplicate is passed and `directoryFd` stays open for `openat`. `release` runs only once
        // the `DIR` owns the copy.
        UniqueFd copy(::fcntl(directoryFd, F_DUPFD_CLOEXEC, 0));
        if (!copy) refuseAfter(errno, "a folder of the bundle cannot be read");
        std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy.get()));
        if (!dir) refuseAfter(errno, "a folder of the bundle cannot be read");
        copy.release();
        ::rewinddir(dir.get());
        std::vector<std::string> found;
        // Example: limit 8192 and `entries_` 8190 give room 3, so a third name can push the count
        // to 8193 and refuse. `min` keeps the subtraction from wrapping.
        const std::size_t room = limits_.maximumEntries + 1 - std::min(entries_, limits_.maximumEntries);
        while (found.size() < room) {
            // `readdir` returns null both at the end and on failure; only a set `errno` tells them
            // apart.
            errno = 0;
            dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno != 0) refuse("a folder of the bundle cannot be read");
                break;
            }
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            found.emplace_back(name);
        }
        // Sorting fixes the visiting order, so which member meets a limit does not depend on the
        // order `readdir` returns names.
        std::sort(found.begin(), found.end());
        return found;
    }

    FileContents hash(int directoryFd, const std::string& name, const struct stat& member, const std::string& path) {
        auto changed = [&]() { refuse("a file changed while it was inspected: " + path); };
        // `O_NONBLOCK` keeps the open from waiting if the name has become a FIFO since `lstat`;
        // the `fstat` comparison then refuses it.
        UniqueFd file(::openat(directoryFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!file) refuseAfter(errno, "a file cannot be opened: " + path);
        struct stat before {};
        if (::fstat(file.get(), &before) != 0) refuse("a file cannot be examined: " + path);
        if (before.st_dev != member.st_dev || before.st_ino != member.st_ino || before.st_mode != member.st_mode ||
            before.st_size != member.st_size)
            changed();
        Sha256Hasher hasher;
        std::vector<char> buffer(readBufferBytes);
        std::int64_t total = 0;
        while (true) {
            ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
            if (count < 0) {
                if (errno == EINTR) continue;
                refuse("a file cannot be read: " + path);
            }
            if (count == 0) break;
            // The hook runs once per file, after the first chunk has been read.
            if (total == 0)
                if (const TestHooks* hooks = testHooks.get(); hooks && hooks->whileReading) hooks->whileReading(path);
            total += count;
            // More bytes than the `lstat` size means the file grew while it was read.
            if (total > member.st_size) changed();
            hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(count)));
        }
        struct stat after {};
        if (::fstat(file.get(), &after) != 0) refuse("a file cannot be examined: " + path);
        // Fewer bytes than recorded means the file shrank. Comparing the `FileTimes` of the two
        // `fstat` records catches a rewrite that kept the size.
        if (total != member.st_size || FileTimes::of(after) != FileTimes::of(before)) changed();
        return FileContents{total, static_cast<std::uint16_t>(member.st_mode & 07777), hasher.finalHex()};
    }

    std::string root_;
    // Held by reference: the `Limits` given to `inspect` must outlive the `Walk`, which exists
    // only inside that call.
    const Limits& limits_;
    Snapshot snapshot_;
    std::size_t entries_ = 0;
    std::int64_t totalBytes_ = 0;
};

}  // namespace

std::optional<std::string> resolvePhysicalPath(const std::filesystem::path& path) {
    // `realpath` with a null buffer allocates the result, which `std::free` releases.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

Snapshot inspect(const std::filesystem::path& bundle, const Limits& limits) {
    // The path as a file URL reports it: without a trailing slash.
    std::string root = bundle.string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    // Trailing slashes were stripped above ("/x/A.app/" becomes "/x/A.app") because `realpath`
    // returns none. Equality still fails for any link, ".", ".." or relative path.
    if (resolvePhysicalPath(root) != root) {
        SensorUpdateLog::error("Sensors app path is not physical: " + root + ", standardized " +
                               std::filesystem::path(root).lexically_normal().string() + ", resolved " +
                               resolvedForLog(root));
        refuse("the bundle's path is not physical: " + root);
    }
    struct stat first {};
    // `lstat` makes a symbolic link at the root fail the folder test.
    if (::lstat(root.c_str(), &first) != 0 || !S_ISDIR(first.st_mode)) refuse("the bundle is not a folder: " + root);
    UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!rootFd) throwIfDescriptorsExhausted(errno, "the bundle cannot be opened: " + root);
    struct stat opened {};
    if (!rootFd || ::fstat(rootFd.get(), &opened) != 0 || opened.st_dev != first.st_dev || opened.st_ino != first.st_ino)
        refuse("the bundle changed while it was inspected: " + root);

    Walk walk(root, limits);
    walk.directory(rootFd.get(), "", 0);
    Snapshot snapshot = walk.take();

    // Folders count as entries, so a bundle holding only an empty subfolder is not empty.
    if (snapshot.empty()) refuse("the bundle is empty: " + root);
    struct stat last {};
    // The low 16 bits of `st_mode` hold type and permission bits, so a changed type or permission
    // refuses.
    if (::lstat(root.c_str(), &last) != 0 || last.st_dev != first.st_dev || last.st_ino != first.st_ino ||
        static_cast<std::uint16_t>(last.st_mode) != static_cast<std::uint16_t>(first.st_mode))
        refuse("the bundle changed while it was inspected: " + root);
    return snapshot;
}

void setTestHooks(const TestHooks* hooks) { testHooks.set(hooks); }

}  // namespace TessivaneSensors::SensorBundleInspection
