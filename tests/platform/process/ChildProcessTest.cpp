/*
 * Tests ChildProcess and PidFd against real programs from /bin and /usr/bin, and reads the
 * children's state back through waitpid, waitid and /proc. The capture and within helpers build
 * the options and run limits that most tests pass along. A child is spawned first. Then run, wait
 * or waitForExit drives it to its end, and reapedElsewhere checks afterwards that its pid can no
 * longer be waited on. Table tests loop over cases under SCOPED_TRACE, and each case spawns a
 * fresh child. Temporary folders hold marker files that let a test wait until a shell child has
 * reached a given step.
 */
#include "TessivaneSensors/platform/process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Ending = ChildProcess::Result::Ending;

// Runs arguments.front() as the program, with argv exactly `arguments`, so argv[0] is the same
// path, and captures standard output. `arguments` must not be empty, since front() of an empty
// vector is undefined.
ChildProcess::Options capture(std::vector<std::string> arguments) {
    ChildProcess::Options options;
    // Read before the move below, which leaves `arguments` in an unspecified state.
    options.program = arguments.front();
    options.arguments = std::move(arguments);
    options.standardOutput = ChildProcess::Stream::capture;
    return options;
}

// The deadline is absolute and is fixed here, so any time spent between this call and run() counts
// against it. The default output limit is 1 << 16 = 65536 bytes.
ChildProcess::RunLimits within(std::chrono::milliseconds time, std::size_t outputLimit = 1 << 16) {
    ChildProcess::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + time;
    limits.outputLimit = outputLimit;
    return limits;
}

// waitpid with WNOHANG would return 0 for a running child and the pid for an unreaped one, so only
// ECHILD proves that the reap has already happened.
bool reapedElsewhere(pid_t pid) {
    // After our reap the pid is no child of ours any more.
    return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ChildProcessRun, EndingsOfWellAndBadlyBehavedChildren) {
    // exitCode is set only where the child should exit normally. output stays unset where the
    // captured text is not fixed, as with a flood or an overflow.
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        std::chrono::milliseconds time;
        std::size_t outputLimit;
        Ending ending;
        std::optional<int> exitCode;
        std::optional<std::string> output;
    };
    // The two limit cases show that the limit is inclusive: 10 bytes under a limit of 10 exit
    // normally, and 11 bytes end as outputTooLarge. The last case passes the shell-like text as
    // one argv entry, and the check after the loop confirms it was never run.
    const Case cases[] = {
        {"echo", {"/bin/echo", "hello"}, 10s, 1024, Ending::exited, 0, "hello\n"},
        {"exit 3", {"/bin/sh", "-c", "printf partial; exit 3"}, 10s, 1024, Ending::exited, 3, "partial"},
        {"hangs", {"/bin/sleep", "30"}, 100ms, 1024, Ending::timedOut, std::nullopt, ""},
        {"floods", {"/usr/bin/yes"}, 10s, 1000, Ending::outputTooLarge, std::nullopt, std::nullopt},
        {"exactly at the limit", {"/bin/sh", "-c", "printf 1234567890"}, 10s, 10, Ending::exited, 0, "1234567890"},
        {"one byte over", {"/bin/sh", "-c", "printf 12345678901"}, 10s, 10, Ending::outputTooLarge, std::nullopt,
         std::nullopt},
        {"shell text stays literal", {"/bin/echo", "$(touch /tmp/never) ; -rf"}, 10s, 1024, Ending::exited, 0,
         "$(touch /tmp/never) ; -rf\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto child = ChildProcess::spawn(capture(c.arguments));
        // Kept before run() so that the pid can still be checked with waitpid once the child is
        // gone.
        const pid_t pid = child.pid();
        auto result = child.run(within(c.time, c.outputLimit));
        EXPECT_EQ(result.ending, c.ending);
        // Every ending reaps the child, including a timeout and an overflow, and this is checked
        // both through the object and through the kernel.
        EXPECT_TRUE(child.reaped());
        EXPECT_TRUE(reapedElsewhere(pid));
        if (c.exitCode) {
            ASSERT_TRUE(WIFEXITED(result.status));
            EXPECT_EQ(WEXITSTATUS(result.status), *c.exitCode);
        } else if (c.ending == Ending::timedOut) {
            EXPECT_TRUE(WIFSIGNALED(result.status));
        }
        if (c.output) {
            EXPECT_EQ(result.output, *c.output);
        }
        // Even when the output is too large, the captured text never exceeds the limit.
        EXPECT_LE(result.output.size(), c.outputLimit);
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/never"));
}

TEST(ChildProcessRun, CancellationKillsAndReaps) {
    auto child = ChildProcess::spawn(capture({"/bin/sleep", "30"}));
    std::atomic<int> turns{0};
    auto limits = within(30s);
    // Calls 1 and 2 return false and call 3 returns true, so the run is cancelled on the third
    // poll.
    limits.cancelled = [&] { return ++turns > 2; };
    auto result = child.run(limits);
    EXPECT_EQ(result.ending, Ending::cancelled);
    EXPECT_TRUE(WIFSIGNALED(result.status));
    EXPECT_TRUE(child.reaped());
}

TEST(ChildProcessRun, TerminateEscalatesToKillWhenTermIsIgnored) {
    Testing::TempDir dir;
    const auto ready = dir / "ready";
    // The shell ignores TERM, creates the file named by $0 (the ready path, passed after the -c
    // text), then execs sleep. An ignored disposition stays ignored across exec, so sleep ignores
    // TERM as well.
    auto child = ChildProcess::spawn(
        capture({"/bin/sh", "-c", "trap '' TERM; : > \"$0\"; exec sleep 30", ready.string()}));
    auto limits = within(10s);
    // Give up only once the trap is in place.
    limits.cancelled = [&] { return std::filesystem::exists(ready); };
    // With TERM ignored, only the kill after this short grace can end the child, which is what the
    // expected SIGKILL shows.
    limits.grace = 50ms;
    auto result = child.run(limits);
    EXPECT_EQ(result.ending, Ending::cancelled);
    ASSERT_TRUE(WIFSIGNALED(result.status));
    EXPECT_EQ(WTERMSIG(result.status), SIGKILL);
}

TEST(ChildProcessSpawn, ExactEnvironmentWorkingFolderAndNoLeakedDescriptors) {
    Testing::TempDir dir;
    // A descriptor without close-on-exec, as a careless library might leave one.
    int leaked = fcntl(STDERR_FILENO, F_DUPFD, 57);
    ASSERT_EQ(leaked, 57);

    auto environment = capture({"/usr/bin/env"});
    // This replaces the whole environment, so env prints nothing but this one entry.
    environment.environment = std::vector<std::string>{"LC_ALL=C"};
    auto env = ChildProcess::spawn(environment);
    EXPECT_EQ(env.run(within(10s)).output, "LC_ALL=C\n");

    // The working folder is handed over as a descriptor. pwd -P prints the physical path, so it is
    // compared with the canonical form of the temporary folder, which may sit behind a link.
    UniqueFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto pwdOptions = capture({"/bin/pwd", "-P"});
    pwdOptions.workingDirectoryFd = folder.get();
    auto pwd = ChildProcess::spawn(pwdOptions);
    EXPECT_EQ(pwd.run(within(10s)).output, std::filesystem::canonical(dir.path()).string() + "\n");

    // ls lists its own descriptors. Descriptor 57 must not be among them, while 0, 1 and 2 must
    // be.
    auto fds = ChildProcess::spawn(capture({"/bin/ls", "/proc/self/fd"}));
    auto listing = fds.run(within(10s)).output;
    close(leaked);
    EXPECT_EQ(listing.find("57"), std::string::npos) << listing;
    EXPECT_NE(listing.find("0\n1\n2\n"), std::string::npos) << listing;

    auto input = ChildProcess::spawn(capture({"/bin/cat"}));  // stdin is /dev/null: ends at once
    EXPECT_TRUE(input.run(within(10s)).succeeded());
}

TEST(ChildProcessSpawn, RefusesWhatCannotRun) {
    // Spawning is refused for a missing file, for a relative program name, and for empty arguments
    // even when the program itself exists.
    EXPECT_THROW(ChildProcess::spawn(capture({"/nonexistent/program"})), std::system_error);
    EXPECT_THROW(ChildProcess::spawn(capture({"echo", "relative"})), std::system_error);
    ChildProcess::Options empty;
    empty.program = "/bin/true";
    EXPECT_THROW(ChildProcess::spawn(empty), std::system_error);
}

TEST(ChildProcessSpawn, AFailedStartIsNamedByTheCallThatFailed) {
    Testing::TempDir dir;
    Testing::writeFile(dir / "not-executable", "#!/bin/sh\nexit 0\n");
    fs::permissions(dir / "not-executable", fs::perms::owner_read | fs::perms::owner_write);
    const UniqueFd notExecutable(::open((dir / "not-executable").c_str(), O_PATH | O_CLOEXEC));
    const UniqueFd truePath(::open("/bin/true", O_PATH | O_CLOEXEC));
    ASSERT_TRUE(notExecutable && truePath);
    struct stat trueStatus {};
    ASSERT_EQ(::fstat(truePath.get(), &trueStatus), 0);
    // The times of /bin/true with the size raised by one byte, so the file no longer matches what
    // was checked and execveat reports ESTALE.
    FileTimes changedSince = FileTimes::of(trueStatus);
    changedSince.size += 1;

    struct Case {
        const char* label;
        std::function<void(ChildProcess::Options&)> set;
        const char* name;
        int error;
    };
    // By default a path is run through posix_spawn. endsWithParent takes the forked path, whose
    // failure is named execve. A programFd is run with execveat. A working-folder failure is named
    // chdir, because it happens before the exec.
    const Case cases[] = {
        {"by path, forked", [](auto& o) { o.endsWithParent = true; }, "execve", ENOENT},
        {"by path, posix_spawn", [](auto&) {}, "posix_spawn", ENOENT},
        {"from a descriptor of a file without execute permission",
         [&](auto& o) { o.programFd = notExecutable.get(); }, "execveat", EACCES},
        {"from a descriptor of a file changed since it was checked",
         [&](auto& o) {
             o.programFd = truePath.get();
             o.programUnchangedSince = changedSince;
         },
         "execveat", ESTALE},
        {"a missing working folder, forked",
         [&](auto& o) {
             o.endsWithParent = true;
             o.workingDirectory = (dir / "missing").string();
         },
         "chdir", ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The program path never exists, so every by-path case fails with ENOENT.
        auto options = capture({(dir / "missing-program").string()});
        c.set(options);
        try {
            ChildProcess::spawn(options);
            ADD_FAILURE() << "spawned";
        } catch (const std::system_error& e) {
            // The code must be in the generic category, and what() must start with the failing
            // call's name and a colon.
            EXPECT_EQ(e.code(), std::error_code(c.error, std::generic_category())) << e.what();
            EXPECT_EQ(std::string(e.what()).substr(0, std::strlen(c.name) + 1), std::string(c.name) + ":") << e.what();
        }
    }
}

TEST(ChildProcessLifetime, OwnerGoingAwayKillsAndReaps) {
    pid_t pid = 0;
    {
        auto child = ChildProcess::spawn(capture({"/bin/sleep", "30"}));
        pid = child.pid();
        // Signal 0 only checks that the process exists, without delivering anything.
        EXPECT_TRUE(child.sendSignal(0));
        // The moved-from object must not kill the child. The moved-to object keeps the same pid,
        // and its destructor at the end of the scope kills and reaps the child.
        auto moved = std::move(child);
        EXPECT_EQ(moved.pid(), pid);
    }
    EXPECT_TRUE(reapedElsewhere(pid));
}

TEST(ChildProcessLifetime, AChildThatEndsWithItsParentDiesWithTheThreadThatSpawnedIt) {
    // Run by path through the same spawn as every other child: output, status and refusals.
    auto echo = capture({"/bin/echo", "hello"});
    echo.endsWithParent = true;
    auto spoken = ChildProcess::spawn(echo);
    const auto result = spoken.run(within(10s));
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.output, "hello\n");
    auto missing = capture({"/nonexistent/program"});
    missing.endsWithParent = true;
    EXPECT_THROW(ChildProcess::spawn(missing), std::system_error);

    // The owner keeps the child; only the thread that spawned it ends.
    auto sleeper = capture({"/bin/sleep", "30"});
    sleeper.endsWithParent = true;
    std::optional<ChildProcess> child;
    // The child is spawned on a thread that ends at join, and the child is killed along with that
    // thread even though its owner object lives on.
    std::thread([&] { child.emplace(ChildProcess::spawn(sleeper)); }).join();
    ASSERT_TRUE(child);
    // waitForExit only observes the exit, and the wait after it collects the status.
    ASSERT_TRUE(child->waitForExit(20s));
    const int status = child->wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

/// The inode behind descriptor `fd` of process `pid` ("pipe:[123]"), or "".
std::string descriptorTarget(pid_t pid, int fd) {
    std::error_code error;
    // The error overload turns a missing process or descriptor into "" instead of throwing.
    auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), error);
    return error ? std::string() : target.string();
}

/// The value of field `name` in /proc/<pid>/status.
std::string statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
    return {};
}

// Polls up to 1000 times, 10 ms apart, for about 10 s in all, then checks once more.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

TEST(ChildProcessControl, PipedInputEndsTheChildAndTheExitWatchFiresOnceWithoutReaping) {
    std::atomic<int> exits{0};
    auto options = capture({"/bin/cat"});
    options.standardInput = ChildProcess::Stream::capture;
    options.onExit = [&] { ++exits; };
    auto child = ChildProcess::spawn(options);
    ASSERT_GE(child.inputFd(), 0);
    ASSERT_EQ(write(child.inputFd(), "hello", 5), 5);
    // cat is blocked reading its still-open pipe, so no exit and no watch call happen yet.
    EXPECT_FALSE(child.waitForExit(100ms));  // still reading its input
    EXPECT_EQ(exits, 0);

    // After the close, inputFd() reports -1 and cat sees end of input, and a second close finds
    // nothing to close.
    EXPECT_FALSE(child.closeInput());
    EXPECT_EQ(child.inputFd(), -1);
    EXPECT_FALSE(child.closeInput());  // closed once; nothing left to close
    ASSERT_TRUE(child.waitForExit(10s));
    EXPECT_TRUE(child.exited());
    ASSERT_TRUE(eventually([&] { return exits == 1; }));
    EXPECT_FALSE(child.reaped());  // the watch leaves the reaping to the owner
    siginfo_t info{};
    // WNOWAIT only peeks, so this finds the zombie without reaping it.
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, child.pid());  // still there to be reaped
    // The wait lets a second call of onExit show up, if there were one.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(exits, 1);
}

TEST(ChildProcessControl, OwnGroupDefaultSignalsAndOnlyTheControlPipeCrossesOver) {
    // Dispositions and a mask this process has must not reach the child.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    // SIGUSR1 is ignored and SIGUSR2 is blocked in this thread before the spawn. Both are restored
    // right after it, so only the child's inherited state is under test.
    ASSERT_EQ(sigaction(SIGUSR1, &ignore, &previous), 0);
    sigset_t blocked, previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &previousMask), 0);

    auto options = capture({"/bin/cat"});
    options.standardInput = ChildProcess::Stream::capture;
    options.newProcessGroup = true;
    auto child = ChildProcess::spawn(options);
    sigaction(SIGUSR1, &previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);

    // Once it echoes a byte, the loader is done and cat is waiting on its input.
    ASSERT_EQ(write(child.inputFd(), "x", 1), 1);
    // outputFd() is cat's captured standard output. The poll waits up to 30 s for the echoed byte.
    pollfd echo{child.outputFd(), POLLIN, 0};
    ASSERT_EQ(poll(&echo, 1, 30000), 1);
    char byte = 0;
    ASSERT_EQ(read(child.outputFd(), &byte, 1), 1);

    EXPECT_EQ(getpgid(child.pid()), child.pid());
    // In the hexadecimal masks of /proc status, signal n is bit n - 1. For example, signal 1 maps
    // to 1ull << 0.
    const auto bit = [](int signal) { return 1ull << (signal - 1); };
    EXPECT_EQ(std::stoull(statusField(child.pid(), "SigIgn"), nullptr, 16) & bit(SIGUSR1), 0u);
    EXPECT_EQ(std::stoull(statusField(child.pid(), "SigBlk"), nullptr, 16), 0u);
    std::set<std::string> descriptors;
    for (auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd"))
        descriptors.insert(entry.path().filename().string());
    // Exactly the three standard descriptors. Nothing else of this process reaches the child.
    EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
    // The child reads the very pipe whose write end this process holds, close-on-exec.
    EXPECT_EQ(descriptorTarget(child.pid(), 0), descriptorTarget(getpid(), child.inputFd()));
    // The write end must stay close-on-exec, or later children of this process would inherit it.
    EXPECT_NE(fcntl(child.inputFd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(ChildProcessControl, ReleaseLetsTheChildFinishOnItsOwnAndReapsItInTheBackground) {
    Testing::TempDir dir;
    const auto mark = dir / "finished";
    ChildProcess::Options options;
    options.program = "/bin/sh";
    // cat >/dev/null ends only at end of input, so the mark file appears only once the input end
    // has been closed.
    options.arguments = {"/bin/sh", "-c", "cat >/dev/null; echo done > '" + mark.string() + "'"};
    options.standardInput = ChildProcess::Stream::capture;
    auto child = ChildProcess::spawn(options);
    const pid_t pid = child.pid();
    // Opened before release, because afterwards pid() is 0, and once the child is reaped its pid
    // may be reused.
    auto pinned = PidFd::open(pid);
    ASSERT_TRUE(pinned);
    child.release();  // closes the control pipe; no signal
    EXPECT_EQ(child.pid(), 0);
    ASSERT_TRUE(pinned->waitForExit(10s));
    EXPECT_EQ(Testing::readFile(mark), "done\n");  // it ran to its end
    EXPECT_TRUE(eventually([&] { return !pinned->running(); }));  // and was reaped
}

TEST(PidFdIdentity, RefusesAnotherStartTimeAndSignalsOnlyThePinnedProcess) {
    auto child = ChildProcess::spawn(capture({"/bin/sleep", "30"}));
    auto start = ProcessStat::startTimeOf(child.pid());
    ASSERT_TRUE(start);

    auto pinned = PidFd::openIdentified(child.pid(), *start);
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(pinned->running());
    EXPECT_FALSE(pinned->exited());

    // A start time off by one microsecond, or by one second, is refused, and so is pid 0 below.
    for (auto off : {ProcessStartTime{start->seconds, start->microseconds + 1},
                     ProcessStartTime{start->seconds - 1, start->microseconds}}) {
        EXPECT_FALSE(PidFd::openIdentified(child.pid(), off));
    }
    EXPECT_FALSE(PidFd::openIdentified(0, *start));

    EXPECT_TRUE(pinned->sendSignal(SIGTERM));
    EXPECT_TRUE(pinned->waitForExit(10s));
    // The process has exited but is not yet reaped, so it still counts as running. Only the wait
    // below, which reaps it, makes it stop running and makes further signals fail.
    EXPECT_TRUE(pinned->running());  // a zombie still holds its pid
    child.wait();
    EXPECT_FALSE(pinned->running());
    EXPECT_FALSE(pinned->sendSignal(SIGKILL));
}

}  // namespace
}  // namespace TessivaneSensors
