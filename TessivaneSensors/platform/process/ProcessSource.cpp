/*
 * Lists the pids under a proc root and opens each /proc/<pid> directory as a ProcessHandle. Every
 * later read of a handle goes through openat, fstatat or readlinkat against that directory's
 * descriptor, so each read reaches that process's own files. Ownership is judged from the owner
 * uid of the directory. The boot time, fixed at construction, turns start ticks into a start time.
 * `stat` and `status` keep their file open in `kept_`, and the destructor closes the run of
 * descriptors with one close_range when they are consecutive.
 */
#include "TessivaneSensors/platform/process/ProcessSource.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "TessivaneSensors/platform/SmallFile.h"

namespace TessivaneSensors {
namespace {

// Only names made wholly of digits with a nonzero first digit pass: "1234" gives 1234, while
// "self", "0", "012" and "12a" are refused, and a number too large for pid_t fails in from_chars.
std::optional<pid_t> pidFromName(const char* name) {
    std::string_view text(name);
    if (text.empty() || text.front() < '1' || text.front() > '9') return std::nullopt;
    pid_t pid = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

/// Most bytes of a process's "stat", "status" or "io".
constexpr std::size_t processFileLimit = 64 * 1024;

/// The status line in `text`, when there is one, well formed and of the process `pid`.
std::optional<ProcessStat> statOf(std::optional<std::string_view> text, pid_t pid) {
    // A parsed line whose pid differs from the one asked for is treated as unreadable.
    if (!text) return std::nullopt;
    auto stat = ProcessStat::parse(*text);
    if (!stat || stat->pid != pid) return std::nullopt;
    return stat;
}

std::optional<ProcessStatus> statusOf(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    return ProcessStatus::parse(*text);
}

}  // namespace

ProcessHandle::~ProcessHandle() {
    // The folder and the files opened after it hold consecutive descriptors unless another
    // thread took one in between: then (or on a kernel without close_range) each is closed
    // alone, as its owner goes.
    const int first = directory_.get();
    // The walk stops at the first empty slot, since `readKept` fills the slots in order. For
    // example, a directory 7 with kept files 8 and 9 gives close_range(7, 9).
    int last = first;
    for (const UniqueFd& file : kept_) {
        if (!file) break;
        // A gap, such as kept files 8 and 11, leaves each UniqueFd to close its own descriptor.
        if (file.get() != last + 1) return;
        last = file.get();
    }
    // With no directory, or no kept file, a single close gains nothing.
    if (first < 0 || last == first) return;
    if (::close_range(static_cast<unsigned>(first), static_cast<unsigned>(last), 0) != 0) return;
    // Released after close_range so that the owners do not close these numbers again, which
    // another thread may have reused by then.
    directory_.release();
    for (UniqueFd& file : kept_) file.release();
}

std::optional<std::string_view> ProcessHandle::readKept(const char* name, std::string& buffer) {
    UniqueFd file(::openat(directory_.get(), name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!file) return std::nullopt;
    auto text = SmallFile::readOpen(file.get(), processFileLimit, SmallFile::Reads::oneRecord, buffer);
    // The file takes the first empty slot. With both slots taken, it closes at return.
    for (UniqueFd& slot : kept_) {
        if (!slot) {
            slot = std::move(file);
            break;
        }
    }
    return text;  // a file there is no room to keep closes now
}

std::optional<ProcessStat> ProcessHandle::stat(std::string& buffer) { return statOf(readKept("stat", buffer), pid_); }

std::optional<ProcessStatus> ProcessHandle::status(std::string& buffer) { return statusOf(readKept("status", buffer)); }

// One local buffer serves both reads, and each file is opened and closed. Status is not read when
// the status line fails.
std::optional<std::pair<ProcessStat, ProcessStatus>> ProcessHandle::statAndStatus() const {
    std::string buffer;
    constexpr SmallFile::Reads oneRecord = SmallFile::Reads::oneRecord;
    auto stat = statOf(SmallFile::readAt(directory_.get(), "stat", processFileLimit, oneRecord, buffer), pid_);
    if (!stat) return std::nullopt;
    auto status = statusOf(SmallFile::readAt(directory_.get(), "status", processFileLimit, oneRecord, buffer));
    if (!status) return std::nullopt;
    return std::pair{std::move(*stat), std::move(*status)};
}

std::optional<ProcessRecord> ProcessHandle::record() const {
    auto read = statAndStatus();
    if (!read) return std::nullopt;
    // Only the effective uid is kept from the status.
    return ProcessRecord{std::move(read->first), read->second.effectiveUid};
}

std::optional<ProcessUsage> ProcessHandle::usage(bool withIO) const {
    const auto read = statAndStatus();
    if (!read) return std::nullopt;
    const auto& [stat, status] = *read;
    ProcessUsage usage;
    usage.startTicks = stat.startTicks;
    usage.exited = stat.exited();
    usage.physicalFootprint = status.physicalFootprint();
    usage.executable = executableIdentity();
    // An unreadable or malformed "io" leaves `io` empty; the sample is still returned.
    if (withIO) {
        if (auto text = SmallFile::readAt(directory_.get(), "io", processFileLimit, SmallFile::Reads::oneRecord))
            usage.io = ProcessIO::parse(*text);
    }
    return usage;
}

std::optional<std::uint64_t> ProcessHandle::residentPages() const {
    auto text = SmallFile::readAt(directory_.get(), "statm", 256, SmallFile::Reads::oneRecord);
    if (!text) return std::nullopt;
    return ProcessStat::parseStatmResidentPages(*text);
}

std::optional<std::string> ProcessHandle::executablePath() const {
    char buffer[4096];
    // readlinkat writes no terminator, so `n` is the length.
    ssize_t n = ::readlinkat(directory_.get(), "exe", buffer, sizeof buffer);
    // A result that fills the buffer may be cut; the caller gets nothing rather than a wrong path.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(n));
}

std::optional<ExecutableIdentity> ProcessHandle::executableIdentity() const {
    struct stat info {};
    // Following "exe" reaches the very file the process runs, even when it has been deleted or
    // replaced on disk since.
    if (::fstatat(directory_.get(), "exe", &info, 0) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // The identity is made from device, inode, size and modification time.
    return ExecutableIdentity::of(static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                                  static_cast<std::uint64_t>(info.st_size), info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

ProcessSource::ProcessSource(std::string procRoot) : root_(std::move(procRoot)) {
    // The real root shares the run's boot time. Another root reads "<root>/stat" up to 1 MiB, and
    // when that fails `bootTime_` stays empty, so `startTime` is then always absent.
    if (root_ == "/proc") {
        bootTime_ = ProcessStat::bootTime();
    } else if (auto text = SmallFile::read(root_ + "/stat", 1 << 20)) {
        bootTime_ = ProcessStat::parseBootTime(*text);
    }
}

std::optional<ProcessStartTime> ProcessSource::startTime(const ProcessStat& stat) const {
    if (!bootTime_) return std::nullopt;
    return ProcessStat::startTime(stat.startTicks, *bootTime_, ProcessStat::ticksPerSecond());
}

std::optional<std::vector<pid_t>> ProcessSource::allPids() const {
    DIR* directory = ::opendir(root_.c_str());
    if (!directory) return std::nullopt;
    std::vector<pid_t> pids;
    bool failed = false;
    for (;;) {
        // readdir returns null both at the end and on error; errno, reset here, tells the two
        // apart.
        errno = 0;
        dirent* entry = ::readdir(directory);
        if (!entry) {
            failed = errno != 0;
            break;
        }
        if (auto pid = pidFromName(entry->d_name)) pids.push_back(*pid);
    }
    ::closedir(directory);
    if (failed) return std::nullopt;
    // The ascending order is what lets `pidsOfUser`'s limit keep the lowest pids; unique drops a
    // name seen twice.
    std::sort(pids.begin(), pids.end());
    pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
    return pids;
}

std::optional<ProcessSource::Listing> ProcessSource::pidsOfUser(uid_t uid, std::size_t limit) const {
    auto all = allPids();
    if (!all) return std::nullopt;
    UniqueFd root = openRoot();
    if (!root) return std::nullopt;
    Listing listing;
    for (pid_t pid : *all) {
        if (listing.pids.size() >= limit) break;
        if (ofUser(root.get(), pid, uid)) listing.pids.push_back(pid);
    }
    // `full` is set whenever the limit is reached, even when no later pid would match; a limit of
    // 0 gives an empty list marked full.
    listing.full = listing.pids.size() >= limit;
    return listing;
}

UniqueFd ProcessSource::openRoot() const {
    return UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool ProcessSource::ofUser(int root, pid_t pid, uid_t uid) const {
    if (pid <= 0) return false;
    char name[16];
    // The last byte is left for the terminator.
    auto [end, error] = std::to_chars(name, name + sizeof name - 1, pid);
    if (error != std::errc()) return false;
    *end = '\0';
    struct stat owner {};
    // The entry must be a real directory (a link such as "self" is not followed) whose owner is
    // `uid`.
    return ::fstatat(root, name, &owner, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(owner.st_mode) && owner.st_uid == uid;
}

std::optional<ProcessHandle> ProcessSource::openOfUser(int root, pid_t pid, uid_t uid) const {
    if (!ofUser(root, pid, uid)) return std::nullopt;
    char name[16];
    *std::to_chars(name, name + sizeof name - 1, pid).ptr = '\0';
    UniqueFd directory(::openat(root, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!directory) return std::nullopt;
    return ProcessHandle(pid, std::move(directory));
}

std::optional<ProcessHandle> ProcessSource::open(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    std::string path = root_ + "/" + std::to_string(pid);
    // No owner test here: any process directory under the root opens.
    UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!directory) return std::nullopt;
    return ProcessHandle(pid, std::move(directory));
}

}  // namespace TessivaneSensors
