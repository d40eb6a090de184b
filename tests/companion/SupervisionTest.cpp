// The server child's supervisor with real children: /bin/sh fixtures standing for servers that
// misbehave in each way the ready wait and the stop must handle, and the built companion as a
// "--managed-server" child whose supervisor is killed.

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "ServerHarness.h"
#include "TessivaneSensors/companion/SystemSensorCompanionProcess.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/process/PidFd.h"
#include "TessivaneSensors/platform/process/ProcessStat.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Code = SensorCompanionProcessError::Code;
using Completion = SensorCompanionProcessControlling::Completion;

/// Runs one operation of the supervisor and waits for its completion: its failure, or none.
std::exception_ptr await(const std::function<void(Completion)>& operation) {
    auto done = std::make_shared<std::promise<std::exception_ptr>>();
    auto result = done->get_future();
    operation([done](std::exception_ptr failure) { done->set_value(failure); });
    if (result.wait_for(60s) != std::future_status::ready) throw std::runtime_error("the supervisor never completed");
    return result.get();
}

std::optional<Code> codeOf(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const SensorCompanionProcessError& error) {
        return error.code();
    } catch (...) {
    }
    return std::nullopt;
}

std::string domainOf(std::exception_ptr failure) {
    try {
        if (failure) std::rethrow_exception(failure);
    } catch (const NativeErrorException& error) {
        return error.error().domain;
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "none";
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// A supervisor of a shell script standing for the server; counts the exit callbacks.
struct Supervised {
    Testing::TempDir dir;
    std::shared_ptr<std::atomic<int>> exits = std::make_shared<std::atomic<int>>(0);
    std::unique_ptr<SystemSensorCompanionProcess> process;

    explicit Supervised(const std::string& body) {
        const fs::path script = dir / "server";
        Testing::writeFile(script, "#!/bin/sh\n" + body + "\n");
        ::chmod(script.c_str(), 0755);
        process = std::make_unique<SystemSensorCompanionProcess>(script);
    }
    ~Supervised() { await([&](Completion done) { process->stop({}, done); }); }

    std::exception_ptr start(bool persistent = true) {
        auto counter = exits;
        return await([&](Completion done) { process->start(persistent, [counter] { ++*counter; }, done); });
    }
    std::exception_ptr stop(std::stop_token cancellation = {}) {
        return await([&](Completion done) { process->stop(cancellation, done); });
    }
    bool exitsReach(int count) const {
        for (int i = 0; i < 1000 && *exits < count; ++i) std::this_thread::sleep_for(10ms);
        return *exits == count;
    }
};

constexpr const char* readyLine = R"(printf '{"endpoint":"/x","ready":true,"uid":1}\n')";

TEST(CompanionSupervision, ReadyLineSplitAcrossWritesIsAcceptedAndStopEndsTheChildByEndOfInput) {
    Supervised child(R"(trap 'echo term >> "$0.log"' TERM; printf '{"rea'; sleep 0.3; printf 'dy":true}\n'; )"
                     R"(cat >/dev/null; echo end of input >> "$0.log")");
    EXPECT_EQ(child.start(), nullptr);
    EXPECT_EQ(*child.exits, 0);
    EXPECT_EQ(codeOf(child.start()), Code::unavailable);  // one child at a time
    EXPECT_EQ(child.stop(), nullptr);
    // The end of input was enough: the child was never asked to terminate.
    EXPECT_EQ(Testing::readFile(child.dir / "server.log"), "end of input\n");
    EXPECT_TRUE(child.exitsReach(1));
    EXPECT_EQ(child.stop(), nullptr);  // nothing recorded any more
}

TEST(CompanionSupervision, LinesThatDoNotReportReadinessFailAndLeaveNothingRecorded) {
    struct Case {
        const char* label;
        std::string body;
        std::optional<Code> code;  // absent: the parser's error
    };
    const Case cases[] = {
        {"ready false", R"(printf '{"ready":false}\n'; exec cat >/dev/null)", Code::notReady},
        {"ready as text", R"(printf '{"ready":"true"}\n'; exec cat >/dev/null)", Code::notReady},
        {"array", R"(printf '[]\n'; exec cat >/dev/null)", Code::notReady},
        {"only a line feed", R"(printf '\n'; exec cat >/dev/null)", Code::notReady},
        {"not JSON", R"(printf 'hello there\n'; exec cat >/dev/null)", std::nullopt},
        {"bare value", R"(printf 'true\n'; exec cat >/dev/null)", std::nullopt},
        {"4096 bytes without a line feed", R"(head -c 4096 /dev/zero | tr '\000' x; exec cat >/dev/null)",
         std::nullopt},
        {"silent exit", "exit 0", Code::notReady},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Supervised child(c.body);
        const auto starting = std::chrono::steady_clock::now();
        std::exception_ptr failure = child.start();
        ASSERT_NE(failure, nullptr);
        // The line feed, the byte limit or the end of output decided: never the 3-second wait.
        EXPECT_LT(secondsSince(starting), 2.5);
        if (c.code) {
            EXPECT_EQ(codeOf(failure), c.code);
        } else {
            EXPECT_EQ(domainOf(failure), "NSCocoaErrorDomain");
        }
        EXPECT_TRUE(child.exitsReach(1));  // stopped again, and seen to end once
        EXPECT_NE(codeOf(child.start()), Code::unavailable) << "a failed start leaves nothing recorded";
    }
}

TEST(CompanionSupervision, NoLineWithinThreeSecondsIsNotReady) {
    Supervised child("exec cat");  // holds its output open and writes nothing
    const auto starting = std::chrono::steady_clock::now();
    EXPECT_EQ(codeOf(child.start()), Code::notReady);
    EXPECT_GE(secondsSince(starting), 2.9);
    EXPECT_TRUE(child.exitsReach(1));
}

TEST(CompanionSupervision, AChildIgnoringEndOfInputAndTerminateIsKilled) {
    Supervised child(std::string("trap 'echo term >> \"$0.log\"' TERM; ") + readyLine +
                     "; while :; do sleep 0.05; done");
    ASSERT_EQ(child.start(), nullptr);
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(child.stop(), nullptr);
    EXPECT_GE(secondsSince(stopping), 2.9);  // 2 s after end of input, 1 s after SIGTERM
    EXPECT_EQ(Testing::readFile(child.dir / "server.log"), "term\n");  // asked, ignored, then killed
    EXPECT_TRUE(child.exitsReach(1));
}

TEST(CompanionSupervision, AChildThatEndsOnItsOwnIsReapedButStaysRecordedUntilStopped) {
    Supervised child(std::string("echo $$ > \"$0.pid\"; ") + readyLine + "; sleep 0.2");
    ASSERT_EQ(child.start(false), nullptr);
    const pid_t pid = std::stoi(Testing::readFile(child.dir / "server.pid"));
    EXPECT_TRUE(child.exitsReach(1));
    // No restart, and the record stays: a start is refused until stop() has run. The refusal
    // comes from the supervisor's queue, after the reap that the end queued there.
    EXPECT_EQ(codeOf(child.start()), Code::unavailable);
    siginfo_t info {};
    errno = 0;
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT), -1)
        << "the ended child is still a zombie";
    EXPECT_EQ(errno, ECHILD);
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(child.stop(), nullptr);
    EXPECT_LT(secondsSince(stopping), 1.0);  // already ended: no waiting
    EXPECT_EQ(child.start(), nullptr);
}

TEST(CompanionSupervision, ACancelledStopLeavesTheChildRecordedForALaterStop) {
    Supervised child(std::string("trap '' TERM; ") + readyLine + "; while :; do sleep 0.05; done");
    ASSERT_EQ(child.start(), nullptr);
    std::stop_source cancelled;
    cancelled.request_stop();
    std::exception_ptr failure = child.stop(cancelled.get_token());
    EXPECT_THROW(std::rethrow_exception(failure), CancellationError);
    EXPECT_EQ(codeOf(child.start()), Code::unavailable);
    EXPECT_EQ(child.stop(), nullptr);
    EXPECT_TRUE(child.exitsReach(1));
}

/// The processes whose parent is `parent`.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = ProcessStat::read(std::stoi(name));
        if (stat && stat->parentPid == parent) children.push_back(stat->pid);
    }
    return children;
}

/// Every process holding a descriptor on the same object as `target` ("pipe:[…]").
std::set<pid_t> holdersOf(const std::string& target) {
    std::set<pid_t> holders;
    for (const auto& process : fs::directory_iterator("/proc")) {
        const std::string name = process.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        for (fs::directory_iterator fd(process.path() / "fd", error), end; !error && fd != end; fd.increment(error)) {
            std::error_code readError;
            if (fs::read_symlink(fd->path(), readError) == target) holders.insert(std::stoi(name));
        }
    }
    return holders;
}

TEST(CompanionSupervision, AManagedServerEndsWhenItsSupervisorIsKilled) {
    Testing::ServerWorld world;
    auto supervisor = world.startSupervisor(Testing::sealedCompanion().product);
    ASSERT_EQ(supervisor->readLine(30), "started");
    const std::vector<pid_t> children = childrenOf(supervisor->pid());
    ASSERT_EQ(children.size(), 1u);
    const pid_t server = children.front();
    auto pinned = PidFd::open(server);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(getpgid(server), server);  // a process group of its own
    EXPECT_TRUE(fs::is_socket(world.socketPath()));

    // Only the supervisor and the server hold the control pipe.
    std::error_code error;
    const std::string control = fs::read_symlink("/proc/" + std::to_string(server) + "/fd/0", error);
    ASSERT_FALSE(error);
    ASSERT_EQ(control.rfind("pipe:", 0), 0u) << control;
    EXPECT_EQ(holdersOf(control), (std::set<pid_t>{supervisor->pid(), server}));

    supervisor->signal(SIGKILL);
    EXPECT_EQ(supervisor->wait(), 128 + SIGKILL);
    EXPECT_TRUE(pinned->waitForExit(10s));  // at once, in practice: its input ended
    for (int i = 0; i < 500 && fs::exists(world.socketPath()); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(fs::exists(world.socketPath()));
    EXPECT_TRUE(fs::exists(world.lockPath()));
}

}  // namespace
}  // namespace TessivaneSensors
