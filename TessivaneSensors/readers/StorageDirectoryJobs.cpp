#include "TessivaneSensors/readers/StorageDirectoryJobs.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/HomeFolder.h"
#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "TessivaneSensors/wire/SensorTransportSocket.h"
#include "TessivaneSensors/wire/StorageDirectorySnapshot.h"

namespace TessivaneSensors {
namespace {

using Phase = StorageDirectorySnapshot::Phase;

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::size_t duReadChunk = 256;
constexpr std::size_t duOutputCap = 1024;

std::optional<std::string> encodeSnapshot(const StorageDirectorySnapshot& snapshot) {
    try {
        return snapshot.encode();
    } catch (const JsonEncodeError&) {
        return std::nullopt;
    }
}

// Sorts by `tieBreak` first, then by relative path in text order: canonically equivalent texts
// compare equal, others by their Unicode scalars (which is the order of their UTF-8 bytes).
template <typename Entry, typename Less>
void sortByPath(std::vector<Entry>& entries, Less tieBreak) {
    std::vector<std::pair<std::string, Entry>> keyed;
    keyed.reserve(entries.size());
    for (auto& entry : entries) keyed.emplace_back(Unicode::canonicalComposition(entry.relativePath), std::move(entry));
    std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        if (auto order = tieBreak(a.second, b.second); order != 0) return order < 0;
        return a.first < b.first;
    });
    entries.clear();
    for (auto& [key, entry] : keyed) entries.push_back(std::move(entry));
}

}  // namespace

struct StorageDirectoryJobs::Impl : std::enable_shared_from_this<Impl> {
    struct Job {
        StorageDirectoryRequest request;  // written once, read without the lock
        // Guarded by Impl::lock:
        StorageDirectorySnapshot snapshot;
        std::string reply;
        bool cancelled = false;
        double lastPoll = 0;
        ChildProcess* child = nullptr;  // the `du` this job waits for, owned by the worker
    };
    using JobPtr = std::shared_ptr<Job>;

    struct Listing {
        std::vector<StorageDirectoryEntry> entries;
        bool incomplete = false;
    };

    // What a recursive walk has found before the folder being read: shown ahead of that
    // folder's files in progress snapshots. Referenced, not copied, as it grows to thousands.
    struct Earlier {
        const std::vector<StorageDirectoryEntry>& folders;
        const std::vector<StorageDirectoryEntry>& files;
    };

    Impl(Settings s, TestHooks h) : settings(std::move(s)), hooks(std::move(h)) {
        if (!settings.uptime) settings.uptime = SensorTransport::systemUptime;
        home = settings.homePath ? *settings.homePath : findHomePath();
    }

    double now() const { return settings.uptime(); }

    // ----- Manager -----

    std::optional<std::string> reply(const StorageDirectoryRequest& request) {
        if (!request.isValid() || home.empty() || home.front() != '/' || home.find('\0') != std::string::npos) {
            return std::nullopt;
        }
        std::unique_lock guard(lock);
        if (request.action == StorageDirectoryRequest::Action::start) {
            if (current && current->request.jobID == request.jobID) {
                if (current->request.relativePath == request.relativePath &&
                    current->request.recursive == request.recursive) {
                    return current->reply;
                }
                return std::nullopt;
            }
            if (current) cancelLocked(*current);
            auto job = std::make_shared<Job>();
            job->request = request;
            job->lastPoll = now();
            job->snapshot.version = 1;
            job->snapshot.jobID = request.jobID;
            job->snapshot.homePath = home;
            job->snapshot.relativePath = request.relativePath;
            job->snapshot.phase = Phase::listing;
            job->reply = encodeSnapshot(job->snapshot).value_or(std::string());
            current = job;
            std::string answer = job->reply;
            const bool dispatch = !workerRunning;
            workerRunning = true;
            guard.unlock();
            if (dispatch) dispatchWorker();
            return answer;
        }

        if (!current || current->request.jobID != request.jobID ||
            current->request.relativePath != request.relativePath || current->request.recursive != request.recursive) {
            return std::nullopt;
        }
        current->lastPoll = now();
        if (request.action == StorageDirectoryRequest::Action::cancel) {
            cancelLocked(*current);
            current->snapshot.phase = Phase::cancelled;
            if (auto encoded = encodeSnapshot(current->snapshot)) current->reply = std::move(*encoded);
        }
        return current->reply;
    }

    // Under the lock. The pidfd behind `child` makes the signal safe even if the worker reaps
    // it at this moment; the worker also clears `child` under this lock when it reaps.
    void cancelLocked(Job& job) {
        job.cancelled = true;
        if (job.child) job.child->sendSignal(SIGTERM);
    }

    // Waits for nothing: the worker may be inside a slow system call (a folder on a slow disk, a
    // `du` that SIGKILL ends only once the kernel lets go of it). It sees the flag at its next
    // test and kills and reaps its `du` itself; it owns this state with the manager, so the
    // manager may be gone by then.
    void stop() {
        std::lock_guard guard(lock);
        if (current) cancelLocked(*current);
    }

    void dispatchWorker() {
        // The worker keeps the manager's state alive until its loop ends.
        auto self = shared_from_this();
        queue.async([self] { self->runPending(); });
    }

    void runPending() {
        for (;;) {
            JobPtr job;
            {
                std::lock_guard guard(lock);
                if (!current) {
                    workerRunning = false;
                    return;
                }
                job = current;
            }
            run(job);
            {
                std::lock_guard guard(lock);
                if (current == job) {
                    workerRunning = false;
                    return;
                }
            }
        }
    }

    bool cancelled(Job& job) {
        std::lock_guard guard(lock);
        if (current.get() != &job || now() - job.lastPoll > settings.pollExpiry) job.cancelled = true;
        return job.cancelled;
    }

    void publish(const StorageDirectorySnapshot& snapshot, Job& job) {
        StorageDirectorySnapshot copy = snapshot;
        auto encoded = encodeSnapshot(copy);
        if (encoded && encoded->size() > settings.maximumPacket && !copy.entries.empty()) {
            trim(copy);
            encoded = encodeSnapshot(copy);
        }
        // Whatever the arithmetic above, the reply stored is measured as sent.
        while (encoded && encoded->size() > settings.maximumPacket && !copy.entries.empty()) {
            copy.entries.resize(copy.entries.size() - std::min<std::size_t>(128, copy.entries.size()));
            copy.incomplete = true;
            encoded = encodeSnapshot(copy);
        }
        if (!encoded || encoded->empty() || encoded->size() > settings.maximumPacket) return;
        std::lock_guard guard(lock);
        if (current.get() == &job && !job.cancelled) {
            job.snapshot = std::move(copy);
            job.reply = std::move(*encoded);
        }
    }

    // Drops entries from the end, 128 at a time, until the encoding fits the packet limit, and
    // marks the snapshot incomplete. The encoded length is worked out from each entry's own
    // encoding (an array adds one comma between entries), so a 4096-entry snapshot is not
    // encoded again for every step.
    void trim(StorageDirectorySnapshot& snapshot) const {
        snapshot.incomplete = true;
        std::vector<StorageDirectoryEntry> entries = std::move(snapshot.entries);
        snapshot.entries.clear();
        auto base = encodeSnapshot(snapshot);
        std::vector<std::size_t> prefix(entries.size() + 1, 0);
        bool measured = static_cast<bool>(base);
        for (std::size_t i = 0; measured && i < entries.size(); ++i) {
            try {
                prefix[i + 1] = prefix[i] + Json::encode(entries[i].toJson()).size();
            } catch (const JsonEncodeError&) {
                measured = false;
            }
        }
        std::size_t count = entries.size();
        do {
            count -= std::min<std::size_t>(128, count);
        } while (measured && count > 0 && base->size() + prefix[count] + (count - 1) > settings.maximumPacket);
        entries.resize(count);
        snapshot.entries = std::move(entries);
    }

    // ----- One job -----

    StorageDirectorySnapshot baseSnapshot(const Job& job) const {
        StorageDirectorySnapshot snapshot;
        snapshot.version = 1;
        snapshot.jobID = job.request.jobID;
        snapshot.homePath = home;
        snapshot.relativePath = job.request.relativePath;
        return snapshot;
    }

    UniqueFd openDirectory(const std::string& relativePath) const {
        if (!StorageDirectoryRequest::validPath(relativePath, true)) return UniqueFd();
        UniqueFd folder(::open(home.c_str(), directoryFlags));
        if (!folder) return UniqueFd();
        std::size_t position = 0;
        while (position < relativePath.size()) {
            std::size_t slash = relativePath.find('/', position);
            if (slash == std::string::npos) slash = relativePath.size();
            const std::string component = relativePath.substr(position, slash - position);
            position = slash + 1;
            folder = UniqueFd(::openat(folder.get(), component.c_str(), directoryFlags));
            if (!folder) return UniqueFd();
        }
        struct statfs info {};
        if (::fstatfs(folder.get(), &info) != 0 || !isLocalFileSystem(static_cast<long>(info.f_type))) {
            return UniqueFd();
        }
        return folder;
    }

    Listing readDirectory(int folder, const std::string& path, Job& job, double deadline, std::size_t limit,
                          const Earlier* discoveries) {
        Listing listing;
        UniqueFd duplicate(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
        if (!duplicate) return Listing{{}, true};
        DIR* stream = ::fdopendir(duplicate.get());
        if (!stream) return Listing{{}, true};
        duplicate.release();
        struct StreamCloser {
            DIR* stream;
            ~StreamCloser() { ::closedir(stream); }
        } closer{stream};
        // fdopendir shares the position with `folder`; start at the beginning whatever read it
        // before.
        ::rewinddir(stream);

        const bool publishes = path == job.request.relativePath || discoveries != nullptr;
        double lastPublication = now();
        for (;;) {
            if (cancelled(job) || now() >= deadline) {
                listing.incomplete = true;
                return listing;
            }
            errno = 0;
            dirent* entry = ::readdir(stream);
            if (!entry) {
                if (errno != 0) listing.incomplete = true;
                return listing;
            }
            const std::string_view name(entry->d_name);
            if (!Unicode::isValidUtf8(name)) {
                listing.incomplete = true;
                continue;
            }
            if (name == "." || name == "..") continue;
            if (listing.entries.size() >= limit) {
                listing.incomplete = true;
                return listing;
            }
            std::string relative = path.empty() ? std::string(name) : path + "/" + std::string(name);
            if (!StorageDirectoryRequest::validPath(relative, false)) {
                listing.incomplete = true;
                continue;
            }
            struct stat info {};
            if (::fstatat(folder, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
                listing.incomplete = true;
                continue;
            }
            const bool isFolder = S_ISDIR(info.st_mode);
            if ((!isFolder && !S_ISREG(info.st_mode)) || info.st_size < 0) {
                listing.incomplete = true;
                continue;
            }
            StorageDirectoryEntry item;
            item.name = std::string(name);
            item.relativePath = std::move(relative);
            item.directory = isFolder;
            if (!isFolder) item.bytes = static_cast<std::uint64_t>(info.st_size);
            listing.entries.push_back(std::move(item));

            if (publishes && (listing.entries.size() == 1 || now() - lastPublication >= settings.listingPublishInterval)) {
                auto progress = baseSnapshot(job);
                progress.phase = Phase::listing;
                progress.incomplete = true;
                if (discoveries) {
                    for (const auto* list : {&discoveries->folders, &discoveries->files}) {
                        for (const auto& earlier : *list) {
                            if (progress.entries.size() >= settings.maximumEntries) break;
                            progress.entries.push_back(earlier);
                        }
                    }
                    for (const auto& read : listing.entries) {
                        if (progress.entries.size() >= settings.maximumEntries) break;
                        if (!read.directory) progress.entries.push_back(read);
                    }
                } else {
                    progress.entries.assign(
                        listing.entries.begin(),
                        listing.entries.begin() +
                            static_cast<std::ptrdiff_t>(std::min(listing.entries.size(), settings.maximumEntries)));
                }
                publish(progress, job);
                lastPublication = now();
            }
        }
    }

    // ----- One folder's size with `du` -----

    ChildProcess::Options duOptions(int folder) const {
        ChildProcess::Options options;
        options.program = settings.duProgram;
        // "." in the folder's own working directory: no path is resolved again, and nothing
        // outside this program's control can be read as an option.
        options.arguments = {settings.duProgram, "-k", "-s", "-P", "-x", "."};
        options.environment = std::vector<std::string>{"LC_ALL=C"};
        options.workingDirectoryFd = folder;
        options.standardOutput = ChildProcess::Stream::capture;
        options.standardError = ChildProcess::Stream::discard;
        options.niceness = 10;
        // No `du` outlives this process, however it ends (a quit signal's default action
        // included). The kill follows the thread that spawns it: this worker, which waits for
        // its `du`, so the thread ends before the `du` only when the process does.
        options.endsWithParent = true;
        return options;
    }

    // A job's running `du`, from its spawn to its reap: while it lives the job names it, so that
    // a cancel, a newer start or `stop()` signals it. On every way out it is forgotten under the
    // lock (so no one signals it any more), killed unless reaped, and reaped outside the lock.
    class DuRun {
    public:
        DuRun(Impl& impl, Job& job, ChildProcess& child) : impl_(impl), job_(job), child_(child) {
            std::lock_guard guard(impl_.lock);
            job_.child = &child_;
            if (job_.cancelled) child_.sendSignal(SIGTERM);
        }
        ~DuRun() {
            bool reaped;
            {
                std::lock_guard guard(impl_.lock);
                if (job_.child == &child_) job_.child = nullptr;
                reaped = child_.reaped();
                if (!reaped) child_.sendSignal(SIGKILL);
            }
            if (!reaped) child_.wait();
        }
        DuRun(const DuRun&) = delete;
        DuRun& operator=(const DuRun&) = delete;

        // Reaps the child if it has ended, under the lock, and forgets it in the same critical
        // section, so no signal goes to a reaped pid; true once reaped.
        bool tryReap() {
            std::lock_guard guard(impl_.lock);
            if (!child_.tryWait()) return false;
            if (job_.child == &child_) job_.child = nullptr;
            return true;
        }

    private:
        Impl& impl_;
        Job& job_;
        ChildProcess& child_;
    };

    // What one read of `du`'s output gave: bytes (appended), an interrupted read, nothing for
    // now, the end of the pipe, a failed read, or more output than a one-line answer can be.
    enum class DuRead { bytes, interrupted, nothingYet, end, failed, tooLong };

    static DuRead readDu(int fd, std::string& output) {
        char buffer[duReadChunk];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (output.size() + static_cast<std::size_t>(n) > duOutputCap) return DuRead::tooLong;
            output.append(buffer, static_cast<std::size_t>(n));
            return DuRead::bytes;
        }
        if (n == 0) return DuRead::end;
        if (errno == EINTR) return DuRead::interrupted;
        return errno == EAGAIN ? DuRead::nothingYet : DuRead::failed;
    }

    // Collects `du`'s output, a turn at a time, until it has ended and been reaped; false when
    // the job is cancelled, the deadline passes, a wait or read fails or the output is too long.
    bool waitForDu(ChildProcess& child, DuRun& running, Job& job, double deadline, std::string& output) {
        bool endOfFile = false;
        for (;;) {
            if (hooks.beforeDuTurn) hooks.beforeDuTurn();
            if (cancelled(job) || now() >= deadline) return false;
            // Wait on the pipe while it is open, then on the child's exit.
            pollfd entry{endOfFile ? child.pidFd() : child.outputFd(), POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(settings.duTurn.count()));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (ready > 0 && !endOfFile) {
                const DuRead read = readDu(child.outputFd(), output);
                if (read == DuRead::failed || read == DuRead::tooLong) return false;
                endOfFile = read == DuRead::end;
            }
            if (running.tryReap()) return true;
        }
    }

    // Appends what is left in the pipe of a reaped `du` (its read end never blocks); false when
    // that makes the output too long. A failed read ends the output as the end of the pipe does.
    static bool readRest(int fd, std::string& output) {
        for (;;) {
            switch (readDu(fd, output)) {
            case DuRead::bytes:
            case DuRead::interrupted:
                continue;
            case DuRead::tooLong:
                return false;
            case DuRead::nothingYet:
            case DuRead::end:
            case DuRead::failed:
                return true;
            }
        }
    }

    // The allocated size of the open folder `folder` by `du`, within `deadline`; nothing when the
    // job is cancelled meanwhile, the deadline passes, or `du` cannot run, fails or answers
    // anything but one size.
    std::optional<std::uint64_t> allocatedBytes(int folder, Job& job, double deadline) {
        if (cancelled(job) || deadline <= now()) return std::nullopt;
        std::optional<ChildProcess> spawned;
        try {
            spawned.emplace(ChildProcess::spawn(duOptions(folder)));
        } catch (const std::system_error&) {
            return std::nullopt;
        }
        ChildProcess& child = *spawned;
        DuRun running(*this, job, child);
        std::string output;
        if (!waitForDu(child, running, job, deadline, output)) return std::nullopt;
        if (*child.status() != 0 || cancelled(job)) return std::nullopt;
        if (!readRest(child.outputFd(), output)) return std::nullopt;
        return parseDuOutput(output);
    }

    void run(const JobPtr& jobPtr) {
        Job& job = *jobPtr;
        if (cancelled(job)) return;

        UniqueFd folder = openDirectory(job.request.relativePath);
        if (!folder) {
            auto failed = baseSnapshot(job);
            failed.phase = Phase::failed;
            failed.incomplete = true;
            publish(failed, job);
            return;
        }
        const double start = now();
        const double jobDeadline = start + settings.jobSeconds;

        // Listing.
        Listing listing = readDirectory(folder.get(), job.request.relativePath, job, start + settings.listingSeconds,
                                        settings.maximumEntries, nullptr);
        sortByPath(listing.entries, [](const auto&, const auto&) { return 0; });
        auto snapshot = baseSnapshot(job);
        snapshot.entries = listing.entries;
        if (job.request.recursive) {
            snapshot.phase = Phase::listing;
            snapshot.incomplete = true;
        } else {
            snapshot.phase = Phase::sizing;
            snapshot.incomplete = listing.incomplete;
        }
        publish(snapshot, job);
        double lastPublication = now();

        if (job.request.recursive && !cancelled(job)) {
            if (!discover(job, listing, jobDeadline, lastPublication, snapshot)) return;
        }

        // Sizing.
        for (auto& entry : snapshot.entries) {
            if (!entry.directory) continue;
            if (cancelled(job)) return;
            if (now() >= jobDeadline) {
                snapshot.incomplete = true;
                for (auto& late : snapshot.entries) {
                    if (late.directory && !late.bytes) late.unavailable = true;
                }
                break;
            }
            std::optional<std::uint64_t> size;
            if (UniqueFd sub = openDirectory(entry.relativePath)) {
                size = allocatedBytes(sub.get(), job, std::min(jobDeadline, now() + settings.duSeconds));
            }
            entry.bytes = size;
            entry.unavailable = !size;
            if (!size) snapshot.incomplete = true;
            if (now() - lastPublication >= settings.sizingPublishInterval) {
                publish(snapshot, job);
                lastPublication = now();
            }
        }

        // Total.
        if (cancelled(job)) return;
        snapshot.totalBytes = allocatedBytes(folder.get(), job, std::min(jobDeadline, now() + settings.duSeconds));
        if (!snapshot.totalBytes) snapshot.incomplete = true;
        snapshot.phase = Phase::complete;
        publish(snapshot, job);
    }

    // The recursive walk; false when the job was cancelled and must publish nothing more.
    bool discover(Job& job, const Listing& listing, double jobDeadline, double& lastPublication,
                  StorageDirectorySnapshot& snapshot) {
        const double deadline = std::min(jobDeadline, now() + settings.discoverySeconds);
        std::vector<StorageDirectoryEntry> topFolders;
        std::vector<StorageDirectoryEntry> files;
        std::vector<std::string> pending;
        for (const auto& entry : listing.entries) {
            if (entry.directory) {
                topFolders.push_back(entry);
                pending.push_back(entry.relativePath);
            } else {
                files.push_back(entry);
            }
        }
        std::size_t seen = listing.entries.size();
        bool incomplete = listing.incomplete;
        auto room = [&] { return topFolders.size() >= settings.maximumEntries ? 0 : settings.maximumEntries - topFolders.size(); };
        auto entriesNow = [&](std::size_t fileCount) {
            std::vector<StorageDirectoryEntry> entries = topFolders;
            entries.insert(entries.end(), files.begin(),
                           files.begin() + static_cast<std::ptrdiff_t>(std::min(fileCount, files.size())));
            return entries;
        };

        while (!pending.empty()) {
            std::string path = std::move(pending.back());
            pending.pop_back();
            if (cancelled(job)) return false;
            if (seen >= settings.discoveryTotal || now() >= deadline) {
                incomplete = true;
                break;
            }
            UniqueFd sub = openDirectory(path);
            if (!sub) {
                incomplete = true;
                continue;
            }
            const Earlier earlier{topFolders, files};
            Listing found = readDirectory(sub.get(), path, job, deadline,
                                          std::min(settings.maximumEntries, settings.discoveryTotal - seen), &earlier);
            sub.reset();
            incomplete = incomplete || found.incomplete;
            seen += found.entries.size();
            for (auto& entry : found.entries) {
                if (entry.directory) {
                    pending.push_back(entry.relativePath);
                } else {
                    files.push_back(std::move(entry));
                }
            }
            if (now() - lastPublication >= settings.listingPublishInterval) {
                auto progress = baseSnapshot(job);
                progress.phase = Phase::listing;
                progress.incomplete = true;
                progress.entries = entriesNow(room());
                publish(progress, job);
                lastPublication = now();
            }
        }

        sortByPath(files, [](const StorageDirectoryEntry& a, const StorageDirectoryEntry& b) {
            const std::uint64_t x = a.bytes.value_or(0);
            const std::uint64_t y = b.bytes.value_or(0);
            return x == y ? 0 : (x > y ? -1 : 1);
        });
        if (files.size() > room()) incomplete = true;
        snapshot = baseSnapshot(job);
        snapshot.phase = Phase::sizing;
        snapshot.entries = entriesNow(room());
        snapshot.incomplete = incomplete;
        publish(snapshot, job);
        return true;
    }

    Settings settings;
    TestHooks hooks;
    std::string home;
    SerialQueue queue{"storage-directory-read"};
    std::mutex lock;
    JobPtr current;
    bool workerRunning = false;
};

StorageDirectoryJobs::StorageDirectoryJobs() : StorageDirectoryJobs(Settings{}) {}

StorageDirectoryJobs::StorageDirectoryJobs(Settings settings, const TestHooks* hooks)
    : impl_(std::make_shared<Impl>(std::move(settings), hooks ? *hooks : TestHooks{})) {}

StorageDirectoryJobs::~StorageDirectoryJobs() { stop(); }

std::optional<std::string> StorageDirectoryJobs::reply(const StorageDirectoryRequest& request) {
    return impl_->reply(request);
}

void StorageDirectoryJobs::stop() { impl_->stop(); }

const std::string& StorageDirectoryJobs::homePath() const { return impl_->home; }

std::string StorageDirectoryJobs::findHomePath() { return HomeFolder::accountHome(); }

bool StorageDirectoryJobs::isLocalFileSystem(long type) {
    switch (static_cast<unsigned long>(type) & 0xffffffffUL) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFE534D42:  // SMB2
    case 0xFF534D42:  // CIFS
    case 0x65735546:  // FUSE (sshfs, network and cloud drives)
    case 0x564C:      // NCP
    case 0x73757245:  // Coda
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x0BD00BD0:  // Lustre
    case 0x47504653:  // GPFS
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
        return false;
    default:
        return true;
    }
}

std::optional<std::uint64_t> StorageDirectoryJobs::parseDuOutput(std::string_view output) {
    if (!Unicode::isValidUtf8(output)) return std::nullopt;
    constexpr std::string_view ending = "\t.\n";
    if (output.size() < ending.size() || output.substr(output.size() - ending.size()) != ending) return std::nullopt;
    const std::string_view number = output.substr(0, output.find('\t'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t kibibytes = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), kibibytes);
    if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
    if (kibibytes > std::numeric_limits<std::uint64_t>::max() / 1024) return std::nullopt;
    return kibibytes * 1024;
}

}  // namespace TessivaneSensors
