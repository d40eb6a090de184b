/*
 * Keeps one open descriptor per attribute path in a mutex-guarded map and re-reads it from offset
 * 0 on each call. A read first tries the kept descriptor. If that read fails, or a file outside
 * sysfs shows a link count of zero, the entry is dropped and the path is opened anew, checked to
 * be a regular file and read. The new descriptor is then kept, moved above the floor, while the
 * bound allows; the bound is fixed once per instance from the descriptor limit.
 */
#include "TessivaneSensors/platform/hardware/AttributeFiles.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <unordered_map>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors {

namespace {

constexpr long sysfsMagic = 0x62656572;
constexpr std::size_t largestLimit = 4096;

/// Reads from offset 0; -1 on failure.
ssize_t readFromStart(int fd, char* buffer, std::size_t size) {
    for (;;) {
        // pread at offset 0 never moves the file position, so the same descriptor can be read
        // again without a seek; only EINTR is retried, and any other error comes back as -1.
        const ssize_t got = ::pread(fd, buffer, size, 0);
        if (got >= 0 || errno != EINTR) return got;
    }
}

/// At most half of the process's descriptor limit goes to kept attribute files.
std::size_t keepingBound() {
    rlimit limit {};
    // Without a readable or finite limit the bound is the full capacity; a soft limit of 1024
    // gives min(600, 512) = 512, and a limit of 1 gives 0, which turns keeping off.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return AttributeFiles::capacity;
    return std::min<std::size_t>(AttributeFiles::capacity, static_cast<std::size_t>(limit.rlim_cur / 2));
}

std::optional<std::string> text(const char* buffer, ssize_t got, std::size_t limit) {
    // Callers read limit + 1 bytes, so a count above limit means the file is too long: with limit
    // 16 a 17-byte read gives nothing, while 16 bytes ending in a newline give 15 characters.
    if (got < 0 || static_cast<std::size_t>(got) > limit) return std::nullopt;
    std::string result(buffer, static_cast<std::size_t>(got));
    if (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
}

}  // namespace

struct AttributeFiles::State {
    struct Entry {
        UniqueFd fd;
        /// On sysfs: a read of a removed attribute fails, so no link count check is needed.
        bool sysfs = false;
    };
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    const std::size_t bound = keepingBound();
};

AttributeFiles::AttributeFiles() : state_(std::make_unique<State>()) {}
AttributeFiles::~AttributeFiles() = default;

AttributeFiles& AttributeFiles::shared() {
    static NeverDestroyed<AttributeFiles> files;
    return *files;
}

std::optional<std::string> AttributeFiles::read(const std::string& path, std::size_t limit) {
    limit = std::min(limit, largestLimit);
    // One byte beyond the largest limit, so that an overlong file shows itself even at that limit.
    char buffer[largestLimit + 1];
    std::lock_guard lock(state_->mutex);

    const auto kept = state_->entries.find(path);
    if (kept != state_->entries.end()) {
        const ssize_t got = readFromStart(kept->second.fd.get(), buffer, limit + 1);
        struct stat info {};
        if (got >= 0 &&
            (kept->second.sysfs || (::fstat(kept->second.fd.get(), &info) == 0 && info.st_nlink > 0)))
            return text(buffer, got, limit);
        state_->entries.erase(kept);  // removed or replaced: open the path afresh
    }

    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    const ssize_t got = readFromStart(fd.get(), buffer, limit + 1);
    if (got < 0) return std::nullopt;
    if (state_->bound > 0) {
        struct statfs system {};
        const bool sysfs = ::fstatfs(fd.get(), &system) == 0 && system.f_type == sysfsMagic;
        // When the map is full every entry is dropped at once rather than one evicted, so the new
        // descriptor starts a fresh set.
        if (state_->entries.size() >= state_->bound) state_->entries.clear();
        if (UniqueFd above(::fcntl(fd.get(), F_DUPFD_CLOEXEC, descriptorFloor)); above) fd = std::move(above);
        state_->entries.emplace(path, State::Entry{std::move(fd), sysfs});
    }
    return text(buffer, got, limit);
}

std::size_t AttributeFiles::size() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries.size();
}

void AttributeFiles::clear() {
    std::lock_guard lock(state_->mutex);
    state_->entries.clear();
}

}  // namespace TessivaneSensors
