/*
 * Keeps a settings domain as one binary property-list file in a private preferences folder, and
 * serves reads and writes of it across threads and processes. Reads go through `currentSnapshot`,
 * which reuses the last immutable snapshot while the file's stat identity is unchanged and
 * otherwise calls `load` to open, check and decode the file. Writes from `set` gather in
 * `pending_`. A background thread, started by the first accepted write, waits 50 ms and calls
 * `flush`, which moves them to `storing_`. `store` then takes the domain's lock file, reads the
 * file again, applies the writes, writes a temporary file, renames it over the old one and
 * publishes the result as the new snapshot. `mutex_` guards the snapshot and the write maps,
 * `ioMutex_` keeps this object's loads and stores one at a time, failures go to one process-wide
 * reporter, and key observers live in one process-wide registry.
 */
#include "TessivaneSensors/platform/prefs/UserDefaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "TessivaneSensors/platform/HomeFolder.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/PercentEncoding.h"
#include "TessivaneSensors/platform/SmallFile.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/UUID.h"
#include "TessivaneSensors/platform/WriteAll.h"
#include "TessivaneSensors/platform/prefs/PropertyListBinary.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;

// Files larger than this are refused when read, and `readable` refuses any write whose document
// would exceed it, so a file this code writes is one it can read back.
constexpr std::size_t maximumFileBytes = 64u * 1024 * 1024;
// A file that keeps changing while it is read is read at most this many times.
constexpr int readAttempts = 4;

// The reporter has its own mutex, apart from any object's locks, because it is shared by every
// object of the process.
std::mutex& reporterMutex() {
    static std::mutex mutex;
    return mutex;
}
UserDefaults::FailureReporter& failureReporter() {
    static NeverDestroyed<UserDefaults::FailureReporter> reporter;
    return *reporter;
}

// The reporter is copied under the lock and called outside it, so a reporter that reports again or
// calls `setFailureReporter` does not deadlock, and replacing it meanwhile does not destroy the
// copy being called.
void report(const UserDefaults::Failure& failure) {
    UserDefaults::FailureReporter reporter;
    {
        std::lock_guard guard(reporterMutex());
        reporter = failureReporter();
    }
    if (reporter) reporter(failure);
}

// Only EINTR is retried; any other failure returns -1 with `errno` as `open` left it, and every
// caller reads `errno` right after.
int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

/// Why a path cannot be trusted, or nothing.
struct PathProblem {
    // An `errno` value and a phrase the caller completes, e.g. "the preferences folder " + "is
    // below a folder of another user".
    int error = 0;
    std::string reason;
};

// A folder on the way to the preferences folder may belong to root or to the user, and no one
// else may be able to change its entries: not writable by group or others, unless it has the
// sticky bit (then only an entry's owner can replace it, and the next folder is checked too).
std::optional<PathProblem> checkPassage(const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) return PathProblem{ENOTDIR, "is below a file that is not a folder"};
    // Only root or the effective user may own a passage folder.
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return PathProblem{EPERM, "is below a folder of another user"};
    // 022 masks the group and other write bits: a folder with mode 01777 passes through its sticky
    // bit, while 0775 without it is refused.
    if ((info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0)
        return PathProblem{EPERM, "is below a folder another user can write"};
    return std::nullopt;
}

// Checks every existing folder above `folder` (not `folder` itself), as written and as
// resolved, so that a symbolic link on the way cannot lead through a folder nobody checked.
// Missing folders end the walk: nothing below them exists yet.
std::optional<PathProblem> checkPassages(const fs::path& folder) {
    // Becomes the deepest prefix that exists, which is the one resolved below.
    std::string deepest = "/";
    std::string prefix;
    const fs::path parent = folder.parent_path();
    // For the folder /home/u/.config/preferences, the parent is /home/u/.config and the prefixes
    // are "/", "/home", "/home/u" and "/home/u/.config", checked in that order.
    std::vector<std::string> prefixes{"/"};
    for (const auto& part : parent.relative_path()) {
        prefix += "/" + part.string();
        prefixes.push_back(prefix);
    }
    for (const std::string& path : prefixes) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            // A missing prefix ends the walk, since no folder below it exists either; any other
            // `stat` error is a problem.
            if (errno == ENOENT) break;
            return PathProblem{errno, "is below a folder that cannot be examined"};
        }
        if (auto problem = checkPassage(info)) return problem;
        deepest = path;
    }
    // `realpath` follows every symbolic link in the deepest existing prefix.
    char resolved[PATH_MAX];
    if (!::realpath(deepest.c_str(), resolved)) return PathProblem{errno, "is below a folder that cannot be resolved"};
    // When the resolved path equals the written one, no link lies on the way and the first walk
    // already checked every folder of it.
    if (deepest == resolved) return std::nullopt;
    prefix.clear();
    // Rebuilds each prefix of the resolved path: "/" first, then "/a", "/a/b"; the special case
    // keeps "/" + "a" from becoming "//a".
    for (const auto& part : fs::path(resolved)) {
        if (part == "/") {
            prefix = "/";
        } else {
            prefix = prefix == "/" ? "/" + part.string() : prefix + "/" + part.string();
        }
        struct stat info {};
        // Unlike in the first walk, a missing folder here is a problem, because `realpath` has
        // just found the whole resolved path.
        if (::stat(prefix.c_str(), &info) != 0) return PathProblem{errno, "is below a folder that cannot be examined"};
        if (auto problem = checkPassage(info)) return problem;
    }
    return std::nullopt;
}

/// Makes sure `folder` is a private folder of the user's reached through trusted folders only:
/// its own folder (never a symbolic link), tightened to 0700. When `create` is set, missing
/// folders (the parents included) are created 0700; otherwise a missing folder gives ENOENT.
std::optional<PathProblem> preparePrivateFolder(const fs::path& given, bool create) {
    // The normalised absolute form, so a relative folder or one written with ".." is checked
    // through its real chain of parents.
    fs::path folder = (given.is_absolute() ? given : fs::absolute(given)).lexically_normal();
    // A trailing slash leaves an empty file name after normalising; dropping it makes "/x/prefs/"
    // into "/x/prefs", so that `parent_path` is the real parent.
    if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
    // Only the parents are walked; the folder itself is examined with `lstat` below, so a symbolic
    // link in its place is not followed.
    if (auto problem = checkPassages(folder)) return problem;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        // Without `create`, ENOENT is returned to the caller, which `load` takes for "nothing
        // stored yet".
        if (errno != ENOENT || !create) return PathProblem{errno, "cannot be examined"};
        std::string path;
        // Each prefix is created from the root down; EEXIST is accepted, since those folders are
        // checked again right below.
        for (const auto& part : folder.relative_path()) {
            path += "/" + part.string();
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
                return PathProblem{errno, "cannot be created"};
        }
        // Folders made just now are the user's; check again, as another process may have
        // made some of them meanwhile.
        if (auto problem = checkPassages(folder)) return problem;
        if (::lstat(folder.c_str(), &info) != 0) return PathProblem{errno, "cannot be examined"};
    }
    if (!S_ISDIR(info.st_mode)) return PathProblem{ENOTDIR, "is not a folder"};
    if (info.st_uid != ::geteuid()) return PathProblem{EPERM, "belongs to another user"};
    // The user's own folder is tightened, e.g. 0755 becomes 0700; a folder already without group
    // and other bits is not touched.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return PathProblem{errno, "cannot be made private"};
    return std::nullopt;
}

/// The observers of every domain file of the process, called outside the lock.
struct ObserverRegistry {
    // Keyed by the domain file's path, so an observer added through one object is also called for
    // writes made through another object of the same file.
    struct Entry {
        std::string file;
        std::string key;
        // Shared so that a copy can be called after the registry's lock is released, even when
        // `removeKeyObserver` erases the entry meanwhile.
        std::shared_ptr<UserDefaults::KeyObserver> observer;
    };
    std::mutex mutex;
    // Tokens start at 1 and only increase, so no two observers get the same token.
    std::uint64_t next = 1;
    std::map<std::uint64_t, Entry> entries;
};

ObserverRegistry& observers() {
    static NeverDestroyed<ObserverRegistry> registry;
    return *registry;
}

/// Calls the observers of `key` in `file` (every observer of the file when `key` is absent).
void notifyObservers(const std::string& file, const std::optional<std::string>& key) {
    ObserverRegistry& registry = observers();
    std::vector<std::pair<std::string, std::shared_ptr<UserDefaults::KeyObserver>>> due;
    {
        std::lock_guard guard(registry.mutex);
        for (const auto& [token, entry] : registry.entries) {
            // An absent key, used when a whole domain is replaced, matches every observer of the
            // file.
            if (entry.file == file && (!key || entry.key == *key)) due.emplace_back(entry.key, entry.observer);
        }
    }
    // Called outside the registry's lock, so an observer may add or remove observers; each
    // receives the key it observes.
    for (const auto& [observedKey, observer] : due) (*observer)(observedKey);
}

// A key the file can hold: the same rule as for text values.
bool storableKey(const std::string& key) { return PropertyList(key).isStorable(); }

// Lets `object` look keys up by reference when a snapshot has no values, without building a
// dictionary.
const PropertyList::Dictionary& emptyDictionary() {
    static const NeverDestroyed<PropertyList::Dictionary> empty;
    return *empty;
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    // Used until the very end; what it has not written yet is written when the process exits
    // normally. Every caller passes both statics, so none returns before that is arranged.
    static NeverDestroyed<UserDefaults> defaults(preferencesFolder(), std::string(standardDomainName));
    // The value is unused; its initialisation registers the exit handler once, on the first call,
    // and by then `defaults` is already built, so the handler's `standard()` finds it.
    [[maybe_unused]] static const int writtenAtExit = std::atexit([] { standard().synchronize(); });
    return *defaults;
}

std::filesystem::path UserDefaults::preferencesFolder() {
    // Only an absolute XDG_CONFIG_HOME is used, as the XDG base directory rules require; a
    // relative or empty value falls through to the home folder.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        return std::filesystem::path(config) / "preferences";
    }
    if (auto home = HomeFolder::path()) return *home / ".config" / "preferences";
    return std::filesystem::path("/nonexistent/preferences");
}

bool UserDefaults::isValidDomainName(std::string_view name) {
    // A name of 1 to 200 letters, digits, '.', '_' or '-' that does not start with '.' can hold no
    // '/', cannot be "." or "..", and cannot collide with the hidden temporary names
    // ".<domain>.plist.tmp-...".
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    for (char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

UserDefaults::UserDefaults(std::string suiteName) : UserDefaults(preferencesFolder(), std::move(suiteName)) {}

// The hooks are copied, so the caller's `TestHooks` need not outlive the object; `file_` is built
// from `folder_` and `domain_`, so both must be declared before it in the class.
UserDefaults::UserDefaults(std::filesystem::path folder, std::string domain, const TestHooks* hooks)
    : folder_(std::move(folder)),
      domain_(std::move(domain)),
      hooks_(hooks ? *hooks : TestHooks{}),
      file_(folder_ / (domain_ + ".plist")) {}

UserDefaults::~UserDefaults() {
    {
        std::lock_guard guard(mutex_);
        // Set under `mutex_` so that the predicates `flushLoop` waits on see it.
        stopping_ = true;
    }
    wake_.notify_one();
    if (flusher_.joinable()) flusher_.join();
    // The flusher has stopped, so this last `flush` writes whatever was still pending when the
    // object goes away.
    flush();
}

bool UserDefaults::domainUsable() const { return isValidDomainName(domain_); }

UserDefaults::FailureReporter UserDefaults::setFailureReporter(FailureReporter reporter) {
    std::lock_guard guard(reporterMutex());
    // Returns the reporter that was set before, so a caller can put it back.
    return std::exchange(failureReporter(), std::move(reporter));
}

namespace {

UserDefaults::Failure failureOf(UserDefaults::Failure::Kind kind, const std::string& domain, int error,
                                std::string reason) {
    UserDefaults::Failure failure;
    failure.kind = kind;
    failure.domain = domain;
    failure.error = error;
    failure.reason = std::move(reason);
    return failure;
}

void reportAll(const std::vector<UserDefaults::Failure>& notices) {
    for (const auto& notice : notices) report(notice);
}

using Measure = PropertyListBinary::Measure;

Measure documentMeasure(const PropertyList::Dictionary& values) {
    // Starts with the top dictionary itself, one value and `dictionaryMeasureBytes` (1 + 9 + 4 =
    // 14) bytes, so an empty file measures {1, 14}; each entry then adds its key, value and
    // references.
    Measure total{1, PropertyListBinary::dictionaryMeasureBytes};
    for (const auto& [key, value] : values) {
        const Measure entry = PropertyListBinary::measureEntry(key, value);
        total.values += entry.values;
        total.bytes += entry.bytes;
    }
    return total;
}

/// Whether a document of this measure is one the readers read back.
bool readable(const Measure& document) {
    // The 40 bytes of header and trailer come on top: a measure of 64 MiB minus 40 bytes is the
    // largest that passes.
    return document.values <= PropertyListBounds::maximumValues &&
           document.bytes + PropertyListBinary::documentOverheadBytes <= maximumFileBytes;
}

/// `total` with `before` replaced by `after`.
Measure replaced(Measure total, const Measure& before, const Measure& after) {
    // Unsigned arithmetic: when `before` is part of `total`, a wrap in the subtraction is undone
    // by the addition, and the result is exact.
    total.values = total.values - before.values + after.values;
    total.bytes = total.bytes - before.bytes + after.bytes;
    return total;
}

bool grows(const Measure& before, const Measure& after) {
    // A write that grows neither count is never refused, even when the file is already beyond the
    // bounds, so shrinking or replacing a value by one as large always goes through.
    return after.values > before.values || after.bytes > before.bytes;
}

Measure entryMeasure(const PropertyList::Dictionary* values, const std::string& key) {
    // A zero measure stands for a key not yet in the file, so a new entry counts in full.
    if (!values) return {};
    const auto found = values->find(key);
    return found == values->end() ? Measure{} : PropertyListBinary::measureEntry(key, found->second);
}

constexpr const char* tooLarge = "the value would make the settings file larger than can be read back";

}  // namespace

UserDefaults::Identity UserDefaults::identityOf(const struct stat& info) {
    // Device and inode change when the file is replaced by rename; size, mode, owner and the
    // nanosecond modification and change times change when it is rewritten in place. Any
    // difference makes the next read load the file again.
    return Identity{info.st_dev,          info.st_ino,           info.st_size,
                    info.st_uid,          info.st_mode,          info.st_mtim.tv_sec,
                    info.st_mtim.tv_nsec, info.st_ctim.tv_sec,   info.st_ctim.tv_nsec};
}

std::shared_ptr<const UserDefaults::Snapshot> UserDefaults::load(Failure& failure, Notices& notices) {
    using Status = Snapshot::Status;
    // Never null: a missing folder or file returns this result as it is built, `fail` marks it
    // failed, and otherwise it ends read or damaged.
    auto result = std::make_shared<Snapshot>();
    // A missing file still measures as an empty top dictionary, so size checks against it count
    // the dictionary that would be written.
    result->measure = documentMeasure({});
    const auto fail = [&](int error, std::string reason) {
        failure = failureOf(Failure::Kind::read, domain_, error, std::move(reason));
        result->status = Status::failed;
        return result;
    };
    // `create` is false: reading never creates the folder.
    if (auto problem = preparePrivateFolder(folder_, false)) {
        if (problem->error == ENOENT) return result;  // no folder, no file: nothing stored yet
        return fail(problem->error, "the preferences folder " + problem->reason);
    }
    const std::string& path = file_.native();
    for (int attempt = 1;; ++attempt) {
        // O_NOFOLLOW makes a symbolic link at the file fail with ELOOP; O_NONBLOCK keeps the open
        // from waiting on a FIFO put there, which the S_ISREG check then refuses.
        UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!fd) {
            if (errno == ENOENT) return result;
            return fail(errno, errno == ELOOP ? "the file is a symbolic link" : "the file cannot be opened");
        }
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) return fail(errno, "the file cannot be examined");
        if (!S_ISREG(info.st_mode)) return fail(EINVAL, "the file is not a regular file");
        if (info.st_uid != ::geteuid()) return fail(EPERM, "the file belongs to another user");
        if ((info.st_mode & 077) != 0) {
            // `fstat` again so that the recorded identity holds the tightened mode; otherwise the
            // next `currentSnapshot` would see another mode and load the file again.
            if (::fchmod(fd.get(), 0600) != 0 || ::fstat(fd.get(), &info) != 0)
                return fail(errno, "the file cannot be made private");
        }
        // The size is checked before reading, and `readOpen` is bounded by the same limit in case
        // the file grows during the read.
        if (static_cast<std::uint64_t>(info.st_size) > maximumFileBytes) return fail(EFBIG, "the file is too large");
        result->identity = identityOf(info);
        std::error_code readError;
        std::optional<std::string> contents = SmallFile::readOpen(fd.get(), maximumFileBytes, readError);
        if (!contents) {
            if (readError == std::errc::file_too_large) return fail(EFBIG, "the file is too large");
            return fail(readError.value(), "the file cannot be read");
        }
        std::string bytes = std::move(*contents);
        bytes.shrink_to_fit();  // kept with the snapshot: no room beyond its bytes
        if (hooks_.afterRead) hooks_.afterRead();
        // Writers here replace the file; another program may rewrite it in place, and bytes read
        // meanwhile are a mixture. Such a file is read again rather than taken for damaged.
        struct stat after {};
        if (::fstat(fd.get(), &after) != 0) return fail(errno, "the file cannot be examined");
        // Changed when anything in the identity moved, or when the bytes read differ in number
        // from the size the file has now.
        const bool changed = !(identityOf(after) == *result->identity) ||
                             bytes.size() != static_cast<std::size_t>(after.st_size);
        // Up to `readAttempts` (4) reads; on the last, a changed file is still decoded and is
        // accepted only if it reads as a dictionary.
        if (changed && attempt < readAttempts) continue;
        // The file was read whole: from here on it is either a dictionary or damaged. Unchanged
        // bytes need no decoding (a write re-reads the file under its lock; a reused inode number
        // cannot fool a comparison of the bytes).
        {
            std::lock_guard guard(mutex_);
            // Equal bytes share the decoded values and measure of the current snapshot, e.g. when
            // a store has just published the very document read here.
            if (snapshot_ && snapshot_->document && snapshot_->status == Status::read && *snapshot_->document == bytes) {
                result->status = Status::read;
                result->values = snapshot_->values;
                result->document = snapshot_->document;
                result->measure = snapshot_->measure;
                return result;
            }
        }
        PropertyListReading reading = PropertyListXml::read(bytes);
        // A document that decodes to anything but a dictionary falls through to damaged.
        if (reading.value && reading.value->dictionary()) {
            result->status = Status::read;
            result->values = std::make_shared<const PropertyList::Dictionary>(std::move(*reading.value->dictionary()));
            result->measure = documentMeasure(*result->values);
            result->document = std::make_shared<const std::string>(std::move(bytes));
            // One notice per load, naming the first unread key and, when there are more, how many
            // values are left out.
            if (!reading.unreadKeys.empty()) {
                Failure notice = failureOf(Failure::Kind::unreadValue, domain_, 0,
                                           reading.unreadKeys.size() == 1
                                               ? "a value of the file cannot be read exactly and is left out"
                                               : std::to_string(reading.unreadKeys.size()) +
                                                     " values of the file cannot be read exactly and are left out");
                notice.key = reading.unreadKeys.front();
                notices.push_back(std::move(notice));
            }
            return result;
        }
        // A changing file that does not decode is a read failure, not damaged, so `store` gives up
        // instead of setting it aside.
        if (changed) return fail(EAGAIN, "the file kept changing while it was read");
        result->status = Status::damaged;
        // Damaged keeps no values; `store` sets such a file aside before it writes a new one.
        result->document = std::make_shared<const std::string>(std::move(bytes));
        return result;
    }
}

std::shared_ptr<const UserDefaults::Snapshot> UserDefaults::currentSnapshot() {
    // An unusable domain gets an empty default snapshot: no values, and the file system is not
    // touched.
    if (!domainUsable()) return std::make_shared<const Snapshot>();
    // The one check of a read: whether the file is still the one last read.
    struct stat info {};
    bool present = ::lstat(file_.c_str(), &info) == 0;
    const int statError = present ? 0 : errno;
    // Failed snapshots are never reused. A missing file matches only a snapshot taken without an
    // identity, i.e. one taken when no file was there either.
    const auto unchanged = [&](const Snapshot& snapshot) {
        if (snapshot.status == Snapshot::Status::failed) return false;
        if (!present) return statError == ENOENT && !snapshot.identity;
        return snapshot.identity && *snapshot.identity == identityOf(info);
    };
    {
        std::lock_guard guard(mutex_);
        if (snapshot_ && unchanged(*snapshot_)) return snapshot_;
    }
    std::shared_ptr<const Snapshot> loaded;
    Failure failure;
    Notices notices;
    {
        // Held across the check and the load, so this object's own store cannot rename the file in
        // between and concurrent readers do not each load it.
        std::lock_guard io(ioMutex_);
        {
            // A write of this object may have replaced the file and published it meanwhile.
            struct stat again {};
            // When the file is now missing, the check is skipped and `load` decides.
            if (::lstat(file_.c_str(), &again) == 0) {
                info = again;
                present = true;
                std::lock_guard guard(mutex_);
                if (snapshot_ && unchanged(*snapshot_)) return snapshot_;
            }
        }
        loaded = load(failure, notices);
        std::lock_guard guard(mutex_);
        // A failed load is not kept, so the next read tries again; a successful one clears the
        // reported flag so that a later failure is reported anew.
        if (loaded->status != Snapshot::Status::failed) {
            snapshot_ = loaded;
            readFailureReported_ = false;
        }
    }
    // Notices and failures are reported only after both locks are released.
    reportAll(notices);
    if (loaded->status == Snapshot::Status::failed) reportReadFailure(std::move(failure));
    return loaded;
}

void UserDefaults::reportReadFailure(Failure failure) {
    {
        std::lock_guard guard(mutex_);
        // Of a run of read failures only the first is reported; `currentSnapshot` clears the flag
        // once a load succeeds.
        if (readFailureReported_) return;
        readFailureReported_ = true;
    }
    report(failure);
}

void UserDefaults::reportWriteOutcome(bool stored, const Failure& failure) {
    {
        std::lock_guard guard(mutex_);
        // Likewise only the first of a run of write failures is reported; a store that succeeds
        // reports nothing and clears the flag.
        if (stored || writeFailureReported_) {
            if (stored) writeFailureReported_ = false;
            return;
        }
        writeFailureReported_ = true;
    }
    report(failure);
}

UniqueFd UserDefaults::lockDomain(Failure& failure) {
    const auto fail = [&](int error, std::string reason) {
        failure = failureOf(Failure::Kind::write, domain_, error, std::move(reason));
        return UniqueFd();
    };
    // Writing creates the folder and its missing parents, each 0700.
    if (auto problem = preparePrivateFolder(folder_, true)) return fail(problem->error, "the preferences folder " + problem->reason);
    // A separate lock file keeps the lock on one inode while the settings file itself is replaced
    // by rename.
    const fs::path lockPath = folder_ / (domain_ + ".plist.lock");
    // O_NOFOLLOW refuses a symbolic link planted as the lock file; the file is created 0600.
    UniqueFd lock(openRetrying(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return fail(errno, "the lock file cannot be opened");
    struct stat lockInfo {};
    if (::fstat(lock.get(), &lockInfo) != 0) return fail(errno, "the lock file cannot be examined");
    if (!S_ISREG(lockInfo.st_mode) || lockInfo.st_uid != ::geteuid())
        return fail(EPERM, "the lock file is not the user's own file");
    // Blocks until every other holder of this lock file, in any process, releases it; the returned
    // descriptor holds the lock until it is destroyed.
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(errno, "the lock file cannot be locked");
    }
    return lock;
}

PropertyList::Dictionary UserDefaults::applyChange(const Snapshot& current, const Change& change, Notices& notices) {
    // A whole replacement comes from `setPersistentDomain`, which has already checked its size, so
    // it is taken as it is.
    if (change.whole) return *change.whole;
    PropertyList::Dictionary values = current.values ? *current.values : PropertyList::Dictionary();
    // With no writes, the file's values are written back unchanged.
    if (!change.writes) return values;
    // The file may have grown through another process since `set` accepted a write: a write
    // that would now make it unreadable is refused here, alone.
    Measure total = current.values ? current.measure : documentMeasure({});
    for (const auto& [key, write] : *change.writes) {
        const auto found = values.find(key);
        // Measured against the file as it is now under the lock, not against the estimate `set`
        // used.
        const Measure before = found == values.end() ? Measure{} : PropertyListBinary::measureEntry(key, found->second);
        // A removal is always applied and can only shrink the file.
        if (!write.value) {
            if (found != values.end()) values.erase(found);
            total = replaced(total, before, {});
            continue;
        }
        const Measure after = replaced(total, before, write.entry);
        // A write that grows its entry past the bounds is refused with a notice carrying its key,
        // while the other writes of the change are still applied; `flush` drops refused keys
        // instead of keeping them pending.
        if (grows(before, write.entry) && !readable(after)) {
            Failure refusal = failureOf(Failure::Kind::refusedValue, domain_, EFBIG, tooLarge);
            refusal.key = key;
            notices.push_back(std::move(refusal));
            continue;
        }
        values.insert_or_assign(key, *write.value);
        total = after;
    }
    return values;
}

void UserDefaults::removeDeadTemporaries() {
    // Every writer holds the lock, so temporary files left here belong to a writer that died.
    const std::string prefix = "." + domain_ + ".plist.tmp-";
    // Runs under the domain lock before this store makes its own temporary file, so no live
    // writer's file matches the prefix.
    if (DIR* dir = ::opendir(folder_.c_str())) {
        std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
        while (const dirent* entry = ::readdir(dir)) {
            if (std::string_view(entry->d_name).starts_with(prefix)) ::unlinkat(::dirfd(dir), entry->d_name, 0);
        }
    }
}

bool UserDefaults::setAside(Failure& failure, Notices& notices) {
    // A file read whole that is no dictionary is kept rather than overwritten.
    const std::string aside = domain_ + ".plist.damaged-" + UUID::random().uuidString();
    if (::rename(file_.c_str(), (folder_ / aside).c_str()) != 0) {
        // A file that is already gone needs no setting aside, and the store goes on.
        if (errno == ENOENT) return true;
        failure = failureOf(Failure::Kind::write, domain_, errno, "the damaged file cannot be set aside");
        return false;
    }
    Failure notice = failureOf(Failure::Kind::setAside, domain_, 0, "the file is no settings file and was set aside");
    notice.file = aside;
    notices.push_back(std::move(notice));
    return true;
}

bool UserDefaults::replaceFile(const std::string& document, Failure& failure) {
    const auto fail = [&](int error, std::string reason) {
        failure = failureOf(Failure::Kind::write, domain_, error, std::move(reason));
        return false;
    };
    // The temporary file lies in the same folder, so the rename below stays within one file system
    // and replaces the file atomically.
    const fs::path temp = folder_ / ("." + domain_ + ".plist.tmp-" + UUID::random().uuidString());
    // O_EXCL with a random name never reuses an existing file; it is created 0600.
    UniqueFd out(openRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail(errno, "the new file cannot be created");
    // Written and flushed to disk before the rename, so the new name never points at bytes not yet
    // stored; `release` hands the descriptor to `close` so its error is seen and not closed twice.
    if (!writeAll(out.get(), document) || ::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(error, "the new file cannot be written");
    }
    if (hooks_.beforeReplace) hooks_.beforeReplace();
    // Readers see either the old file or the new one, never a mixture; on failure the temporary
    // file is removed and the old file stays.
    if (::rename(temp.c_str(), file_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(error, "the new file cannot replace the old one");
    }
    return true;
}

std::shared_ptr<const UserDefaults::Snapshot> UserDefaults::publish(PropertyList::Dictionary values, std::string document) {
    // Still under the lock: the file is the one just written, so its identity can be taken now.
    auto written = std::make_shared<Snapshot>();
    written->status = Snapshot::Status::read;
    // Measured before `values` is moved into the snapshot.
    written->measure = documentMeasure(values);
    written->values = std::make_shared<const PropertyList::Dictionary>(std::move(values));
    written->document = std::make_shared<const std::string>(std::move(document));
    struct stat info {};
    // When `lstat` fails the identity stays empty, and the next read, seeing a present file, loads
    // it again.
    if (::lstat(file_.c_str(), &info) == 0) written->identity = identityOf(info);
    // Readers see the new file as known at once (keys still pending hold the same values),
    // rather than reading it again while the folder is flushed.
    std::lock_guard guard(mutex_);
    snapshot_ = written;
    return written;
}

std::shared_ptr<const UserDefaults::Snapshot> UserDefaults::store(const Change& change, Failure& failure,
                                                                  Notices& notices) {
    const auto fail = [&](int error, std::string reason) -> std::shared_ptr<const Snapshot> {
        failure = failureOf(Failure::Kind::write, domain_, error, std::move(reason));
        return nullptr;
    };
    if (!domainUsable()) return fail(EINVAL, "the domain name cannot name a file");
    // Held until `store` returns, i.e. through the rename and the folder flush.
    const UniqueFd lock = lockDomain(failure);
    if (!lock) return nullptr;

    // Under the lock the file is stable: read it again so that another process's keys survive.
    const auto current = load(failure, notices);
    if (current->status == Snapshot::Status::failed) {
        // The read failure of `load` is reported as a write failure, since it is the store that
        // fails.
        failure.kind = Failure::Kind::write;
        return nullptr;
    }
    PropertyList values(applyChange(*current, change, notices));
    auto document = PropertyListBinary::encode(values);
    // `encode` gives nothing for values that are not a property list or lie beyond the readers'
    // bounds.
    if (!document) return fail(EINVAL, "the values cannot be written as a property list");

    removeDeadTemporaries();
    // Only a file read whole that is no dictionary is set aside; a failed read never gets this
    // far.
    if (current->status == Snapshot::Status::damaged && !setAside(failure, notices)) return nullptr;
    if (!replaceFile(*document, failure)) return nullptr;
    // Published before the folder is flushed: readers see the new values at once, even when the
    // flush below then makes `store` return null.
    auto written = publish(std::move(*values.dictionary()), std::move(*document));

    // The replacement lasts only once the folder's entry of it is on the disk.
    const UniqueFd folder(openRetrying(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail(errno, "the preferences folder cannot be opened to be flushed");
    if ((hooks_.folderSync ? hooks_.folderSync(folder.get()) : ::fsync(folder.get())) != 0) return fail(errno, "the preferences folder cannot be flushed");
    return written;
}

PropertyList::Dictionary UserDefaults::currentValues() {
    const auto snapshot = currentSnapshot();
    PropertyList::Dictionary values = snapshot->values ? *snapshot->values : PropertyList::Dictionary();
    std::lock_guard guard(mutex_);
    // `storing_` first, then `pending_`, so a newer write of a key wins over the one being stored;
    // an absent value erases the key.
    for (const auto* writes : {&storing_, &pending_}) {
        for (const auto& [key, write] : *writes) {
            if (write.value) {
                values.insert_or_assign(key, *write.value);
            } else {
                values.erase(key);
            }
        }
    }
    return values;
}

std::optional<PropertyList> UserDefaults::object(const std::string& key) {
    {
        std::lock_guard guard(mutex_);
        // Newest first, and an absent pending value answers absent without reading the file.
        if (const auto p = pending_.find(key); p != pending_.end()) return p->second.value;
        if (const auto s = storing_.find(key); s != storing_.end()) return s->second.value;
    }
    const auto snapshot = currentSnapshot();
    const PropertyList::Dictionary& values = snapshot->values ? *snapshot->values : emptyDictionary();
    const auto found = values.find(key);
    if (found == values.end()) return std::nullopt;
    return found->second;
}

bool UserDefaults::flush(Failure* why) {
    // Held through the whole store, so this object runs one flush or store at a time.
    std::unique_lock io(ioMutex_);
    {
        // The writes move rather than being copied: readers find them in `storing_` until the
        // new file is published, and writes made meanwhile gather in `pending_` again.
        std::lock_guard guard(mutex_);
        // Nothing pending: true at once, and the file is not touched.
        if (pending_.empty()) return true;
        storing_ = std::exchange(pending_, {});
    }
    // Only this function, under `ioMutex_`, changes `storing_`, so it can be read unlocked.
    Failure failure;
    Notices notices;
    const auto written = store(Change{&storing_, nullptr}, failure, notices);
    std::map<std::string, PendingWrite> done;
    {
        std::lock_guard guard(mutex_);
        if (!written) {
            // Unsaved writes stay pending for the next attempt, unless written again meanwhile
            // or refused: a refused write is done.
            for (const auto& notice : notices)
                if (notice.kind == Failure::Kind::refusedValue) storing_.erase(notice.key);
            // `merge` moves only keys not already in `pending_`, so a write made during the store
            // wins over the older unsaved one.
            pending_.merge(storing_);
        }
        // Moved out in every case, so the written values are destroyed at the end of the function,
        // after `mutex_` is released.
        done = std::exchange(storing_, {});
        // The snapshot and both maps have changed, so `knownMeasure` recomputes its overlay next
        // time.
        overlayStale_ = true;
    }
    // Released before reporting, so a reporter or observer may write again.
    io.unlock();
    reportAll(notices);
    reportWriteOutcome(written != nullptr, failure);
    if (!written && why) *why = failure;
    return written != nullptr;
}

void UserDefaults::flushLoop() {
    std::unique_lock guard(mutex_);
    for (;;) {
        // `set` raises `newWork_`; the destructor raises `stopping_`.
        wake_.wait(guard, [&] { return newWork_ || stopping_; });
        if (stopping_) return;
        // A moment's grace gathers a burst of writes into one replacement of the file.
        if (wake_.wait_for(guard, std::chrono::milliseconds(50), [&] { return stopping_; })) return;
        // Cleared before the flush, so a `set` during the flush raises it again and the loop runs
        // once more.
        newWork_ = false;
        guard.unlock();
        // A failed write stays pending until the next write or `synchronize()` tries again.
        flush();
        guard.lock();
    }
}

// Caller holds `mutex_`. The overlay is the sum, over every key written but not stored, of its
// newest write's measure minus its entry in the snapshot; `set` keeps it up to date, and it is
// recomputed when the snapshot changes or `flush` reshuffles the maps.
PropertyListBinary::Measure UserDefaults::knownMeasure() {
    const PropertyList::Dictionary* known = snapshot_ && snapshot_->values ? snapshot_->values.get() : nullptr;
    if (overlayStale_ || overlayAgainst_ != snapshot_) {
        overlayValues_ = overlayBytes_ = 0;
        const auto add = [&](const std::string& key, const PendingWrite& write) {
            const Measure before = entryMeasure(known, key);
            overlayValues_ += static_cast<std::int64_t>(write.entry.values) - static_cast<std::int64_t>(before.values);
            overlayBytes_ += static_cast<std::int64_t>(write.entry.bytes) - static_cast<std::int64_t>(before.bytes);
        };
        // E.g. a snapshot entry "a" of {2, 30} and a pending write of "a" of {2, 50} add 0 values
        // and 20 bytes.
        for (const auto& [key, write] : pending_) add(key, write);
        for (const auto& [key, write] : storing_)
            if (!pending_.contains(key)) add(key, write);
        overlayAgainst_ = snapshot_;
        overlayStale_ = false;
    }
    const Measure base = known ? snapshot_->measure : documentMeasure({});
    // The overlay is signed and may remove more than the base holds, so each count is clamped at
    // zero.
    return Measure{static_cast<std::uint64_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(base.values) + overlayValues_)),
                   static_cast<std::uint64_t>(std::max<std::int64_t>(0, static_cast<std::int64_t>(base.bytes) + overlayBytes_))};
}

void UserDefaults::set(const std::optional<PropertyList>& value, const std::string& key) {
    const auto refuse = [&](int error, const char* reason) {
        Failure failure = failureOf(Failure::Kind::refusedValue, domain_, error, reason);
        failure.key = key;
        report(failure);
    };
    if (!domainUsable()) return refuse(EINVAL, "the domain name cannot name a file");
    if (!storableKey(key)) return refuse(EINVAL, "the key is not valid text");
    // Each refusal is reported with its key, and nothing is stored.
    if (value && !value->isStorable()) return refuse(EINVAL, "the value cannot be stored in a property list");
    // The file's top dictionary holds the value one level down.
    if (value && PropertyListBinary::depth(*value) >= PropertyListBounds::maximumDepth)
        return refuse(EINVAL, "the value is nested too deeply to be read back");
    // A removal measures zero.
    const Measure entry = value ? PropertyListBinary::measureEntry(key, *value) : Measure{};
    bool wake = false;
    bool refused = false;
    {
        std::lock_guard guard(mutex_);
        // Checked against the file as this object knows it with every write not stored yet; a
        // store checks again against the file as it then is.
        const Measure known = knownMeasure();
        Measure before;
        // The key's newest known measure: its pending write, else the one being stored, else its
        // entry in the file.
        if (const auto p = pending_.find(key); p != pending_.end()) {
            before = p->second.entry;
        } else if (const auto s = storing_.find(key); s != storing_.end()) {
            before = s->second.entry;
        } else {
            before = entryMeasure(snapshot_ ? snapshot_->values.get() : nullptr, key);
        }
        if (grows(before, entry) && !readable(replaced(known, before, entry))) {
            refused = true;
        } else {
            pending_.insert_or_assign(key, PendingWrite{value, entry});
            // Adding the new measure minus `before` keeps the overlay equal to what `knownMeasure`
            // would recompute, since each key contributes its newest write minus its snapshot
            // entry.
            overlayValues_ += static_cast<std::int64_t>(entry.values) - static_cast<std::int64_t>(before.values);
            overlayBytes_ += static_cast<std::int64_t>(entry.bytes) - static_cast<std::int64_t>(before.bytes);
            // The writer waits for the first of a burst of writes; the rest find it awake.
            wake = !std::exchange(newWork_, true);
            // The flusher starts with the first accepted write and runs until the object is
            // destroyed.
            if (!flusher_.joinable()) flusher_ = std::thread([this] { flushLoop(); });
        }
    }
    if (refused) return refuse(EFBIG, tooLarge);
    if (wake) wake_.notify_one();
    // Observers are called for every accepted write, before the file is written.
    notifyObservers(file_.native(), key);
}

PropertyList::Dictionary UserDefaults::dictionaryRepresentation() { return currentValues(); }

bool UserDefaults::synchronize() {
    Failure ignored;
    return synchronize(ignored);
}

bool UserDefaults::synchronize(Failure& why) {
    if (!domainUsable()) {
        why = failureOf(Failure::Kind::write, domain_, EINVAL, "the domain name cannot name a file");
        return false;
    }
    // `flush` fills `why` when its store fails.
    if (!flush(&why)) return false;
    std::lock_guard guard(mutex_);
    // A `set` made during the flush leaves writes that this call did not store.
    if (pending_.empty()) return true;
    why = failureOf(Failure::Kind::write, domain_, 0, "writes made meanwhile are not stored yet");
    return false;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) {
    const auto value = object(key);
    if (!value) return std::nullopt;
    if (const std::string* text = value->string()) return *text;
    // A value that is neither text nor a number gives what `numberText` gives for it.
    return PropertyListConversion::numberText(*value);
}

bool UserDefaults::boolForKey(const std::string& key) {
    const auto value = object(key);
    if (!value) return false;
    if (const std::string* text = value->string()) return PropertyListConversion::textBool(*text);
    // A value that is neither text nor a number reads as false.
    return PropertyListConversion::numberBool(*value).value_or(false);
}

std::int64_t UserDefaults::integerForKey(const std::string& key) {
    const auto value = object(key);
    if (!value) return 0;
    if (const std::string* text = value->string()) return PropertyListConversion::textInteger(*text);
    return PropertyListConversion::numberInteger(*value).value_or(0);
}

double UserDefaults::doubleForKey(const std::string& key) {
    const auto value = object(key);
    if (!value) return 0.0;
    if (const std::string* text = value->string()) return PropertyListConversion::textDouble(*text);
    return PropertyListConversion::numberDouble(*value).value_or(0.0);
}

// Read as a double and narrowed.
float UserDefaults::floatForKey(const std::string& key) { return static_cast<float>(doubleForKey(key)); }

std::optional<std::string> UserDefaults::urlForKey(const std::string& key) {
    const auto value = object(key);
    if (!value) return std::nullopt;
    const std::string* text = value->string();
    if (!text) return std::nullopt;
    std::string path = *text;
    // Only "~" and "~/..." are expanded, with the home folder; anything else goes to `fileURL` as
    // written.
    if (path == "~" || path.starts_with("~/")) {
        if (auto home = HomeFolder::path()) path = home->string() + path.substr(1);
    }
    return fileURL(path);
}

std::optional<PropertyList::Dictionary> UserDefaults::persistentDomain(const std::string& name) {
    if (!isValidDomainName(name)) return std::nullopt;
    if (name == domain_) {
        const auto snapshot = currentSnapshot();
        // The file's status must be read, and the values returned include this object's writes not
        // yet stored.
        if (snapshot->status != Snapshot::Status::read) return std::nullopt;
        return currentValues();
    }
    // Another domain is read through a temporary object, so only its file counts.
    UserDefaults other(folder_, name);
    const auto snapshot = other.currentSnapshot();
    if (snapshot->status != Snapshot::Status::read || !snapshot->values) return std::nullopt;
    return *snapshot->values;
}

void UserDefaults::setPersistentDomain(const PropertyList::Dictionary& dictionary, const std::string& name) {
    if (!isValidDomainName(name)) return;
    const PropertyList whole(dictionary);
    const char* refusal = nullptr;
    if (!whole.isStorable()) refusal = "the domain cannot be stored in a property list";
    else if (PropertyListBinary::depth(whole) > PropertyListBounds::maximumDepth) refusal = "the domain is nested too deeply to be read back";
    else if (!readable(documentMeasure(dictionary))) refusal = "the domain would make a settings file larger than can be read back";
    if (refusal) {
        report(failureOf(Failure::Kind::refusedValue, name, EINVAL, refusal));
        return;
    }
    UserDefaults* target = this;
    std::optional<UserDefaults> other;
    // A temporary object for another domain, kept in the `optional` until this function returns.
    if (name != domain_) target = &other.emplace(folder_, name);
    bool stored;
    Failure failure;
    Notices notices;
    {
        std::lock_guard io(target->ioMutex_);
        // Under the target's `ioMutex_`, so no flush of the target runs at the same time.
        stored = target->store(Change{nullptr, &dictionary}, failure, notices) != nullptr;
        std::lock_guard guard(target->mutex_);
        if (stored) {
            // The whole domain replaces every unsaved write; after a failure they stay pending.
            target->pending_.clear();
            target->storing_.clear();
        }
        target->overlayStale_ = true;
    }
    reportAll(notices);
    target->reportWriteOutcome(stored, failure);
    // A whole domain notifies every observer of the target file.
    if (stored) notifyObservers(target->filePath().string(), std::nullopt);
}

std::uint64_t UserDefaults::addKeyObserver(const std::string& key, KeyObserver observer) {
    ObserverRegistry& registry = observers();
    std::lock_guard guard(registry.mutex);
    const std::uint64_t token = registry.next++;
    // Keyed by the file path, so writes through any object of the same domain file call it; the
    // token is what `removeKeyObserver` takes.
    registry.entries.emplace(token, ObserverRegistry::Entry{filePath().string(), key,
                                                            std::make_shared<KeyObserver>(std::move(observer))});
    return token;
}

void UserDefaults::removeKeyObserver(std::uint64_t token) {
    ObserverRegistry& registry = observers();
    std::lock_guard guard(registry.mutex);
    registry.entries.erase(token);
}

std::optional<PropertyList> UserDefaults::copyAppValue(const std::string& key, const std::string& applicationID) {
    // A new object per call, so this always reads the file instead of any other object's unsaved
    // writes.
    UserDefaults domain(preferencesFolder(), applicationID);
    return domain.object(key);
}

void UserDefaults::setAppValue(const std::string& key, const std::optional<PropertyList>& value,
                               const std::string& applicationID) {
    // The temporary object's destructor stops its flusher and flushes, so the value is written
    // before this returns.
    UserDefaults domain(preferencesFolder(), applicationID);
    domain.set(value, key);
}

std::string UserDefaults::fileURL(std::string_view path) {
    std::string absolute(path);
    // A relative path is prefixed with the current folder, or with "/" when that cannot be found.
    if (absolute.empty() || absolute.front() != '/') {
        std::error_code error;
        const auto current = std::filesystem::current_path(error);
        absolute = (error ? std::string("/") : current.string() + "/") + absolute;
    }
    struct stat info {};
    if (!absolute.ends_with('/') && ::stat(absolute.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) absolute += '/';
    // A path keeps "/" and the sub-delimiters, ":" and "@" unescaped, as file URLs write it.
    std::string url = "file://" + percentEncoded(absolute, std::string(unreservedPunctuation) + "/!$&'()*+,;=:@");
    return url;
}

}  // namespace TessivaneSensors
