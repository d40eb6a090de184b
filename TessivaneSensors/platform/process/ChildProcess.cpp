#include "TessivaneSensors/platform/process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <optional>
#include <thread>

extern char** environ;

namespace TessivaneSensors {
namespace {

[[noreturn]] void fail(int error, const char* what) { throw std::system_error(error, std::generic_category(), what); }

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends close-on-exec, so only the child's dup2 copy crosses an exec. The owner's read end
// of an output pipe is made non-blocking; an input pipe stays blocking on the child's side.
Pipe makePipe(bool nonBlockingRead) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno, "pipe2");
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    if (nonBlockingRead) {
        int flags = ::fcntl(pipe.read.get(), F_GETFL);
        if (flags < 0 || ::fcntl(pipe.read.get(), F_SETFL, flags | O_NONBLOCK) != 0) fail(errno, "fcntl");
    }
    return pipe;
}

// Calls `onExit` once, on a thread of its own, when the process behind `pidfd` has ended. A
// pidfd turns readable when its process exits, whether or not it has been reaped, so polling a
// copy of it leaves the reaping to the owner.
void watchExit(int pidfd, std::function<void()> onExit) {
    const int copy = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) fail(errno, "fcntl");
    std::thread([fd = UniqueFd(copy), onExit = std::move(onExit)] {
        for (;;) {
            pollfd entry{fd.get(), POLLIN, 0};
            const int ready = ::poll(&entry, 1, -1);
            if (ready > 0) break;
            if (ready < 0 && errno != EINTR && errno != EAGAIN && errno != ENOMEM) return;
        }
        onExit();
    }).detach();
}

std::error_code closeOnce(UniqueFd& fd) {
    const int raw = fd.release();
    if (raw < 0) return {};
    // Linux releases the descriptor even when close reports an error: never close it again.
    if (::close(raw) != 0 && errno != EINTR) return {errno, std::generic_category()};
    return {};
}

// Owners of the spawn attribute objects, destroyed on every way out.
struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() {
        if (int error = posix_spawn_file_actions_init(&value)) fail(error, "posix_spawn_file_actions_init");
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
    void check(int error, const char* what) {
        if (error) fail(error, what);
    }
};

struct Attributes {
    posix_spawnattr_t value;
    Attributes() {
        if (int error = posix_spawnattr_init(&value)) fail(error, "posix_spawnattr_init");
    }
    ~Attributes() { posix_spawnattr_destroy(&value); }
};

void addStream(FileActions& actions, ChildProcess::Stream stream, int target, const Pipe* pipe) {
    switch (stream) {
    case ChildProcess::Stream::discard:
        actions.check(posix_spawn_file_actions_addopen(&actions.value, target, "/dev/null", O_WRONLY, 0),
                      "posix_spawn_file_actions_addopen");
        break;
    case ChildProcess::Stream::capture:
        // dup2 onto the target clears close-on-exec on the copy only.
        actions.check(posix_spawn_file_actions_adddup2(&actions.value, pipe->write.get(), target),
                      "posix_spawn_file_actions_adddup2");
        break;
    case ChildProcess::Stream::inherit:
        break;
    }
}

// Appends everything readable now to `out`; false when more than `limit` bytes were offered.
// Sets `endOfFile` when the writers are gone.
bool drain(int fd, std::string& out, std::size_t limit, bool& endOfFile, bool& failed) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (out.size() + static_cast<std::size_t>(n) > limit) return false;
            out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            endOfFile = true;
            return true;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) failed = true;
        return true;
    }
}

/// The pipes of the captured streams.
struct Pipes {
    std::optional<Pipe> input;
    std::optional<Pipe> output;
    std::optional<Pipe> error;

    explicit Pipes(const ChildProcess::Options& options) {
        if (options.standardInput == ChildProcess::Stream::capture) input = makePipe(false);
        if (options.standardOutput == ChildProcess::Stream::capture) output = makePipe(true);
        if (options.standardError == ChildProcess::Stream::capture) error = makePipe(true);
    }
    /// The child's ends, or -1.
    int childInput() const { return input ? input->read.get() : -1; }
    int childOutput() const { return output ? output->write.get() : -1; }
    int childError() const { return error ? error->write.get() : -1; }
};

/// The argument vector and the environment as the exec takes them.
struct ExecVectors {
    std::vector<char*> argv;
    std::vector<char*> envp;
    char* const* environment = environ;

    explicit ExecVectors(const ChildProcess::Options& options) {
        argv.reserve(options.arguments.size() + 1);
        for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (options.environment) {
            for (const auto& variable : *options.environment) envp.push_back(const_cast<char*>(variable.c_str()));
            envp.push_back(nullptr);
            environment = envp.data();
        }
    }
};

/// The steps of a forked child before its program runs, each named by the system call that
/// failed when it fails.
enum class ChildStep : int {
    parentDeathSignal,
    signalMask,
    session,
    processGroup,
    workingDirectoryFd,
    workingDirectory,
    nullDevice,
    standardStream,
    closeDescriptors,
    execve,
    scriptDescriptor,
    programStatus,
    execveat,
};
constexpr const char* childStepNames[] = {"prctl",       "sigprocmask", "setsid", "setpgid", "fchdir",
                                          "chdir",       "open",        "dup2",   "close_range", "execve",
                                          "fcntl",       "fstat",       "execveat"};
static_assert(std::size(childStepNames) == static_cast<std::size_t>(ChildStep::execveat) + 1);

/// What a child whose program did not run writes to its parent before it exits.
struct ChildFailure {
    int error;
    ChildStep step;
};

/// Ends a forked child whose program did not run, telling its parent which step failed.
[[noreturn]] void failInChild(int report, ChildStep step, int error) {
    const ChildFailure failure{error, step};
    (void)!::write(report, &failure, sizeof failure);
    ::_exit(127);
}

/// The child's side of `forkExec`, from the fork to the exec: system calls only (the parent may
/// have other threads). A failed step is written to `report` and ends the child; a successful
/// exec closes `report`.
[[noreturn]] void execInChild(const ChildProcess::Options& options, const ExecVectors& vectors, const Pipes& pipes,
                              pid_t parent, int report) {
    auto die = [report](ChildStep step, int error) { failInChild(report, step, error); };
    if (options.endsWithParent) {
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(ChildStep::parentDeathSignal, errno);
        // A parent that ended before the request sends no signal: the child has been handed to
        // another process by now, and must not run on in its place.
        if (::getppid() != parent) ::_exit(127);
    }
    sigset_t none;
    sigemptyset(&none);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &standard, nullptr);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) die(ChildStep::signalMask, errno);
    if (options.newSession) {
        if (::setsid() < 0) die(ChildStep::session, errno);
    } else if (options.newProcessGroup && ::setpgid(0, 0) != 0) {
        die(ChildStep::processGroup, errno);
    }
    if (options.workingDirectoryFd >= 0) {
        if (::fchdir(options.workingDirectoryFd) != 0) die(ChildStep::workingDirectoryFd, errno);
    } else if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) {
        die(ChildStep::workingDirectory, errno);
    }
    const int sources[3] = {pipes.childInput(), pipes.childOutput(), pipes.childError()};
    const ChildProcess::Stream streams[3] = {options.standardInput, options.standardOutput, options.standardError};
    for (int target = 0; target < 3; ++target) {
        if (streams[target] == ChildProcess::Stream::inherit) continue;
        int source = sources[target];
        if (streams[target] == ChildProcess::Stream::discard) {
            source = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
            if (source < 0) die(ChildStep::nullDevice, errno);
        }
        if (source == target ? ::fcntl(source, F_SETFD, 0) != 0 : ::dup2(source, target) < 0)
            die(ChildStep::standardStream, errno);
    }
    // Nothing but 0, 1 and 2 crosses the exec; the program's own descriptor goes too, since the
    // kernel runs an ELF file from a close-on-exec descriptor. A script's interpreter reads it
    // through "/dev/fd/N", which must outlive the exec.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) die(ChildStep::closeDescriptors, errno);
    if (options.programFd < 0) {
        ::execve(options.program.c_str(), vectors.argv.data(), vectors.environment);
        die(ChildStep::execve, errno);
    }
    if (options.programIsScript && ::fcntl(options.programFd, F_SETFD, 0) != 0) die(ChildStep::scriptDescriptor, errno);
    if (const auto& expected = options.programUnchangedSince) {
        // The last look before the kernel opens the file to run it.
        struct stat now {};
        if (::fstat(options.programFd, &now) != 0) die(ChildStep::programStatus, errno);
        if (FileTimes::of(now) != *expected) die(ChildStep::execveat, ESTALE);
    }
    ::syscall(SYS_execveat, options.programFd, "", vectors.argv.data(), vectors.environment, AT_EMPTY_PATH);
    failInChild(report, ChildStep::execveat, errno);
}

/// Forks and runs the program (the one open at `programFd`, else the one at `program`) in the
/// child, as posix_spawn would run a path with the same settings, for what posix_spawn cannot
/// do: run a descriptor, or set the parent-death signal. Returns the child's pid once the exec
/// has succeeded; throws with the child's error, named by the step that failed ("execve" for a
/// program run by path, "execveat" for one run from its descriptor), when it did not (the child
/// is then reaped).
pid_t forkExec(const ChildProcess::Options& options, const ExecVectors& vectors, const Pipes& pipes) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) fail(errno, "pipe2");
    UniqueFd reportRead(report[0]), reportWrite(report[1]);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) fail(errno, "fork");
    if (pid == 0) execInChild(options, vectors, pipes, parent, reportWrite.get());
    reportWrite.reset();
    ChildFailure failure{};
    ssize_t got;
    do {
        got = ::read(reportRead.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == 0) return pid;  // the report pipe closed at the exec
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    const auto step = static_cast<std::size_t>(failure.step);
    if (got != static_cast<ssize_t>(sizeof failure) || failure.error == 0 || step >= std::size(childStepNames))
        fail(ECHILD, options.programFd < 0 ? "execve" : "execveat");
    fail(failure.error, childStepNames[step]);
}

/// What posix_spawn does in the child: the working directory, the three streams, and no other
/// descriptor.
void addFileActions(FileActions& actions, const ChildProcess::Options& options, const Pipes& pipes) {
    // The working directory first: the descriptor it names is closed by the last action.
    if (options.workingDirectoryFd >= 0) {
        actions.check(posix_spawn_file_actions_addfchdir_np(&actions.value, options.workingDirectoryFd),
                      "posix_spawn_file_actions_addfchdir_np");
    } else if (!options.workingDirectory.empty()) {
        actions.check(posix_spawn_file_actions_addchdir_np(&actions.value, options.workingDirectory.c_str()),
                      "posix_spawn_file_actions_addchdir_np");
    }
    switch (options.standardInput) {
    case ChildProcess::Stream::discard:
        actions.check(posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0),
                      "posix_spawn_file_actions_addopen");
        break;
    case ChildProcess::Stream::capture:
        actions.check(posix_spawn_file_actions_adddup2(&actions.value, pipes.childInput(), 0),
                      "posix_spawn_file_actions_adddup2");
        break;
    case ChildProcess::Stream::inherit:
        break;
    }
    addStream(actions, options.standardOutput, 1, pipes.output ? &*pipes.output : nullptr);
    addStream(actions, options.standardError, 2, pipes.error ? &*pipes.error : nullptr);
    // Nothing but 0, 1 and 2 reaches the child, whatever other threads have open.
    actions.check(posix_spawn_file_actions_addclosefrom_np(&actions.value, 3), "posix_spawn_file_actions_addclosefrom_np");
}

/// Default dispositions and an empty mask for every signal, and the session or process group.
void setAttributes(Attributes& attributes, const ChildProcess::Options& options) {
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.newSession) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (options.newProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        if (int e = posix_spawnattr_setpgroup(&attributes.value, 0)) fail(e, "posix_spawnattr_setpgroup");
    }
    // Signals this process ignores (SIGPIPE in the server) must not stay ignored in the child.
    if (int e = posix_spawnattr_setsigmask(&attributes.value, &none)) fail(e, "posix_spawnattr_setsigmask");
    if (int e = posix_spawnattr_setsigdefault(&attributes.value, &all)) fail(e, "posix_spawnattr_setsigdefault");
    if (int e = posix_spawnattr_setflags(&attributes.value, flags)) fail(e, "posix_spawnattr_setflags");
}

/// Starts the child: by fork and exec where posix_spawn cannot do what is asked, else by
/// posix_spawn. Its pid.
pid_t startChild(const ChildProcess::Options& options, const Pipes& pipes) {
    const ExecVectors vectors(options);
    if (options.programFd >= 0 || options.endsWithParent) return forkExec(options, vectors, pipes);
    FileActions actions;
    addFileActions(actions, options, pipes);
    Attributes attributes;
    setAttributes(attributes, options);
    pid_t pid = 0;
    const int spawnError = posix_spawn(&pid, options.program.c_str(), &actions.value, &attributes.value,
                                       vectors.argv.data(), vectors.environment);
    if (spawnError != 0) fail(spawnError, "posix_spawn");
    return pid;
}

}  // namespace

ChildProcess ChildProcess::spawn(const Options& options) {
    if (options.program.empty() || options.program.front() != '/') fail(EINVAL, "program path must be absolute");
    if (options.arguments.empty()) fail(EINVAL, "argument vector must hold argv[0]");
    Pipes pipes(options);
    const pid_t pid = startChild(options, pipes);
    if (pid < 1) fail(ECHILD, "posix_spawn");
    ChildProcess child;
    child.pid_ = pid;
    child.pin(options);
    if (pipes.input) child.input_ = std::move(pipes.input->write);
    if (pipes.output) child.output_ = std::move(pipes.output->read);
    if (pipes.error) child.error_ = std::move(pipes.error->read);
    return child;  // the write ends close here, so end of file shows once the child is done
}

void ChildProcess::pin(const Options& options) {
    // Our own unreaped child cannot lose its pid to another process, so this pins the right one.
    pidfd_ = PidFd::open(pid_);
    if (!pidfd_) {
        int openError = errno;
        ::kill(pid_, SIGKILL);
        wait();
        fail(openError ? openError : ENOSYS, "pidfd_open");
    }
    if (options.onExit) {
        try {
            watchExit(pidfd_->get(), options.onExit);
        } catch (...) {
            kill();
            throw;
        }
    }
    if (options.niceness != 0) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid_), options.niceness);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)),
      pidfd_(std::move(other.pidfd_)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)),
      status_(other.status_) {
    other.pidfd_.reset();
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        killAndReap();
        pid_ = std::exchange(other.pid_, 0);
        pidfd_ = std::move(other.pidfd_);
        other.pidfd_.reset();
        input_ = std::move(other.input_);
        output_ = std::move(other.output_);
        error_ = std::move(other.error_);
        status_ = other.status_;
    }
    return *this;
}

ChildProcess::~ChildProcess() { killAndReap(); }

void ChildProcess::killAndReap() {
    if (pid_ > 0 && !status_) kill();
    pid_ = 0;
}

std::error_code ChildProcess::closeInput() { return closeOnce(input_); }

std::error_code ChildProcess::closeOutput() { return closeOnce(output_); }

void ChildProcess::release() {
    input_.reset();
    output_.reset();
    error_.reset();
    if (pid_ > 0 && !status_) {
        // Our unreaped child keeps its pid until this wait, so the wait cannot reach another.
        const pid_t pid = pid_;
        try {
            std::thread([pid] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the child stays a zombie until this process ends.
        }
    }
    pid_ = 0;
    pidfd_.reset();
}

bool ChildProcess::exited() const { return waitForExit(std::chrono::milliseconds(0)); }

bool ChildProcess::waitForExit(std::chrono::milliseconds timeout) const {
    if (status_ || !pidfd_) return true;
    return pidfd_->waitForExit(timeout);
}

bool ChildProcess::sendSignal(int signal) const {
    if (status_ || !pidfd_) return false;
    return pidfd_->sendSignal(signal);
}

std::optional<int> ChildProcess::tryWait() {
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    for (;;) {
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            status_ = status;
            break;
        }
        if (got == 0) break;
        if (errno == EINTR) continue;
        // ECHILD: someone else reaped it (SIGCHLD ignored process-wide); it is gone either way.
        if (errno == ECHILD) status_ = -1;
        break;
    }
    return status_;
}

int ChildProcess::wait() {
    if (status_ || pid_ <= 0) return status_.value_or(-1);
    int status = 0;
    for (;;) {
        pid_t got = ::waitpid(pid_, &status, 0);
        if (got == pid_) {
            status_ = status;
            break;
        }
        if (got < 0 && errno == EINTR) continue;
        status_ = -1;
        break;
    }
    return *status_;
}

int ChildProcess::terminate(std::chrono::milliseconds grace) {
    if (status_) return *status_;
    sendSignal(SIGTERM);
    if (grace.count() > 0 && pidfd_) pidfd_->waitForExit(grace);
    return kill();
}

int ChildProcess::kill() {
    if (status_) return *status_;
    sendSignal(SIGKILL);
    return wait();
}

ChildProcess::Result ChildProcess::run(const RunLimits& limits) {
    Result result;
    bool endOfFile = !output_;
    bool readFailed = false;
    auto giveUp = [&](Result::Ending ending) {
        if (ending == Result::Ending::timedOut || ending == Result::Ending::cancelled) {
            terminate(limits.grace);
        } else {
            kill();
        }
        result.ending = ending;
        result.status = status_.value_or(-1);
        return result;
    };

    for (;;) {
        if (limits.cancelled && limits.cancelled()) return giveUp(Result::Ending::cancelled);
        const auto now = std::chrono::steady_clock::now();
        if (now >= limits.deadline) return giveUp(Result::Ending::timedOut);
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(limits.deadline - now) +
                    std::chrono::milliseconds(1);
        if (wait > limits.turn) wait = limits.turn;

        pollfd entries[2];
        nfds_t count = 0;
        entries[count++] = pollfd{pidFd(), POLLIN, 0};
        if (!endOfFile) entries[count++] = pollfd{output_.get(), POLLIN, 0};
        int ready = ::poll(entries, count, static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return giveUp(Result::Ending::failed);
        }
        if (!endOfFile && count == 2 && entries[1].revents != 0) {
            if (!drain(output_.get(), result.output, limits.outputLimit, endOfFile, readFailed)) {
                return giveUp(Result::Ending::outputTooLarge);
            }
            if (readFailed) return giveUp(Result::Ending::failed);
        }
        if (tryWait()) {
            // What the child wrote before exiting is still in the pipe.
            if (!endOfFile && !drain(output_.get(), result.output, limits.outputLimit, endOfFile, readFailed)) {
                result.ending = Result::Ending::outputTooLarge;
                result.status = *status_;
                return result;
            }
            result.ending = readFailed ? Result::Ending::failed : Result::Ending::exited;
            result.status = *status_;
            return result;
        }
    }
}

}  // namespace TessivaneSensors
