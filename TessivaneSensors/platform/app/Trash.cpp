/*
 * Moves items into a freedesktop-style Trash through directory descriptors, so each folder is
 * checked once and later steps act relative to it. The two-argument moveToTrash opens the Trash's
 * parent, then the Trash, files and info folders through openPrivateFolder. It checks that the
 * item shares the file system of files, then tries candidate names, writing each info file before
 * the rename. trashFor picks the home Trash or a per-mount .Trash-uid folder, and the one-argument
 * moveToTrash combines the two.
 */
#include "TessivaneSensors/platform/app/Trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "TessivaneSensors/platform/PercentEncoding.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/WriteAll.h"
#include "TessivaneSensors/platform/app/ApplicationSupport.h"

namespace TessivaneSensors::Trash {
namespace {

// Every failure leaves as a std::system_error carrying the errno value and a readable description.
[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

/// Most names tried for one item ("name", "name.2", ... "name.<limit>").
constexpr int maximumNameAttempts = 10000;

/// Opens (creating when missing, 0700) the folder `name` below `parent` without following a
/// link, and checks that it is the user's and private.
UniqueFd openPrivateFolder(int parent, const std::string& name, const std::string& display) {
    // EEXIST is not an error, because the open below checks what is there. O_NOFOLLOW makes a link
    // in its place fail with ELOOP, and O_DIRECTORY makes a plain file fail with ENOTDIR.
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) fail(errno, "cannot create " + display);
    UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) fail(errno == ENOTDIR ? ENOTDIR : errno, "cannot open " + display);
    struct stat info {};
    if (::fstat(folder.get(), &info) != 0) fail(errno, "cannot examine " + display);
    // A folder owned by someone else is refused. One of the user's own with group or other bits
    // set is made 0700 rather than refused.
    if (info.st_uid != ::geteuid()) fail(EPERM, display + " belongs to another user");
    if ((info.st_mode & 077) != 0 && ::fchmod(folder.get(), 0700) != 0) fail(errno, "cannot make " + display + " private");
    return folder;
}

// Local time to the second, as YYYY-MM-DDThh:mm:ss, with no zone suffix.
std::string deletionDate() {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
    return text;
}

}  // namespace

std::optional<std::filesystem::path> homeTrash() {
    const std::optional<std::filesystem::path> data = ApplicationSupport::directory();
    if (!data) return std::nullopt;
    return *data / "Trash";
}

std::string encodePath(std::string_view path) {
    // The freedesktop Trash keeps "/" of the original path as it is.
    return percentEncoded(path, std::string(unreservedPunctuation) + "/");
}

std::filesystem::path moveToTrash(const std::filesystem::path& item, const std::filesystem::path& trash) {
    // Both paths must be absolute, since relative ones would depend on the working directory.
    if (!item.is_absolute() || !trash.is_absolute()) fail(EINVAL, "Trash paths must be absolute");
    // A path whose normal form ends in a separator, "." or ".." has no name and is refused.
    const std::filesystem::path normal = item.lexically_normal();
    std::filesystem::path parent = normal.parent_path();
    const std::string name = normal.filename().string();
    if (name.empty() || name == "." || name == "..") fail(EINVAL, "nothing to move to the Trash: " + item.string());

    // The Trash itself: its own parent may be reached through links (a home folder often is),
    // but the Trash folders are taken only as plain folders of the user.
    const std::filesystem::path trashParent = trash.parent_path();
    std::error_code ignored;
    // Creation errors are ignored; the open below reports any real problem.
    std::filesystem::create_directories(trashParent, ignored);
    // The Trash's parent is opened following links, unlike the three Trash folders below it.
    const UniqueFd base(::open(trashParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!base) fail(errno, "cannot open " + trashParent.string());
    const UniqueFd root = openPrivateFolder(base.get(), trash.filename().string(), trash.string());
    const UniqueFd files = openPrivateFolder(root.get(), "files", (trash / "files").string());
    const UniqueFd info = openPrivateFolder(root.get(), "info", (trash / "info").string());

    // The item's parent is opened once, and both the examination and the rename act through this
    // descriptor.
    const UniqueFd source(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!source) fail(errno, "cannot open " + parent.string());
    struct stat itemInfo {};
    // AT_SYMLINK_NOFOLLOW examines a final link itself, which is what the rename moves.
    if (::fstatat(source.get(), name.c_str(), &itemInfo, AT_SYMLINK_NOFOLLOW) != 0) fail(errno, "cannot examine " + item.string());
    struct stat filesInfo {};
    if (::fstat(files.get(), &filesInfo) != 0) fail(errno, "cannot examine the Trash");
    // A rename only works within one file system, so a device mismatch is refused up front with
    // EXDEV.
    if (itemInfo.st_dev != filesInfo.st_dev) fail(EXDEV, item.string() + " is on another file system than the Trash");

    // The info text is built once, so every attempt records the same path and date.
    const std::string contents =
        "[Trash Info]\nPath=" + encodePath(normal.string()) + "\nDeletionDate=" + deletionDate() + "\n";
    // Attempt 1 uses the plain name, then name.2 up to name.10000. O_EXCL on the info file
    // reserves the candidate against other movers.
    for (int attempt = 1; attempt <= maximumNameAttempts; ++attempt) {
        const std::string candidate = attempt == 1 ? name : name + "." + std::to_string(attempt);
        const std::string infoName = candidate + ".trashinfo";
        UniqueFd infoFile(::openat(info.get(), infoName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!infoFile) {
            if (errno == EEXIST) continue;
            fail(errno, "cannot write the Trash information of " + item.string());
        }
        const bool written = writeAll(infoFile.get(), contents) && ::fsync(infoFile.get()) == 0;
        // errno is saved before reset closes the descriptor, because closing could change it.
        const int writeError = errno;
        infoFile.reset();
        if (!written) {
            ::unlinkat(info.get(), infoName.c_str(), 0);
            fail(writeError, "cannot write the Trash information of " + item.string());
        }
        // RENAME_NOREPLACE keeps an existing item in files/ from being overwritten. On success the
        // info file stays as the item's record.
        if (::renameat2(source.get(), name.c_str(), files.get(), candidate.c_str(), RENAME_NOREPLACE) == 0)
            return trash / "files" / candidate;
        const int renameError = errno;
        ::unlinkat(info.get(), infoName.c_str(), 0);
        if (renameError == EEXIST) continue;  // an item without information holds the name
        fail(renameError, "cannot move " + item.string() + " to the Trash");
    }
    fail(EEXIST, "no free name in the Trash for " + item.string());
}

std::optional<std::filesystem::path> mountPoint(const std::filesystem::path& path) {
    // Climbs from the path toward "/" while each parent shares the path's device; the last folder
    // on that device is the mount point.
    std::filesystem::path current = path.lexically_normal();
    struct stat info {};
    if (::lstat(current.c_str(), &info) != 0) return std::nullopt;
    // has_relative_path is false only at the root, which ends the climb.
    while (current.has_relative_path()) {
        const std::filesystem::path parent = current.parent_path();
        struct stat parentInfo {};
        if (::lstat(parent.c_str(), &parentInfo) != 0 || parentInfo.st_dev != info.st_dev) break;
        current = parent;
    }
    return current;
}

std::optional<std::filesystem::path> trashFor(const std::filesystem::path& item) {
    const std::optional<std::filesystem::path> home = homeTrash();
    if (!home || !item.is_absolute()) return std::nullopt;
    struct stat itemInfo {};
    if (::lstat(item.c_str(), &itemInfo) != 0) return std::nullopt;
    // The home Trash may not exist yet: its nearest existing folder tells its file system.
    std::filesystem::path existing = *home;
    struct stat trashInfo {};
    // stat follows links, so a home Trash reached through a link is judged by the link's target.
    while (::stat(existing.c_str(), &trashInfo) != 0) {
        if (!existing.has_relative_path()) return std::nullopt;
        existing = existing.parent_path();
    }
    if (trashInfo.st_dev == itemInfo.st_dev) return home;
    const std::optional<std::filesystem::path> top = mountPoint(item);
    if (!top) return std::nullopt;
    // The per-user Trash at the top of the item's file system: /media/disk/.Trash-1000 for user id
    // 1000.
    return *top / (".Trash-" + std::to_string(::geteuid()));
}

std::filesystem::path moveToTrash(const std::filesystem::path& item) {
    const std::optional<std::filesystem::path> trash = trashFor(item);
    if (!trash) fail(ENOENT, "no Trash for " + item.string());
    return moveToTrash(item, *trash);
}

}  // namespace TessivaneSensors::Trash
