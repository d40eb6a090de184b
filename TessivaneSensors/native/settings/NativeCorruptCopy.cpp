/*
 * Carries out the protective copies with raw POSIX calls. `tryRead` and `readOrThrow` read whole
 * regular files, and `writeAtomically` writes through a fresh temporary file and a rename. Every
 * copy or save is read back and compared before it counts. `nativeKeepCorruptData` turns the
 * outcome of the copy into report data and decides whether `logErrorOnce` runs.
 */
#include "TessivaneSensors/native/settings/NativeCorruptCopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "TessivaneSensors/native/logs/LogErrorOnce.h"
#include "TessivaneSensors/native/settings/NativeSettingRecovery.h"
#include "TessivaneSensors/platform/UUID.h"
#include "TessivaneSensors/platform/WriteAll.h"
#include "TessivaneSensors/platform/Sha256.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;

// Uses whatever `errno` holds, so callers set or keep it before calling.
[[noreturn]] void throwErrno(const std::string& what, const fs::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// Owns one descriptor. `release` hands it back, so the caller can check the result of `close`
// without the destructor closing it again.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::string sha256Hex(std::string_view bytes) { return Sha256::lowerHex(Sha256::digest(bytes)); }

/// The whole contents of `path`, or absent when it cannot be opened (missing, not a file).
std::optional<std::string> tryRead(const fs::path& path) {
    int raw;
    do {
        // `O_NONBLOCK` keeps the open from waiting on a FIFO or device. Anything that is not a
        // regular file is refused just below.
        raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return std::nullopt;
    Fd fd(raw);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode)) {
        // Sets an error number so `readOrThrow` reports the folder or special file rather than a
        // stale value.
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        return std::nullopt;
    }
    std::string contents;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        contents.append(buffer, static_cast<std::size_t>(n));
    }
    return contents;
}

std::string readOrThrow(const fs::path& path) {
    // Cleared first so that a failure leaving no error number is still reported, as EIO.
    errno = 0;
    auto contents = tryRead(path);
    if (!contents) {
        if (errno == 0) errno = EIO;
        throwErrno("cannot read", path);
    }
    return std::move(*contents);
}

/// Writes `bytes` to a new private file beside `path` and renames it over `path`, so that the
/// path holds either the old or the new contents, never a mixture.
/// With a `mode` the file gets exactly that mode, else the default one (0666 less the umask).
void writeAtomically(const fs::path& path, std::string_view bytes, std::optional<mode_t> mode) {
    // The temporary name is hidden, sits beside the target so the rename stays on one file system,
    // and carries a UUID so writers do not collide; "a.plist" becomes ".a.plist.tmp-<UUID>".
    const fs::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + UUID::random().uuidString());
    // `O_EXCL` and `O_NOFOLLOW` refuse an existing file or link at the temporary name. With a
    // `mode`, the file starts at 0600 and `fchmod` later sets the exact mode, which the umask does
    // not alter.
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? 0600 : 0666));
    if (fd.get() < 0) throwErrno("cannot create", temp);
    // Saves `errno` across the `unlink`, so the reported error is the original failure.
    const auto fail = [&](const char* what) {
        const int saved = errno;
        ::unlink(temp.c_str());
        errno = saved;
        throwErrno(what, path);
    };
    if (!writeAll(fd.get(), bytes)) fail("cannot write");
    // `fsync` puts the contents on disk before the rename makes the path point at them.
    if ((mode && ::fchmod(fd.get(), *mode) != 0) || ::fsync(fd.get()) != 0) fail("cannot write");
    if (::close(fd.release()) != 0) fail("cannot write");
    if (::rename(temp.c_str(), path.c_str()) != 0) fail("cannot replace");
}

/// A recovery name must stay inside its UUID folder.
bool safeRelativeName(const std::string& name) {
    // Refuses absolute names and names with NUL. The loop then refuses any ".", ".." or empty
    // part: "db/a.plist" passes, "../a.plist" and "db/" do not.
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) return false;
    for (const auto& part : fs::path(name)) {
        const std::string text = part.string();
        if (text.empty() || text == "." || text == "..") return false;
    }
    return name.back() != '/';
}

// Creates missing ancestors first, each 0700; folders already present keep their modes. `lstat`
// makes a symbolic link in the path count as a non-folder. EEXIST is tolerated when another
// process created the folder in between.
void createPrivateFolders(const fs::path& folder) {
    if (folder.empty()) return;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            errno = ENOTDIR;
            throwErrno("cannot create folder", folder);
        }
        return;
    }
    createPrivateFolders(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("cannot create folder", folder);
}

}  // namespace

bool nativePreserveRecoveryCopy(std::string_view bytes, const std::string& name, const fs::path& recoveryRoot) {
    if (!safeRelativeName(name)) throw CocoaError::exception(CocoaError::fileWriteInvalidFileName, name);

    std::error_code error;
    // Any error while listing the root, including a root that does not exist yet, just ends the
    // search for an identical copy.
    for (fs::directory_iterator it(recoveryRoot, error), end; !error && it != end; it.increment(error)) {
        const auto existing = tryRead(it->path() / name);
        if (existing && *existing == bytes) return false;
    }

    // Each new content gets its own UUID folder, so earlier copies are never overwritten.
    const fs::path copy = recoveryRoot / UUID::random().uuidString() / name;
    createPrivateFolders(copy.parent_path());
    writeAtomically(copy, bytes, 0600);
    // The read-back has to match byte for byte; a write that reported success but differs still
    // throws.
    if (readOrThrow(copy) != bytes) throw CocoaError::exception(CocoaError::fileWriteUnknown);
    return true;
}

void saveFileWithBackup(std::string_view bytes, const fs::path& destination) {
    struct stat info {};
    // With a file present, its permission bits are carried over to both the backup and the new
    // contents.
    if (::stat(destination.c_str(), &info) == 0) {
        const std::string previous = readOrThrow(destination);
        const fs::path backup = destination.string() + ".bak";
        writeAtomically(backup, previous, info.st_mode & 07777);
        // The destination is touched only after the backup reads back identical.
        if (readOrThrow(backup) != previous) throw CocoaError::exception(CocoaError::fileWriteUnknown, backup.string());
        writeAtomically(destination, bytes, info.st_mode & 07777);
    } else {
        // Only a missing file means there is nothing to back up; any other `stat` failure stops
        // the save.
        if (errno != ENOENT) throwErrno("cannot read", destination);
        writeAtomically(destination, bytes, std::nullopt);
    }
    if (readOrThrow(destination) != bytes) throw CocoaError::exception(CocoaError::fileWriteUnknown, destination.string());
}

std::map<std::string, std::string> nativeCorruptDataReport(const NativeError& decodeError, std::string_view bytes,
                                                           std::string_view source) {
    return {
        {"source", std::string(source)},
        {"bytes", std::to_string(bytes.size())},
        {"sha256", sha256Hex(bytes)},
        {"firstBytesHex", Sha256::lowerHex(bytes.substr(0, 64))},
        {"decodeError", decodeError.debugDescription()},
    };
}

bool nativeKeepCorruptData(const NativeError& decodeError, std::string_view bytes, const NativeCorruptCopy& copy,
                           std::string_view location, std::string_view source) {
    std::map<std::string, std::string> data = nativeCorruptDataReport(decodeError, bytes, source);
    // Copied out before `data` is changed, since it keys `logErrorOnce`.
    const std::string digest = data["sha256"];
    // A `NoCopy` leaves both flags true: the damage is reported and the bytes count as safe.
    bool report = true;
    bool safe = true;
    try {
        if (const auto* file = std::get_if<NativeCorruptCopy::File>(&copy.kind)) {
            // False when an identical copy was already kept, which suppresses the report.
            report = nativePreserveRecoveryCopy(bytes, file->name, file->recoveryRoot);
            data["copy"] = file->recoveryRoot.string() + "/" + file->name;
        } else if (const auto* setting = std::get_if<NativeCorruptCopy::Setting>(&copy.kind)) {
            report = NativeSettingRecovery::preserve(setting->value, setting->key, *setting->defaults);
            data["copy"] = setting->key + ".Recovery.*";
        }
    } catch (const std::exception& failure) {
        data.erase("copy");
        data["copyError"] = nativeError(failure).debugDescription();
        report = true;
        safe = false;
    }
    if (report) logErrorOnce(decodeError, digest, location, data);
    return safe;
}

}  // namespace TessivaneSensors
