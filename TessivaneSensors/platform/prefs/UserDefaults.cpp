#include "TessivaneSensors/platform/prefs/UserDefaults.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <thread>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/Uuid.h"
#include "TessivaneSensors/platform/WriteAll.h"
#include "TessivaneSensors/platform/app/ApplicationSupport.h"

namespace TessivaneSensors {
namespace {

constexpr std::size_t maximumFileBytes = 64u * 1024 * 1024;

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    /// Closes now and reports whether the close succeeded (a failed close can lose data).
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

std::mutex& hookMutex() {
    static std::mutex mutex;
    return mutex;
}
std::function<void()>& beforeReplaceHook() {
    static auto* hook = new std::function<void()>();  // never destroyed: the exit's last write may run it
    return *hook;
}

int openRetrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

/// Makes sure `folder` is a private folder of ours: created 0700 when missing (its parents with
/// default permissions), a real folder (no symbolic link), owned by the effective user, and
/// without access for group or others.
bool ensurePrivateFolder(const std::filesystem::path& folder) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        if (errno != ENOENT) return false;
        std::error_code error;
        if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (::lstat(folder.c_str(), &info) != 0) return false;
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
    return true;
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~' || c == '/' || c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' ||
           c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' || c == ':' || c == '@';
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

// A key the file can hold: the same rule as for text values (a string value's validity).
bool storableKey(const std::string& key) { return PropertyList(key).isStorable(); }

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
    : folder_(std::move(folder)), domain_(std::move(domain)) {}

UserDefaults::~UserDefaults() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    if (flusher_.joinable()) flusher_.join();
    std::lock_guard guard(mutex_);
    flushPendingLocked();
}

std::filesystem::path UserDefaults::filePath() const { return folder_ / (domain_ + ".plist"); }

bool UserDefaults::domainUsable() const { return isValidDomainName(domain_); }

const UserDefaults::FileState& UserDefaults::readFile() {
    FileState& state = cache_;
    if (!domainUsable()) {
        state = FileState{};
        cachedDocument_.reset();
        return state;
    }
    UniqueFd fd(openRetrying(filePath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        const bool damaged = errno != ENOENT;
        state = FileState{damaged, damaged, {}};
        cachedDocument_.reset();
        return state;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > maximumFileBytes) {
        state = FileState{true, true, {}};
        cachedDocument_.reset();
        return state;
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[16384];
    while (bytes.size() <= maximumFileBytes) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    // Reading is cheap, decoding is not: the last decoded document is kept and compared byte
    // for byte, which no timestamp or inode reuse can fool.
    if (cachedDocument_ && *cachedDocument_ == bytes) return state;
    auto decoded = bytes.empty() ? std::nullopt : PropertyListXml::decode(bytes);
    state = FileState{true, false, {}};
    if (decoded && decoded->dictionary()) {
        state.values = std::move(*decoded->dictionary());
    } else {
        state.damaged = true;
    }
    cachedDocument_ = std::move(bytes);
    return state;
}

PropertyList::Dictionary UserDefaults::currentValues() {
    PropertyList::Dictionary values = readFile().values;
    for (const auto& [key, value] : pending_) {
        if (value) {
            values.insert_or_assign(key, *value);
        } else {
            values.erase(key);
        }
    }
    return values;
}

bool UserDefaults::modify(const std::function<void(PropertyList::Dictionary&)>& change, bool replaceWhole) {
    if (!domainUsable() || !ensurePrivateFolder(folder_)) return false;
    const std::string fileName = domain_ + ".plist";
    const std::filesystem::path target = folder_ / fileName;

    UniqueFd lock(openRetrying((folder_ / (fileName + ".lock")).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return false;
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return false;
    }

    // Under the lock the file is stable: read it again so that another process's keys survive.
    const FileState& current = readFile();
    const bool keepAside = current.damaged && current.exists;
    // The change is made on the cached state itself (no copy of a large domain); the cache is
    // dropped first so that a failed write cannot leave it ahead of the file.
    cachedDocument_.reset();
    PropertyList::Dictionary& values = cache_.values;
    if (replaceWhole) values.clear();
    change(values);
    auto document = PropertyListXml::encode(values);
    if (!document) {
        cache_ = FileState{};
        return false;
    }

    // Every writer holds the lock, so temporary files left here belong to a writer that died.
    const std::string tempPrefix = "." + fileName + ".tmp-";
    if (DIR* dir = ::opendir(folder_.c_str())) {
        std::unique_ptr<DIR, int (*)(DIR*)> closer(dir, ::closedir);
        while (const dirent* entry = ::readdir(dir)) {
            if (std::string_view(entry->d_name).starts_with(tempPrefix)) ::unlinkat(::dirfd(dir), entry->d_name, 0);
        }
    }

    if (keepAside) {
        // Keep unreadable contents rather than overwrite them.
        const auto aside = folder_ / (fileName + ".damaged-" + Uuid::randomText());
        if (::rename(target.c_str(), aside.c_str()) != 0 && errno != ENOENT) return false;
    }

    const std::filesystem::path temp = folder_ / (tempPrefix + Uuid::randomText());
    UniqueFd out(openRetrying(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return false;
    if (!writeAll(out.get(), *document) || ::fsync(out.get()) != 0 || !out.close()) {
        ::unlink(temp.c_str());
        return false;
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
        ::unlink(temp.c_str());
        return false;
    }
    if (UniqueFd dir{openRetrying(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}) ::fsync(dir.get());
    cachedDocument_ = std::move(*document);
    cache_.exists = true;
    cache_.damaged = false;
    return true;
}

std::optional<PropertyList> UserDefaults::object(const std::string& key) {
    std::lock_guard guard(mutex_);
    if (const auto p = pending_.find(key); p != pending_.end()) return p->second;
    const FileState& state = readFile();
    const auto found = state.values.find(key);
    if (found == state.values.end()) return std::nullopt;
    return found->second;
}

bool UserDefaults::flushPendingLocked() {
    if (pending_.empty()) return true;
    const bool stored = modify(
        [&](PropertyList::Dictionary& values) {
            for (const auto& [k, v] : pending_) {
                if (v) {
                    values.insert_or_assign(k, *v);
                } else {
                    values.erase(k);
                }
            }
        },
        false);
    if (stored) pending_.clear();
    return stored;
}

void UserDefaults::flushLoop() {
    std::unique_lock guard(mutex_);
    for (;;) {
        wake_.wait(guard, [&] { return newWork_ || stopping_; });
        if (stopping_) return;
        newWork_ = false;
        // A failed write stays pending until the next write or `synchronize()` tries again.
        flushPendingLocked();
    }
}

void UserDefaults::set(const std::optional<PropertyList>& value, const std::string& key) {
    {
        std::lock_guard guard(mutex_);
        if (!domainUsable() || !storableKey(key) || (value && !PropertyListXml::encode(*value))) {
            refusedWrite_ = true;
            return;
        }
        pending_.insert_or_assign(key, value);
        newWork_ = true;
        if (!flusher_.joinable()) flusher_ = std::thread([this] { flushLoop(); });
    }
    wake_.notify_one();
    notifyObservers(filePath().string(), key);
}

PropertyList::Dictionary UserDefaults::dictionaryRepresentation() {
    std::lock_guard guard(mutex_);
    return currentValues();
}

bool UserDefaults::synchronize() {
    std::lock_guard guard(mutex_);
    const bool refused = refusedWrite_;
    refusedWrite_ = false;
    if (!flushPendingLocked()) return false;
    return !refused;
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
        std::lock_guard guard(mutex_);
        const FileState& state = readFile();
        if (!state.exists || state.damaged) return std::nullopt;
        return currentValues();
    }
    UserDefaults other(folder_, name);
    std::lock_guard guard(other.mutex_);
    const FileState& state = other.readFile();
    if (!state.exists || state.damaged) return std::nullopt;
    return state.values;
}

void UserDefaults::setPersistentDomain(const PropertyList::Dictionary& dictionary, const std::string& name) {
    if (!isValidDomainName(name)) return;
    const auto replace = [&](PropertyList::Dictionary& values) { values = dictionary; };
    if (name == domain_) {
        {
            std::lock_guard guard(mutex_);
            if (!PropertyListXml::encode(dictionary)) {
                refusedWrite_ = true;
                return;
            }
            if (!modify(replace, true)) return;
            pending_.clear();
        }
        notifyObservers(filePath().string(), std::nullopt);
        return;
    }
    UserDefaults other(folder_, name);
    bool stored;
    {
        std::lock_guard guard(other.mutex_);
        stored = other.modify(replace, true);
    }
    if (stored) notifyObservers(other.filePath().string(), std::nullopt);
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
    std::string url = "file://";
    static constexpr char digits[] = "0123456789ABCDEF";
    for (const char c : absolute) {
        const auto byte = static_cast<unsigned char>(c);
        if (isUnreserved(byte)) {
            url += c;
        } else {
            url += '%';
            url += digits[byte >> 4];
            url += digits[byte & 0xf];
        }
    }
    return url;
}

void UserDefaults::setBeforeReplaceHookForTesting(std::function<void()> hook) {
    std::lock_guard guard(hookMutex());
    beforeReplaceHook() = std::move(hook);
}

}  // namespace TessivaneSensors
