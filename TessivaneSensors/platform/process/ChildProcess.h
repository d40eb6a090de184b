#pragma once

// A child process started from an argument vector (never through a shell), owned from the
// moment it is spawned: it is signalled only through a pidfd, and it is killed and reaped when
// its owner goes away, so it can neither outlive its owner unobserved nor become a zombie.
// An owner that wants the child to outlive it (a supervised server that ends by itself once its
// control pipe closes) lets it go with `release()` instead.
//
// Every pipe is close-on-exec on this side, and the child receives only descriptors 0, 1 and 2
// with default signal dispositions and an empty signal mask, so no other program this process
// starts can hold a pipe end of this child.

#include <sys/types.h>

#include <ctime>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "TessivaneSensors/platform/FileTimes.h"
#include "TessivaneSensors/platform/process/PidFd.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors {

class ChildProcess {
public:
    enum class Stream {
        discard,  ///< "/dev/null"
        capture,  ///< a pipe whose other end the owner keeps: for output its non-blocking read
                  ///< end, for input its write end (closing it gives the child end of file)
        inherit,  ///< this process's own descriptor
    };

    struct Options {
        /// Absolute path of the program; run as given, never searched for.
        std::string program{};
        /// When not negative, an open descriptor of the program file (O_PATH is enough; this
        /// process keeps it): the child runs the very file it names, whatever is at `program`
        /// by then (execveat with AT_EMPTY_PATH), so a file checked through the descriptor is
        /// the file that runs. `program` then only names it in errors. An ELF program, or a
        /// script with `programIsScript`.
        int programFd = -1;
        /// With `programFd`: the program is a "#!" script. The kernel runs one from a descriptor
        /// by handing its interpreter "/dev/fd/N" to read it from, so the child leaves that
        /// descriptor open across the exec (as fexecve does): the interpreter reads the very file
        /// the descriptor names, and it and what it runs hold that descriptor.
        bool programIsScript = false;
        /// With `programFd`: the program file as its owner found it when it checked the file.
        /// The child compares it with the file right before it runs it; a file changed since
        /// (written in place included, which moves the status-change time) fails the spawn with
        /// ESTALE, and nothing runs.
        std::optional<FileTimes> programUnchangedSince{};
        /// The whole argument vector, argv[0] included.
        std::vector<std::string> arguments{};
        /// The exact environment ("NAME=value" each); absent means this process's own.
        std::optional<std::vector<std::string>> environment{};
        /// Working directory as an open descriptor (used when not negative) or as a path (used
        /// when not empty); otherwise this process's own.
        int workingDirectoryFd = -1;
        std::string workingDirectory{};
        Stream standardInput = Stream::discard;
        Stream standardOutput = Stream::discard;
        Stream standardError = Stream::discard;
        /// Nice value set right after the spawn when not 0 (failure ignored).
        int niceness = 0;
        /// Start the child in a session of its own, detached from this process's terminal.
        bool newSession = false;
        /// Start the child in a process group of its own (ignored with `newSession`), so that
        /// signals meant for this process's group (a terminal's interrupt) do not reach it.
        bool newProcessGroup = false;
        /// The child is killed (SIGKILL) when the thread that spawns it ends, and so when this
        /// whole process ends, however it ends (a fatal signal included); a process that ended
        /// before the child could ask for this makes the child end before it runs anything.
        /// The kernel follows the spawning thread, not the process, so only an owner whose
        /// spawning thread outlives the child (it waits for it) should ask for this.
        bool endsWithParent = false;
        /// Called exactly once, on a thread of its own, when the child has ended (exited or
        /// killed), whoever reaps it; in place from the moment the child exists.
        std::function<void()> onExit{};
    };

    /// Spawns the program. Only descriptors 0, 1 and 2 reach the child. Throws
    /// `std::system_error` when the pipes, the spawn or the pidfd fail (a child that was
    /// started but cannot be pinned is killed and reaped before the throw). A program that
    /// cannot run fails with the error of the exec, named "execve" when it was run by path,
    /// "execveat" when run from `programFd`, and "posix_spawn" when posix_spawn started it; a
    /// step before the exec that fails is named by its own call ("fchdir", "dup2", ...).
    static ChildProcess spawn(const Options& options);

    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    /// Kills (SIGKILL) and reaps the child unless it was reaped or released already.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    /// Read ends of captured streams (non-blocking, close-on-exec), or -1.
    int outputFd() const { return output_.get(); }
    int errorFd() const { return error_.get(); }
    /// Write end of a piped standard input, or -1.
    int inputFd() const { return input_.get(); }

    /// Closes the write end of a piped standard input, once: the descriptor is forgotten even
    /// when `close` reports an error (the kernel has released it either way, so a retry could
    /// close a stranger's descriptor). The error of `close`, if any.
    std::error_code closeInput();
    /// The same for the read end of captured standard output.
    std::error_code closeOutput();

    /// Lets the child go without stopping it: closes the owner's pipe ends (a child that ends
    /// when its standard input closes then ends by itself) and reaps it in the background once
    /// it has ended. Afterwards the object holds no child.
    void release();

    /// True once the child has ended (exited and not yet reaped, or reaped). Never reaps.
    bool exited() const;
    /// Waits up to `timeout` for the child to end, without reaping it; true when it has.
    bool waitForExit(std::chrono::milliseconds timeout) const;
    /// The pidfd, for polling on the child's exit together with its pipes.
    int pidFd() const { return pidfd_ ? pidfd_->get() : -1; }

    /// Sends `signal` through the pidfd; false once the child has been reaped. Safe to call
    /// from another thread while the owner waits, provided the object itself stays alive.
    bool sendSignal(int signal) const;

    /// Reaps the child without blocking; the wait status once it has exited (kept afterwards).
    std::optional<int> tryWait();
    /// Reaps the child, blocking; its wait status.
    int wait();
    /// SIGTERM, up to `grace` for the child to exit, then SIGKILL; always reaps.
    int terminate(std::chrono::milliseconds grace);
    /// SIGKILL and reap.
    int kill();

    bool reaped() const { return status_.has_value(); }
    std::optional<int> status() const { return status_; }

    /// Outcome of `run`.
    struct Result {
        enum class Ending {
            exited,          ///< ran to its end; see `status`
            timedOut,        ///< still running at the deadline; killed
            cancelled,       ///< `cancelled` said so; killed
            outputTooLarge,  ///< wrote more than the output limit; killed
            failed,          ///< a wait or read failed; killed
        };
        Ending ending = Ending::failed;
        /// Wait status (meaningful for `exited`).
        int status = -1;
        std::string output;

        bool succeeded() const { return ending == Ending::exited && status == 0; }
    };

    struct RunLimits {
        std::chrono::steady_clock::time_point deadline;
        /// Most bytes of standard output kept; more ends the run.
        std::size_t outputLimit = 1 << 20;
        /// Longest wait of one turn; `cancelled` is asked between turns.
        std::chrono::milliseconds turn{20};
        /// On a timeout or cancellation, time between SIGTERM and SIGKILL (0: SIGKILL at once).
        std::chrono::milliseconds grace{0};
        std::function<bool()> cancelled;
    };

    /// Runs a spawned child to its end within `limits`, collecting its standard output when it
    /// is captured. Always returns with the child reaped.
    Result run(const RunLimits& limits);

private:
    ChildProcess() = default;
    /// Pins the just-started child by a pidfd (killing and reaping it when that fails), watches
    /// for its exit when asked and sets its nice value.
    void pin(const Options& options);
    void killAndReap();

    pid_t pid_ = 0;
    std::optional<PidFd> pidfd_;
    UniqueFd input_;
    UniqueFd output_;
    UniqueFd error_;
    std::optional<int> status_;
};

}  // namespace TessivaneSensors
