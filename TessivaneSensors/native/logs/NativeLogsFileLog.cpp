/*
 * Keeps the log's rows in a per-application JSON-lines file under the application support folder,
 * one row per line. Each FileLog owns a State whose serial queue runs its appends and reads in
 * turn. Across processes, an flock on a lock file beside the log guards the file: exclusive for
 * writes, shared for reads. An append reads the current file under the lock, then either adds the
 * batch at the end with one write or rewrites a trimmed copy through a temporary file and a
 * rename. Lines that do not parse are replaced by error rows holding their sanitized text.
 */
#include "TessivaneSensors/native/logs/NativeLogsFileLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/platform/WriteAll.h"
#include "TessivaneSensors/platform/app/ApplicationSupport.h"
#include "TessivaneSensors/platform/runtime/Clock.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors {

namespace {

constexpr const char* utilsFile = "TessivaneSensors/utils";
// The file's byte limit; every read and every append is held to it.
constexpr std::int64_t limit = NativeLogs::FileLog::maximumBytes;
constexpr const char* identifierMessage = "Desktop log files require a main application bundle identifier.";
constexpr const char* oversizedMessage = "Desktop log exceeds its 1000000-byte limit.";
constexpr const char* batchMessage = "Desktop log batch exceeds its 1000000-byte limit.";

NativeError posixError(int code, const std::string& what) {
    // The message joins the action with the system's text for the error code.
    return NativeError("NSPOSIXErrorDomain", code, what + ": " + std::strerror(code));
}

[[noreturn]] void throwPosix(int code, const std::string& what) { throw NativeErrorException(posixError(code, what)); }

void reportCloseFailure(const char* location, int code) {
    logError(posixError(code, "close"), location, utilsFile, std::nullopt, std::nullopt, std::nullopt, false);
}

// Closes `fd` and throws when the close itself fails (data may not have reached the file).
void closeChecked(UniqueFd& fd, const std::string& what) {
    // release hands the descriptor out first so that UniqueFd does not close it again. An
    // interrupted close is not treated as a failure.
    if (::close(fd.release()) != 0 && errno != EINTR) throwPosix(errno, "close " + what);
}

// Runs `body` with `fd` open; when it throws, closes `fd` if still open and reports a failing
// close at `closeLocation` before the first failure travels on.
template <class F>
void withOpenFile(UniqueFd& fd, const char* closeLocation, F&& body) {
    try {
        body();
    } catch (...) {
        // A failing close here is only reported, so the exception rethrown is the original one.
        if (fd && ::close(fd.release()) != 0 && errno != EINTR) reportCloseFailure(closeLocation, errno);
        throw;
    }
}

void writeWhole(int fd, std::string_view text, const std::string& what) {
    if (!writeAll(fd, text)) throwPosix(errno, "write " + what);
}

std::int64_t bytesOf(const std::vector<std::string>& rows) {
    std::int64_t total = 0;
    // Each row counts one extra byte for its newline, as in the file: rows of 2 and 1 bytes give
    // 5.
    for (auto& row : rows) total += static_cast<std::int64_t>(row.size()) + 1;
    return total;
}

std::string damagedRow(std::string_view line) {
    // The damaged line is sanitized as UTF-8 before it goes into details, so the replacement row
    // holds valid UTF-8 text.
    return NativeAIValue::object({
                                     {"epochMs", NativeAIValue::integer(Clock::epochMilliseconds())},
                                     {"level", NativeAIValue::string("error")},
                                     {"location", NativeAIValue::string("NativeLogs.FileLog.rows")},
                                     {"filename", NativeAIValue::string(utilsFile)},
                                     {"message", NativeAIValue::string(
                                                     "A desktop log row was damaged; its text is kept in details.")},
                                     {"details", NativeAIValue::string(Unicode::sanitizeUtf8(line))},
                                     {"context", NativeAIValue::null()},
                                 })
        .encode();
}

// refuse makes an oversized file an error and is used for reading. keepTail keeps the newest part
// and is used for appending.
enum class Oversized { refuse, keepTail };

// oversized records that only a tail was read, which makes the append rewrite the file.
struct Loaded {
    NativeLogs::FileLog::Rows rows;
    bool oversized = false;
};

// Reads the file's bytes: at most `limit` + 1, so a longer file is noticed without reading it
// all. With `keepTail`, a longer file gives its last `limit` bytes from the first whole line.
std::string loadBytes(const std::filesystem::path& url, Oversized policy, bool& oversized, bool& exists) {
    std::string buffer;
    // O_NOFOLLOW makes open fail on a symbolic link. O_NONBLOCK keeps open from waiting on a FIFO,
    // which the regular-file check then rejects.
    UniqueFd fd(::open(url.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        // A missing file reads as empty, not as an error.
        if (errno == ENOENT) {
            exists = false;
            return buffer;
        }
        throwPosix(errno, "open " + url.string());
    }
    exists = true;
    withOpenFile(fd, "NativeLogs.FileLog.rows.close", [&] {
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) throwPosix(errno, "stat " + url.string());
        if (!S_ISREG(status.st_mode)) throwPosix(EINVAL, "not a regular file " + url.string());
        // One byte past the limit is enough to tell whether the file is longer than the limit.
        buffer.resize(static_cast<std::size_t>(limit) + 1);
        std::size_t filled = 0;
        while (filled < buffer.size()) {
            ssize_t got = ::read(fd.get(), buffer.data() + filled, buffer.size() - filled);
            if (got < 0) {
                if (errno == EINTR) continue;
                throwPosix(errno, "read " + url.string());
            }
            if (got == 0) break;
            filled += static_cast<std::size_t>(got);
        }
        buffer.resize(filled);
        if (static_cast<std::int64_t>(buffer.size()) > limit) {
            if (policy == Oversized::refuse) throw NativeAIError(oversizedMessage);
            oversized = true;
            if (::fstat(fd.get(), &status) != 0) throwPosix(errno, "stat " + url.string());
            // The tail starts one byte before the last limit bytes. If that byte is a newline, the
            // tail begins on a whole line and only that byte is dropped. Example: a file of limit
            // + 50 bytes gives start 49 and reads to its end.
            off_t start = status.st_size - static_cast<off_t>(limit) - 1;
            if (start < 0) start = 0;
            buffer.assign(static_cast<std::size_t>(limit) + 1, '\0');
            std::size_t got = 0;
            while (got < buffer.size()) {
                ssize_t n = ::pread(fd.get(), buffer.data() + got, buffer.size() - got, start + static_cast<off_t>(got));
                if (n < 0) {
                    if (errno == EINTR) continue;
                    throwPosix(errno, "read " + url.string());
                }
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
            }
            buffer.resize(got);
            // The byte before the tail decides whether its first line is whole.
            std::size_t firstLine = buffer.find('\n');
            // A tail with no newline keeps nothing.
            buffer.erase(0, firstLine == std::string::npos ? buffer.size() : firstLine + 1);
        }
        closeChecked(fd, url.string());
    });
    return buffer;
}

NativeLogs::FileLog::Rows parseRows(const std::string& buffer) {
    NativeLogs::FileLog::Rows result;
    // A last line without its newline marks the rows as repaired, so the append rewrites the file
    // instead of adding to a partial line.
    result.repaired = !buffer.empty() && buffer.back() != '\n';
    std::size_t start = 0;
    while (start < buffer.size()) {
        std::size_t end = buffer.find('\n', start);
        if (end == std::string::npos) end = buffer.size();
        std::string_view line(buffer.data() + start, end - start);
        start = end + 1;
        // Blank lines are skipped and do not count as damage.
        if (line.empty()) continue;
        try {
            NativeAIValue::parse(line);
            result.rows.emplace_back(line);
        } catch (const std::exception&) {
            // A line that fails to parse is kept as an error row and forces a rewrite on append.
            result.rows.push_back(damagedRow(line));
            result.repaired = true;
        }
    }
    return result;
}

Loaded loadRows(const std::filesystem::path& url, Oversized policy) {
    Loaded loaded;
    bool exists = false;
    // exists is not used further: a missing file simply gives no rows.
    std::string buffer = loadBytes(url, policy, loaded.oversized, exists);
    loaded.rows = parseRows(buffer);
    return loaded;
}

// Creates `folder` and its missing parents, each private to the user.
void ensureFolder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> missing;
    // Walks up from folder to the first existing ancestor, collecting the missing folders. They
    // are then created from the top down with mode 0700. EEXIST is accepted, so another process
    // creating the same folder does not make this one fail.
    for (std::filesystem::path at = folder; !at.empty() && at != at.root_path(); at = at.parent_path()) {
        struct stat status {};
        if (::stat(at.c_str(), &status) == 0) break;
        missing.push_back(at);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) throwPosix(errno, "create folder " + it->string());
}

// An exclusive (or shared) lock on the lock file beside the log, held for the object's life.
class FolderLock {
public:
    FolderLock(const std::filesystem::path& folder, bool exclusive, bool create) {
        // The lock sits on a separate file because the log itself is replaced by rename during a
        // rewrite, and a lock held on the log would stay with the old file.
        auto path = folder / NativeLogs::FileLog::lockFileName;
        int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
        fd_.reset(::open(path.c_str(), flags, 0600));
        if (!fd_) {
            if (!create && errno == ENOENT) return;  // nobody has written yet: nothing to guard
            throwPosix(errno, "open " + path.string());
        }
        // flock is retried after a signal interruption. The lock lasts until fd_ is closed when
        // the object is destroyed.
        while (::flock(fd_.get(), exclusive ? LOCK_EX : LOCK_SH) != 0)
            if (errno != EINTR) throwPosix(errno, "lock " + path.string());
    }

private:
    UniqueFd fd_;
};

void replaceAtomically(const std::filesystem::path& url, const std::string& content) {
    // The temporary file sits in the same folder, so rename replaces the log in one step on a
    // single file system.
    std::string pattern = (url.parent_path() / ("." + url.filename().string() + ".XXXXXX")).string();
    UniqueFd fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) throwPosix(errno, "create " + pattern);
    try {
        if (::fchmod(fd.get(), 0600) != 0) throwPosix(errno, "chmod " + pattern);
        writeWhole(fd.get(), content, pattern);
        // The content is flushed to disk before the rename, so the log is never replaced by a file
        // whose bytes are not yet written.
        if (::fsync(fd.get()) != 0) throwPosix(errno, "synchronize " + pattern);
        closeChecked(fd, pattern);
        if (::rename(pattern.c_str(), url.c_str()) != 0) throwPosix(errno, "replace " + url.string());
    } catch (...) {
        // Closes the descriptor before unlinking, so none is left open on the removed temporary
        // file.
        fd.reset();
        ::unlink(pattern.c_str());
        throw;
    }
}

void appendToEnd(const std::filesystem::path& url, const std::string& text) {
    // Without O_CREAT the file must already exist. append only takes this path when existing rows
    // were found.
    UniqueFd fd(::open(url.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) throwPosix(errno, "open " + url.string());
    withOpenFile(fd, "NativeLogs.FileLog.append.close", [&] {
        struct stat status {};
        if (::fstat(fd.get(), &status) != 0) throwPosix(errno, "stat " + url.string());
        if (!S_ISREG(status.st_mode)) throwPosix(EINVAL, "not a regular file " + url.string());
        // A file left readable to others by an older writer becomes private again.
        if ((status.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) throwPosix(errno, "chmod " + url.string());
        // The batch goes in one write. When the disk fills (or any limit cuts the write short)
        // the file is cut back to its old length: a half row would read as damaged and turn
        // into an error row at the next write, where the whole batch is simply lost.
        const off_t before = status.st_size;
        ssize_t written;
        do {
            written = ::write(fd.get(), text.data(), text.size());
        } while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(text.size())) {
            // A short write sets no errno, so it is reported as ENOSPC.
            const int failure = written < 0 ? errno : ENOSPC;
            // ftruncate is retried only on interruption. Other truncate failures are not reported,
            // and the write failure is the one thrown.
            while (::ftruncate(fd.get(), before) != 0 && errno == EINTR) {
            }
            throwPosix(failure, "write " + url.string());
        }
        if (::fsync(fd.get()) != 0) throwPosix(errno, "synchronize " + url.string());
        closeChecked(fd, url.string());
    });
}

}  // namespace

// ---- placement ----

NativeLogs::FileLog::Placement NativeLogs::FileLog::Placement::current() {
    Placement placement;
    placement.bundlePath = ApplicationSupport::mainBundlePath();
    placement.bundleIdentifier = ApplicationSupport::mainBundleIdentifier();
    placement.applicationSupportDirectory = ApplicationSupport::directory();
    return placement;
}

// An app extension is recognized by the .appex extension of its bundle path.
bool NativeLogs::FileLog::Placement::isExtension() const { return bundlePath && bundlePath->extension() == ".appex"; }

bool NativeLogs::FileLog::Placement::keepsFile() const { return bundlePath && !isExtension(); }

// ---- writer ----

struct NativeLogs::FileLog::State {
    explicit State(Placement placement) : placement(std::move(placement)) {}
    SerialQueue queue{"native-logs-file"};
    const Placement placement;

    std::filesystem::path fileURL() const {
        // Extensions get no log file, so fileURL throws for them.
        if (placement.isExtension()) throw NativeAIError(identifierMessage);
        const auto& identifier = placement.bundleIdentifier;
        // The identifier becomes a single folder name. Empty text, a slash, "." and ".." are
        // refused, so the path stays one level below the support folder.
        if (!identifier || identifier->empty() || identifier->find('/') != std::string::npos || *identifier == "." ||
            *identifier == "..")
            throw NativeAIError(identifierMessage);
        if (!placement.applicationSupportDirectory)
            throw NativeErrorException(NativeError("NSCocoaErrorDomain", 4, "The application support folder could not be found."));
        return *placement.applicationSupportDirectory / *identifier / fileName;
    }

    void append(const std::vector<std::string>& batch) const {
        auto url = fileURL();
        auto folder = url.parent_path();
        ensureFolder(folder);
        // The lock file is created if missing and held exclusively until append returns.
        FolderLock lock(folder, true, true);
        // Read under the lock, so rows another process wrote a moment ago are kept.
        Loaded loaded = loadRows(url, Oversized::keepTail);
        const auto& existing = loaded.rows.rows;
        std::int64_t newBytes = bytesOf(batch);
        std::int64_t existingBytes = bytesOf(existing);
        std::string text;
        text.reserve(static_cast<std::size_t>(newBytes));
        for (auto& row : batch) (text += row) += '\n';

        // Rewrites in four cases: the file had damage or a partial last line, only a tail was
        // read, no rows exist (appendToEnd cannot create the file), or adding the batch would pass
        // the limit. Otherwise the batch is appended as it is.
        bool rewrite = loaded.rows.repaired || loaded.oversized || existingBytes < 1 || existingBytes + newBytes > limit;
        if (!rewrite) {
            appendToEnd(url, text);
            return;
        }
        std::size_t first = 0;  // index of the oldest kept row
        std::int64_t kept = existingBytes;
        // When the rewrite is only for repair or creation, every row is kept. Otherwise the oldest
        // rows are dropped until the kept rows plus the batch take at most half the limit, leaving
        // room for later appends without a rewrite. Example: were the limit 1000, with 700
        // existing and 400 new bytes, rows go until at most 100 existing bytes remain.
        while (first < existing.size()) {
            if (!loaded.oversized && existingBytes + newBytes <= limit) break;
            if (kept + newBytes <= limit / 2) break;
            kept -= static_cast<std::int64_t>(existing[first].size()) + 1;
            ++first;
        }
        std::string content;
        content.reserve(static_cast<std::size_t>(kept + newBytes));
        for (std::size_t i = first; i < existing.size(); ++i) (content += existing[i]) += '\n';
        content += text;
        // Only a batch larger than the limit by itself reaches this throw, because trimming
        // otherwise ends at or below the limit.
        if (static_cast<std::int64_t>(content.size()) > limit) throw NativeAIError(batchMessage);
        replaceAtomically(url, content);
    }

    NativeAIValue read() const {
        auto url = fileURL();
        std::optional<FolderLock> lock;
        std::error_code error;
        // A shared lock is taken only when the folder exists and, with create false, only when the
        // lock file exists, so reading never creates files.
        if (std::filesystem::is_directory(url.parent_path(), error)) lock.emplace(url.parent_path(), false, false);
        // Reading refuses a file past the limit instead of trimming it.
        Loaded loaded = loadRows(url, Oversized::refuse);
        NativeAIValue::Array entries;
        for (auto& row : loaded.rows.rows) entries.push_back(NativeAIValue::parse(row));
        // bytes counts each row plus its newline, including rows that replaced damaged lines.
        return NativeAIValue::object({
            {"maximumBytes", NativeAIValue::integer(limit)},
            {"bytes", NativeAIValue::integer(bytesOf(loaded.rows.rows))},
            {"entries", NativeAIValue::array(std::move(entries))},
        });
    }
};

NativeLogs::FileLog::FileLog(Placement placement) : state_(std::make_shared<State>(std::move(placement))) {}
NativeLogs::FileLog::~FileLog() = default;

const NativeLogs::FileLog::Placement& NativeLogs::FileLog::placement() const { return state_->placement; }

std::filesystem::path NativeLogs::FileLog::fileURL() const { return state_->fileURL(); }

NativeLogs::FileLog::Rows NativeLogs::FileLog::rows(const std::filesystem::path& url) const {
    // Reads on the caller's thread, with neither the queue nor the lock.
    return loadRows(url, Oversized::refuse).rows;
}

void NativeLogs::FileLog::append(std::vector<std::string> batch) {
    auto state = state_;
    // Runs on the file's serial queue after earlier appends, with the caller waiting.
    state->queue.sync([&] { state->append(batch); });
}

void NativeLogs::FileLog::appendAsync(std::vector<std::string> batch,
                                      std::function<void(std::exception_ptr)> completion) {
    auto state = state_;
    state->queue.async([state, batch = std::move(batch), completion = std::move(completion)] {
        // Failures are captured rather than thrown, so the completion always runs and receives
        // them. It runs on the file queue and gets a null pointer on success.
        std::exception_ptr failure;
        try {
            state->append(batch);
        } catch (...) {
            failure = std::current_exception();
        }
        if (completion) completion(failure);
    });
}

NativeAIValue NativeLogs::FileLog::read() {
    auto state = state_;
    // Queued behind this FileLog's earlier appends, so their rows are in the file when it is read.
    return state->queue.sync([&] { return state->read(); });
}

}  // namespace TessivaneSensors
