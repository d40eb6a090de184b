#include "TessivaneSensors/platform/process/ChildProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using namespace std::chrono_literals;
using Ending = ChildProcess::Result::Ending;

ChildProcess::Options capture(std::vector<std::string> arguments) {
    ChildProcess::Options options;
    options.program = arguments.front();
    options.arguments = std::move(arguments);
    options.standardOutput = ChildProcess::Stream::capture;
    return options;
}

ChildProcess::RunLimits within(std::chrono::milliseconds time, std::size_t outputLimit = 1 << 16) {
    ChildProcess::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + time;
    limits.outputLimit = outputLimit;
    return limits;
}

bool reapedElsewhere(pid_t pid) {
    // After our reap the pid is no child of ours any more.
    return waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ChildProcessRun, EndingsOfWellAndBadlyBehavedChildren) {
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        std::chrono::milliseconds time;
        std::size_t outputLimit;
        Ending ending;
        std::optional<int> exitCode;
        std::optional<std::string> output;
    };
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
        const pid_t pid = child.pid();
        auto result = child.run(within(c.time, c.outputLimit));
        EXPECT_EQ(result.ending, c.ending);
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
        EXPECT_LE(result.output.size(), c.outputLimit);
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/never"));
}

TEST(ChildProcessRun, CancellationKillsAndReaps) {
    auto child = ChildProcess::spawn(capture({"/bin/sleep", "30"}));
    std::atomic<int> turns{0};
    auto limits = within(30s);
    limits.cancelled = [&] { return ++turns > 2; };
    auto result = child.run(limits);
    EXPECT_EQ(result.ending, Ending::cancelled);
    EXPECT_TRUE(WIFSIGNALED(result.status));
    EXPECT_TRUE(child.reaped());
}

TEST(ChildProcessRun, TerminateEscalatesToKillWhenTermIsIgnored) {
    Testing::TempDir dir;
    const auto ready = dir / "ready";
    auto child = ChildProcess::spawn(
        capture({"/bin/sh", "-c", "trap '' TERM; : > \"$0\"; exec sleep 30", ready.string()}));
    auto limits = within(10s);
    // Give up only once the trap is in place.
    limits.cancelled = [&] { return std::filesystem::exists(ready); };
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
    environment.environment = std::vector<std::string>{"LC_ALL=C"};
    auto env = ChildProcess::spawn(environment);
    EXPECT_EQ(env.run(within(10s)).output, "LC_ALL=C\n");

    UniqueFd folder(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto pwdOptions = capture({"/bin/pwd", "-P"});
    pwdOptions.workingDirectoryFd = folder.get();
    auto pwd = ChildProcess::spawn(pwdOptions);
    EXPECT_EQ(pwd.run(within(10s)).output, std::filesystem::canonical(dir.path()).string() + "\n");

    auto fds = ChildProcess::spawn(capture({"/bin/ls", "/proc/self/fd"}));
    auto listing = fds.run(within(10s)).output;
    close(leaked);
    EXPECT_EQ(listing.find("57"), std::string::npos) << listing;
    EXPECT_NE(listing.find("0\n1\n2\n"), std::string::npos) << listing;

    auto input = ChildProcess::spawn(capture({"/bin/cat"}));  // stdin is /dev/null: ends at once
    EXPECT_TRUE(input.run(within(10s)).succeeded());
}

TEST(ChildProcessSpawn, RefusesWhatCannotRun) {
    EXPECT_THROW(ChildProcess::spawn(capture({"/nonexistent/program"})), std::system_error);
    EXPECT_THROW(ChildProcess::spawn(capture({"echo", "relative"})), std::system_error);
    ChildProcess::Options empty;
    empty.program = "/bin/true";
    EXPECT_THROW(ChildProcess::spawn(empty), std::system_error);
}

TEST(ChildProcessLifetime, OwnerGoingAwayKillsAndReaps) {
    pid_t pid = 0;
    {
        auto child = ChildProcess::spawn(capture({"/bin/sleep", "30"}));
        pid = child.pid();
        EXPECT_TRUE(child.sendSignal(0));
        auto moved = std::move(child);
        EXPECT_EQ(moved.pid(), pid);
    }
    EXPECT_TRUE(reapedElsewhere(pid));
}

TEST(PidFdIdentity, RefusesAnotherStartTimeAndSignalsOnlyThePinnedProcess) {
    auto child = ChildProcess::spawn(capture({"/bin/sleep", "30"}));
    auto start = ProcessStat::startTimeOf(child.pid());
    ASSERT_TRUE(start);

    auto pinned = PidFd::openIdentified(child.pid(), *start);
    ASSERT_TRUE(pinned);
    EXPECT_TRUE(pinned->running());
    EXPECT_FALSE(pinned->exited());

    for (auto off : {ProcessStartTime{start->seconds, start->microseconds + 1},
                     ProcessStartTime{start->seconds - 1, start->microseconds}}) {
        EXPECT_FALSE(PidFd::openIdentified(child.pid(), off));
    }
    EXPECT_FALSE(PidFd::openIdentified(0, *start));

    EXPECT_TRUE(pinned->sendSignal(SIGTERM));
    EXPECT_TRUE(pinned->waitForExit(10s));
    EXPECT_TRUE(pinned->running());  // a zombie still holds its pid
    child.wait();
    EXPECT_FALSE(pinned->running());
    EXPECT_FALSE(pinned->sendSignal(SIGKILL));
}

}  // namespace
}  // namespace TessivaneSensors
