#pragma once

// Answers "diskview\n": how much disk space each file and folder inside a folder of the user's
// home takes. Measuring can take far longer than one request may wait, so the work runs as a
// job on the serial queue "storage-directory-read" and the client polls: every request starts,
// polls or cancels the one current job and is answered at once with the job's latest snapshot.
//
// A job opens its folder component by component from the home folder without following
// symbolic links and only on a local file system, lists it (optionally every regular file of
// the tree below), and measures each folder with "/usr/bin/du" run in that folder. Every step is
// bounded in time and stops as soon as the job is cancelled: by a cancel request, by a newer
// start, by `stop()`, or when no poll has come for 10 seconds.
//
// Threads: the request thread calls `reply` and `stop`; the worker runs jobs. One lock guards
// the current job and every job's mutable state; it is never held while folders are read or
// `du` runs. The worker holds the manager's state with the manager, so the manager may go
// (`stop()` and the destructor wait for nothing) while the worker is still inside a slow system
// call: it then ends its job at its next test, kills and reaps its `du`, and lets the state go.
// A `du` is also killed when the worker that started it ends, so none outlives the process even
// when the process ends before the worker got that far, or a signal ends it without `stop()`.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/wire/StorageDirectoryRequest.h"

namespace TessivaneSensors {

class StorageDirectoryJobs {
public:
    /// Everything a job depends on from outside. The defaults are the real machine and the
    /// product's durations; tests pass a fixture home, a fake `du`, a manual clock and short
    /// durations.
    struct Settings {
        /// The user's home folder; `findHomePath()` when not given.
        std::optional<std::string> homePath = {};
        std::string duProgram = "/usr/bin/du";
        /// Seconds of system uptime.
        std::function<double()> uptime = {};
        /// A job that has not been polled for longer than this is dropped.
        double pollExpiry = 10;
        double jobSeconds = 120;
        double listingSeconds = 2;
        double discoverySeconds = 8;
        double duSeconds = 20;
        double listingPublishInterval = 0.1;
        double sizingPublishInterval = 0.2;
        std::size_t discoveryTotal = 20000;
        /// Most entries of one snapshot and most bytes of one encoded reply.
        std::size_t maximumEntries = 4096;
        std::size_t maximumPacket = 1048576;
        std::chrono::milliseconds duTurn{20};
        // The worker may outlive the manager: whatever `uptime` captures must be owned by it (or
        // outlive the worker).
    };

    /// Where a test holds the worker, as a slow system call would; the program sets none. The
    /// worker may outlive the manager: whatever a hook captures must be owned by it.
    struct TestHooks {
        /// Called by the worker before each turn of its wait for a `du`.
        std::function<void()> beforeDuTurn = {};
    };

    /// The real machine: the effective user's home, "/usr/bin/du", the system uptime.
    StorageDirectoryJobs();
    /// The same, with the worker calling a copy of `hooks` when given.
    explicit StorageDirectoryJobs(Settings settings, const TestHooks* hooks = nullptr);
    /// Stops like `stop()`, and like it returns at once.
    ~StorageDirectoryJobs();
    StorageDirectoryJobs(const StorageDirectoryJobs&) = delete;
    StorageDirectoryJobs& operator=(const StorageDirectoryJobs&) = delete;

    /// The answer to one decoded "diskview\n" request: the current job's latest encoded
    /// snapshot, or absent. The caller sends it only when present, not empty and at most
    /// `SensorTransport::maximumStoragePacket` bytes; otherwise the request gets no reply.
    std::optional<std::string> reply(const StorageDirectoryRequest& request);

    /// Cancels the current job and sends SIGTERM to its `du`, and returns at once. The worker
    /// notices at its next test (within one `duTurn` while it waits for a `du`), kills (SIGKILL)
    /// and reaps that `du`, and ends; it keeps what it uses alive until then.
    void stop();

    const std::string& homePath() const;

    /// The effective user's home folder from the user database; empty text when it cannot be
    /// found.
    static std::string findHomePath();

    /// Whether a file system of this `statfs` type counts as local: network file systems and
    /// user-space (FUSE) mounts do not, as listing them can hang or reach other machines.
    static bool isLocalFileSystem(long type);

    /// The size in bytes from `du -k -s .` output: a decimal number of kibibytes before the
    /// first tab, the whole ending in "\t.\n", valid UTF-8; absent for anything else or when the
    /// size in bytes overflows 64 bits.
    static std::optional<std::uint64_t> parseDuOutput(std::string_view output);

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace TessivaneSensors
