// The tests' quiet fork (support/TestSupport.h), on which every test that runs library code in a
// forked child relies: it forks only while no other thread runs, and forks again when one ran
// across the fork.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

using namespace TessivaneSensors::Testing;

namespace {

/// Exits 0 at once in a child; in the parent, whether the child did.
bool childExitedCleanly(pid_t child) {
    if (child == 0) ::_exit(0);
    int status = -1;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// How often the thread `thread` of this process has gone to sleep of its own accord; -1 when
/// /proc does not say.
long voluntarySwitches(pid_t thread) {
    std::ifstream status("/proc/self/task/" + std::to_string(thread) + "/status");
    const std::string field = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
    return -1;
}

TEST(ForkWhenQuiet, WaitsWhileAnotherThreadRunsOrWaitsUninterruptibly) {
    // A running thread may hold a lock; so may one in an uninterruptible wait, whose counts of
    // being switched out do not change while it waits: only its state tells it from a quiet one.
    struct Case {
        const char* name;
        std::function<void(int release)> busy;  // keeps the thread busy until `release` is readable
    };
    const Case cases[] = {
        {"running",
         [](int release) {
             pollfd entry{release, POLLIN, 0};
             while (::poll(&entry, 1, 0) == 0) {
             }
         }},
        {"waiting for a child it vforked",
         [](int release) {
             const pid_t waiter = ::vfork();
             if (waiter == 0) {
                 char byte;
                 (void)!::read(release, &byte, 1);
                 ::_exit(0);
             }
             ::waitpid(waiter, nullptr, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int release[2];
        ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
        std::thread busy([&] { c.busy(release[0]); });
        std::atomic<bool> released = false;
        std::atomic<bool> forkedWhileBusy = false;
        std::atomic<pid_t> forker = 0;
        pid_t child = -1;
        std::thread forking([&] {
            forker = currentThreadId();
            child = forkWhenQuiet();
            if (child == 0) ::_exit(0);
            forkedWhileBusy = !released;
        });
        // The forking thread sleeps only between looks that found the process not quiet. Seen
        // asleep there, and again once it has gone to sleep five more times, it has looked again
        // and again while the other thread stayed busy; a fork in that time is one while busy.
        const auto asleepBetweenLooks = [&] { return waitUntilAsleepIn(forker, {SYS_nanosleep, SYS_clock_nanosleep}); };
        bool waited = waitUntil([&] { return forker != 0; }) && asleepBetweenLooks();
        const long sleeps = waited ? voluntarySwitches(forker) : -1;
        waited = waited && waitUntil([&] { return voluntarySwitches(forker) >= sleeps + 5; }) && asleepBetweenLooks();
        released = true;
        EXPECT_EQ(::write(release[1], "r", 1), 1);
        busy.join();
        forking.join();
        ::close(release[0]);
        ::close(release[1]);
        EXPECT_TRUE(waited);
        EXPECT_FALSE(forkedWhileBusy);
        EXPECT_TRUE(childExitedCleanly(child));
    }
}

// A thread asleep at the first look is woken just before the fork (by a fork handler, which runs
// after that look): it may have run across the fork, so that child is dropped and another forked.
std::atomic<bool> armed = false;
std::atomic<bool> wokeOnce = false;
std::atomic<int> forks = 0;
int wakeWrite = -1;

void wakeTheReaderOnce() {
    if (!armed) return;
    ++forks;
    if (!wokeOnce.exchange(true)) (void)!::write(wakeWrite, "w", 1);
}

TEST(ForkWhenQuiet, ForksAgainWhenAThreadRanAcrossTheFork) {
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(wakeTheReaderOnce, nullptr, nullptr); });
    forks = 0;  // afresh on every repetition of the test
    wokeOnce = false;
    int wake[2];
    ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    wakeWrite = wake[1];
    std::atomic<pid_t> readerThread = 0;
    std::atomic<bool> woken = false;
    std::thread reader([&] {
        readerThread = currentThreadId();
        char byte;
        while (::read(wake[0], &byte, 1) == 1) woken = true;
    });
    ASSERT_TRUE(waitUntil([&] { return readerThread != 0; }));
    ASSERT_TRUE(waitUntilAsleepIn(readerThread, {SYS_read}));

    armed = true;
    const pid_t child = forkWhenQuiet();
    if (child == 0) ::_exit(0);
    armed = false;
    EXPECT_EQ(forks, 2) << "the child forked while the reader woke was kept";
    EXPECT_TRUE(childExitedCleanly(child));
    ::close(wake[1]);
    reader.join();
    ::close(wake[0]);
    EXPECT_TRUE(woken);
}

}  // namespace
