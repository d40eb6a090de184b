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

#include "TessivaneSensors/platform/PercentEncoding.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/UUID.h"
#include "TessivaneSensors/platform/WriteAll.h"
#include "TessivaneSensors/platform/app/ApplicationSupport.h"
#include "TessivaneSensors/platform/prefs/PropertyListBinary.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t maximumFileBytes = 64u * 1024 * 1024;

std::mutex& hookMutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<void()>& beforeReplaceHook() {
    static auto* hook = new std::function<void()>();  // never destroyed: the exit's last write may run it
    return *hook;
}
UserDefaults::FailureReporter& failureReporter() {
    static auto* reporter = new UserDefaults::FailureReporter();  // never destroyed, as above
    return *reporter;
}

void report(const UserDefaults::Failure& failure) {
    UserDefaults::FailureReporter reporter;
    {
        std::lock_guard guard(hookMutex());
        reporter = failureReporter();
    }
    if (reporter) reporter(failure);
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

/// Why a path cannot be trusted, or nothing.
struct PathProblem {
    int error = 0;
    std::string path;
    std::string reason;
};

// A folder on the way to the preferences folder may belong to root or to the user, and no one
// else may be able to change its entries: not writable by group or others, unless it has the
// sticky bit (then only an entry's owner can replace it, and the next folder is checked too).
std::optional<PathProblem> checkPassage(const std::string& path, const struct stat& info) {
    if (!S_ISDIR(info.st_mode)) return PathProblem{ENOTDIR, path, "is not a folder"};
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) return PathProblem{EPERM, path, "belongs to another user"};
    if ((info.st_mode & 022) != 0 && (info.st_mode & S_ISVTX) == 0)
        return PathProblem{EPERM, path, "can be written by another user"};
    return std::nullopt;
}

// Checks every existing folder above `folder` (not `folder` itself), as written and as
// resolved, so that a symbolic link on the way cannot lead through a folder nobody checked.
// Missing folders end the walk: nothing below them exists yet.
std::optional<PathProblem> checkPassages(const fs::path& folder) {
    std::string deepest = "/";
    std::string prefix;
    const fs::path parent = folder.parent_path();
    std::vector<std::string> prefixes{"/"};
    for (const auto& part : parent.relative_path()) {
        prefix += "/" + part.string();
        prefixes.push_back(prefix);
    }
    for (const std::string& path : prefixes) {
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            if (errno == ENOENT) break;
            return PathProblem{errno, path, "cannot be examined"};
        }
        if (auto problem = checkPassage(path, info)) return problem;
        deepest = path;
    }
    char resolved[PATH_MAX];
    if (!::realpath(deepest.c_str(), resolved)) return PathProblem{errno, deepest, "cannot be resolved"};
    if (deepest == resolved) return std::nullopt;
    prefix.clear();
    for (const auto& part : fs::path(resolved)) {
        if (part == "/") {
            prefix = "/";
        } else {
            prefix = prefix == "/" ? "/" + part.string() : prefix + "/" + part.string();
        }
        struct stat info {};
        if (::stat(prefix.c_str(), &info) != 0) return PathProblem{errno, prefix, "cannot be examined"};
        if (auto problem = checkPassage(prefix, info)) return problem;
    }
    return std::nullopt;
}

/// Makes sure `folder` is a private folder of the user's reached through trusted folders only:
/// its own folder (never a symbolic link), tightened to 0700. When `create` is set, missing
/// folders (the parents included) are created 0700; otherwise a missing folder gives ENOENT.
std::optional<PathProblem> preparePrivateFolder(const fs::path& given, bool create) {
    fs::path folder = (given.is_absolute() ? given : fs::absolute(given)).lexically_normal();
    if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
    if (auto problem = checkPassages(folder)) return problem;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT || !create) return PathProblem{errno, folder.string(), "cannot be examined"};
        std::string path;
        for (const auto& part : folder.relative_path()) {
            path += "/" + part.string();
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
                return PathProblem{errno, path, "cannot be created"};
        }
        // Folders made just now are the user's; check again, as another process may have
        // made some of them meanwhile.
        if (auto problem = checkPassages(folder)) return problem;
        if (::lstat(folder.c_str(), &info) != 0) return PathProblem{errno, folder.string(), "cannot be examined"};
    }
    if (!S_ISDIR(info.st_mode)) return PathProblem{ENOTDIR, folder.string(), "is not a folder"};
    if (info.st_uid != ::geteuid()) return PathProblem{EPERM, folder.string(), "belongs to another user"};
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return PathProblem{errno, folder.string(), "cannot be made private"};
    return std::nullopt;
}

/// The observers of every domain file of the process, called outside the lock.
struct ObserverRegistry {
    struct Entry {
        std::string file;
        std::string key;
        std::shared_ptr<UserDefaults::KeyObserver> observer;
    };
    std::mutex mutex;
    std::uint64_t next = 1;
    std::map<std::uint64_t, Entry> entries;
};

ObserverRegistry& observers() {
    static auto* registry = new ObserverRegistry();
    return *registry;
}

/// Calls the observers of `key` in `file` (every observer of the file when `key` is absent).
void notifyObservers(const std::string& file, const std::optional<std::string>& key) {
    ObserverRegistry& registry = observers();
    std::vector<std::pair<std::string, std::shared_ptr<UserDefaults::KeyObserver>>> due;
    {
        std::lock_guard guard(registry.mutex);
        for (const auto& [token, entry] : registry.entries) {
            if (entry.file == file && (!key || entry.key == *key)) due.emplace_back(entry.key, entry.observer);
        }
    }
    for (const auto& [observedKey, observer] : due) (*observer)(observedKey);
}

// A key the file can hold: the same rule as for text values.
bool storableKey(const std::string& key) { return PropertyList(key).isStorable(); }

const PropertyList::Dictionary& emptyDictionary() {
    static const auto* empty = new PropertyList::Dictionary();
    return *empty;
}

}  // namespace

UserDefaults& UserDefaults::standard() {
    // Never destroyed (it is used until the very end); what it has not written yet is written
    // when the process exits normally.
    static UserDefaults* defaults = [] {
        auto* created = new UserDefaults(preferencesFolder(), std::string(standardDomainName));
        std::atexit([] { standard().synchronize(); });
        return created;
    }();
    return *defaults;
}

std::filesystem::path UserDefaults::preferencesFolder() {
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/') {
        return std::filesystem::path(config) / "preferences";
    }
    if (auto home = ApplicationSupport::homeFolder()) return *home / ".config" / "preferences";
    return std::filesystem::path("/nonexistent/preferences");
}

bool UserDefaults::isValidDomainName(std::string_view name) {
    if (name.empty() || name.size() > 200 || name.front() == '.') return false;
    for (char c : name) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                             c == '.' || c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

UserDefaults::UserDefaults(std::string suiteName) : UserDefaults(preferencesFolder(), std::move(suiteName)) {}

UserDefaults::UserDefaults(std::filesystem::path folder, std::string domain)
    : folder_(std::move(folder)),
      domain_(std::move(domain)),
      file_(folder_ / (domain_ + ".plist")) {}

UserDefaults::~UserDefaults() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (flusher_.joinable()) flusher_.join();
    flush();
}

bool UserDefaults::domainUsable() const { return isValidDomainName(domain_); }

UserDefaults::FailureReporter UserDefaults::setFailureReporter(FailureReporter reporter) {
    std::lock_guard guard(hookMutex());
    return std::exchange(failureReporter(), std::move(reporter));
}

namespace {

UserDefaults::Failure failureOf(UserDefaults::Failure::Kind kind, const std::string& domain, int error,
                                std::string path, std::string reason) {
    UserDefaults::Failure failure;
    failure.kind = kind;
    failure.domain = domain;
    failure.error = error;
    failure.path = std::move(path);
    failure.reason = std::move(reason);
    return failure;
}

}  // namespace

std::shared_ptr<const UserDefaults::Snapshot> UserDefaults::load(Failure& failure) {
    using Status = Snapshot::Status;
    auto result = std::make_shared<Snapshot>();
    const auto fail = [&](int error, std::string path, std::string reason) {
        failure = failureOf(Failure::Kind::read, domain_, error, std::move(path), std::move(reason));
        result->status = Status::failed;
        return result;
    };
    if (auto problem = preparePrivateFolder(folder_, false)) {
        if (problem->error == ENOENT) return result;  // no folder, no file: nothing stored yet
        return fail(problem->error, problem->path, "the preferences folder " + problem->reason);
    }
    const std::string& path = file_.native();
    UniqueFd fd(openRetrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        if (errno == ENOENT) return result;
        return fail(errno, path, errno == ELOOP ? "the file is a symbolic link" : "the file cannot be opened");
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(errno, path, "the file cannot be examined");
    if (!S_ISREG(info.st_mode)) return fail(EINVAL, path, "the file is not a regular file");
    if (info.st_uid != ::geteuid()) return fail(EPERM, path, "the file belongs to another user");
    if ((info.st_mode & 077) != 0) {
        if (::fchmod(fd.get(), 0600) != 0 || ::fstat(fd.get(), &info) != 0)
            return fail(errno, path, "the file cannot be made private");
    }
    if (static_cast<std::uint64_t>(info.st_size) > maximumFileBytes) return fail(EFBIG, path, "the file is too large");
    result->identity = Identity{info.st_dev,          info.st_ino,           info.st_size,
                                info.st_uid,          info.st_mode,          info.st_mtim.tv_sec,
                                info.st_mtim.tv_nsec, info.st_ctim.tv_sec,   info.st_ctim.tv_nsec};
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno, path, "the file cannot be read");
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > maximumFileBytes) return fail(EFBIG, path, "the file is too large");
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // The file was read whole: from here on it is either a dictionary or damaged. Unchanged
    // bytes need no decoding (a write re-reads the file under its lock; a reused inode number
    // cannot fool a comparison of the bytes).
    {
        std::lock_guard guard(mutex_);
        if (snapshot_ && snapshot_->document && snapshot_->status == Status::read && *snapshot_->document == bytes) {
            result->status = Status::read;
            result->values = snapshot_->values;
            result->document = snapshot_->document;
            return result;
        }
    }
    auto decoded = bytes.empty() ? std::nullopt : PropertyListXml::decode(bytes);
    if (decoded && decoded->dictionary()) {
        result->status = Status::read;
        result->values = std::make_shared<const PropertyList::Dictionary>(std::move(*decoded->dictionary()));
    } else {
        result->status = Status::damaged;
    }
    result->document = std::make_shared<const std::string>(std::move(bytes));
    return result;
}

std::shared_ptr<const UserDefaults::Snapshot> UserDefaults::currentSnapshot() {
    if (!domainUsable()) return std::make_shared<const Snapshot>();
    // The one check of a read: whether the file is still the one last read.
    struct stat info {};
    bool present = ::lstat(file_.c_str(), &info) == 0;
    const int statError = present ? 0 : errno;
    const auto unchanged = [&](const Snapshot& snapshot) {
        if (snapshot.status == Snapshot::Status::failed) return false;
        if (!present) return statError == ENOENT && !snapshot.identity;
        return snapshot.identity &&
               *snapshot.identity == Identity{info.st_dev,          info.st_ino,           info.st_size,
                                              info.st_uid,          info.st_mode,          info.st_mtim.tv_sec,
                                              info.st_mtim.tv_nsec, info.st_ctim.tv_sec,   info.st_ctim.tv_nsec};
    };
    {
        std::lock_guard guard(mutex_);
        if (snapshot_ && unchanged(*snapshot_)) return snapshot_;
    }
    std::shared_ptr<const Snapshot> loaded;
    Failure failure;
    {
        std::lock_guard io(ioMutex_);
        {
            // A write of this object may have replaced the file and published it meanwhile.
            struct stat again {};
            if (::lstat(file_.c_str(), &again) == 0) {
                info = again;
                present = true;
                std::lock_guard guard(mutex_);
                if (snapshot_ && unchanged(*snapshot_)) return snapshot_;
            }
        }
        loaded = load(failure);
        std::lock_guard guard(mutex_);
        if (loaded->status != Snapshot::Status::failed) {
            snapshot_ = loaded;
            readFailureReported_ = false;
        }
    }
    if (loaded->status == Snapshot::Status::failed) reportReadFailure(std::move(failure));
    return loaded;
}

void UserDefaults::reportReadFailure(Failure failure) {
    {
        std::lock_guard guard(mutex_);
        if (readFailureReported_) return;
        readFailureReported_ = true;
    }
    report(failure);
}

void UserDefaults::reportWriteOutcome(bool stored, const Failure& failure) {
    {
        std::lock_guard guard(mutex_);
        if (stored || writeFailureReported_) {
            if (stored) writeFailureReported_ = false;
            return;
        }
        writeFailureReported_ = true;
    }
    report(failure);
}

std::shared_ptr<const UserDefaults::Snapshot> UserDefaults::store(
    const std::function<void(PropertyList::Dictionary&)>& change, bool replaceWhole, Failure& failure) {
    const auto fail = [&](int error, std::string path, std::string reason) -> std::shared_ptr<const Snapshot> {
        failure = failureOf(Failure::Kind::write, domain_, error, std::move(path), std::move(reason));
        return nullptr;
    };
    if (!domainUsable()) return fail(EINVAL, filePath().string(), "the domain name cannot name a file");
    if (auto problem = preparePrivateFolder(folder_, true))
        return fail(problem->error, problem->path, "the preferences folder " + problem->reason);
    const std::string fileName = domain_ + ".plist";
    const fs::path target = folder_ / fileName;
    const fs::path lockPath = folder_ / (fileName + ".lock");

    UniqueFd lock(openRetrying(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return fail(errno, lockPath.string(), "the lock file cannot be opened");
    struct stat lockInfo {};
    if (::fstat(lock.get(), &lockInfo) != 0) return fail(errno, lockPath.string(), "the lock file cannot be examined");
    if (!S_ISREG(lockInfo.st_mode) || lockInfo.st_uid != ::geteuid())
        return fail(EPERM, lockPath.string(), "the lock file is not the user's own file");
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return fail(errno, lockPath.string(), "the lock file cannot be locked");
    }

    // Under the lock the file is stable: read it again so that another process's keys survive.
    Failure readFailure;
    const auto current = load(readFailure);
    if (current->status == Snapshot::Status::failed) {
        failure = readFailure;
        failure.kind = Failure::Kind::write;
        return nullptr;
    }
    PropertyList values(replaceWhole || !current->values ? PropertyList::Dictionary() : *current->values);
    change(*values.dictionary());
    auto document = PropertyListBinary::encode(values);
    if (!document) return fail(EINVAL, target.string(), "the values cannot be written as a property list");

    // Every writer holds the lock, so temporary files left here belong to a writer that died.
    const std::string tempPrefix = "." + fileName + ".tmp-";
    if (DIR* dir = ::opendir(folder_.c_str())) {
        std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
        while (const dirent* entry = ::readdir(dir)) {
            if (std::string_view(entry->d_name).starts_with(tempPrefix)) ::unlinkat(::dirfd(dir), entry->d_name, 0);
        }
    }

    if (current->status == Snapshot::Status::damaged) {
        // A file read whole that is no dictionary is kept rather than overwritten.
        const auto aside = folder_ / (fileName + ".damaged-" + UUID::random().uuidString());
        if (::rename(target.c_str(), aside.c_str()) != 0 && errno != ENOENT)
            return fail(errno, target.string(), "the damaged file cannot be set aside");
    }

    const fs::path temp = folder_ / (tempPrefix + UUID::random().uuidString());
    UniqueFd out(openRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return fail(errno, temp.string(), "the new file cannot be created");
    if (!writeAll(out.get(), *document) || ::fsync(out.get()) != 0 || ::close(out.release()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(error, temp.string(), "the new file cannot be written");
    }
    {
        std::function<void()> hook;
        {
            std::lock_guard guard(hookMutex());
            hook = beforeReplaceHook();
        }
        if (hook) hook();
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return fail(error, target.string(), "the new file cannot replace the old one");
    }
    // Still under the lock: the file is the one just written, so its identity can be taken now.
    auto written = std::make_shared<Snapshot>();
    written->status = Snapshot::Status::read;
    written->values = std::make_shared<const PropertyList::Dictionary>(std::move(*values.dictionary()));
    written->document = std::make_shared<const std::string>(std::move(*document));
    struct stat info {};
    if (::lstat(target.c_str(), &info) == 0) {
        written->identity = Identity{info.st_dev,          info.st_ino,           info.st_size,
                                     info.st_uid,          info.st_mode,          info.st_mtim.tv_sec,
                                     info.st_mtim.tv_nsec, info.st_ctim.tv_sec,   info.st_ctim.tv_nsec};
    }
    {
        // Readers see the new file as known at once (keys still pending hold the same values),
        // rather than reading it again while the folder is flushed.
        std::lock_guard guard(mutex_);
        snapshot_ = written;
    }
    if (UniqueFd dir{openRetrying(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}) ::fsync(dir.get());
    return written;
}

PropertyList::Dictionary UserDefaults::currentValues() {
    const auto snapshot = currentSnapshot();
    PropertyList::Dictionary values = snapshot->values ? *snapshot->values : PropertyList::Dictionary();
    std::lock_guard guard(mutex_);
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
    std::unique_lock io(ioMutex_);
    {
        // The writes move rather than being copied: readers find them in `storing_` until the
        // new file is published, and writes made meanwhile gather in `pending_` again.
        std::lock_guard guard(mutex_);
        if (pending_.empty()) return true;
        storing_ = std::exchange(pending_, {});
    }
    // Only this function, under `ioMutex_`, changes `storing_`, so it can be read unlocked.
    const std::map<std::string, PendingWrite>& batch = storing_;
    Failure failure;
    const auto written = store(
        [&](PropertyList::Dictionary& values) {
            for (const auto& [key, write] : batch) {
                if (write.value) {
                    values.insert_or_assign(key, *write.value);
                } else {
                    values.erase(key);
                }
            }
        },
        false, failure);
    std::map<std::string, PendingWrite> done;
    {
        std::lock_guard guard(mutex_);
        if (written) {
            snapshot_ = written;
        } else {
            // Unsaved writes stay pending for the next attempt, unless written again meanwhile.
            pending_.merge(storing_);
        }
        done = std::exchange(storing_, {});
    }
    io.unlock();
    reportWriteOutcome(written != nullptr, failure);
    if (!written && why) *why = failure;
    return written != nullptr;
}

void UserDefaults::flushLoop() {
    std::unique_lock guard(mutex_);
    for (;;) {
        wake_.wait(guard, [&] { return newWork_ || stopping_; });
        if (stopping_) return;
        // A moment's grace gathers a burst of writes into one replacement of the file.
        if (wake_.wait_for(guard, std::chrono::milliseconds(50), [&] { return stopping_; })) return;
        newWork_ = false;
        guard.unlock();
        // A failed write stays pending until the next write or `synchronize()` tries again.
        flush();
        guard.lock();
    }
}

void UserDefaults::set(const std::optional<PropertyList>& value, const std::string& key) {
    if (!domainUsable() || !storableKey(key) || (value && !value->isStorable())) {
        Failure failure = failureOf(Failure::Kind::refusedValue, domain_, EINVAL, filePath().string(),
                                    !domainUsable()   ? "the domain name cannot name a file"
                                    : !storableKey(key) ? "the key is not valid text"
                                                        : "the value cannot be stored in a property list");
        failure.key = key;
        report(failure);
        return;
    }
    bool wake;
    {
        std::lock_guard guard(mutex_);
        pending_.insert_or_assign(key, PendingWrite{value});
        // The writer waits for the first of a burst of writes; the rest find it awake.
        wake = !std::exchange(newWork_, true);
        if (!flusher_.joinable()) flusher_ = std::thread([this] { flushLoop(); });
    }
    if (wake) wake_.notify_one();
    notifyObservers(file_.native(), key);
}

PropertyList::Dictionary UserDefaults::dictionaryRepresentation() { return currentValues(); }

bool UserDefaults::synchronize() {
    Failure ignored;
    return synchronize(ignored);
}

bool UserDefaults::synchronize(Failure& why) {
    if (!domainUsable()) {
        why = failureOf(Failure::Kind::write, domain_, EINVAL, filePath().string(), "the domain name cannot name a file");
        return false;
    }
    if (!flush(&why)) return false;
    std::lock_guard guard(mutex_);
    if (pending_.empty()) return true;
    why = failureOf(Failure::Kind::write, domain_, 0, filePath().string(), "writes made meanwhile are not stored yet");
    return false;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) {
    const auto value = object(key);
    if (!value) return std::nullopt;
    if (const std::string* text = value->string()) return *text;
    return PropertyListConversion::numberText(*value);
}

bool UserDefaults::boolForKey(const std::string& key) {
    const auto value = object(key);
    if (!value) return false;
    if (const std::string* text = value->string()) return PropertyListConversion::textBool(*text);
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

float UserDefaults::floatForKey(const std::string& key) { return static_cast<float>(doubleForKey(key)); }

std::optional<std::string> UserDefaults::urlForKey(const std::string& key) {
    const auto value = object(key);
    if (!value) return std::nullopt;
    const std::string* text = value->string();
    if (!text) return std::nullopt;
    std::string path = *text;
    if (path == "~" || path.starts_with("~/")) {
        if (auto home = ApplicationSupport::homeFolder()) path = home->string() + path.substr(1);
    }
    return fileURL(path);
}

std::optional<PropertyList::Dictionary> UserDefaults::persistentDomain(const std::string& name) {
    if (!isValidDomainName(name)) return std::nullopt;
    if (name == domain_) {
        const auto snapshot = currentSnapshot();
        if (snapshot->status != Snapshot::Status::read) return std::nullopt;
        return currentValues();
    }
    UserDefaults other(folder_, name);
    const auto snapshot = other.currentSnapshot();
    if (snapshot->status != Snapshot::Status::read || !snapshot->values) return std::nullopt;
    return *snapshot->values;
}

void UserDefaults::setPersistentDomain(const PropertyList::Dictionary& dictionary, const std::string& name) {
    if (!isValidDomainName(name)) return;
    if (!PropertyList(dictionary).isStorable()) {
        report(failureOf(Failure::Kind::refusedValue, name, EINVAL, (folder_ / (name + ".plist")).string(),
                         "the domain cannot be stored in a property list"));
        return;
    }
    const auto replace = [&](PropertyList::Dictionary& values) { values = dictionary; };
    UserDefaults* target = this;
    std::optional<UserDefaults> other;
    if (name != domain_) target = &other.emplace(folder_, name);
    bool stored;
    Failure failure;
    {
        std::lock_guard io(target->ioMutex_);
        const auto written = target->store(replace, true, failure);
        stored = written != nullptr;
        if (stored) {
            std::lock_guard guard(target->mutex_);
            target->snapshot_ = written;
            target->pending_.clear();
            target->storing_.clear();
        }
    }
    target->reportWriteOutcome(stored, failure);
    if (stored) notifyObservers(target->filePath().string(), std::nullopt);
}

std::uint64_t UserDefaults::addKeyObserver(const std::string& key, KeyObserver observer) {
    ObserverRegistry& registry = observers();
    std::lock_guard guard(registry.mutex);
    const std::uint64_t token = registry.next++;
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
    UserDefaults domain(preferencesFolder(), applicationID);
    return domain.object(key);
}

void UserDefaults::setAppValue(const std::string& key, const std::optional<PropertyList>& value,
                               const std::string& applicationID) {
    UserDefaults domain(preferencesFolder(), applicationID);
    domain.set(value, key);
}

std::string UserDefaults::fileURL(std::string_view path) {
    std::string absolute(path);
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

void UserDefaults::setBeforeReplaceHookForTesting(std::function<void()> hook) {
    std::lock_guard guard(hookMutex());
    beforeReplaceHook() = std::move(hook);
}

}  // namespace TessivaneSensors
