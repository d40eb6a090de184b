/*
 * Tests ProcessStat's readers of the kernel's per-process stat text, statm text and boot-time
 * line, its conversion of start ticks to Unix time, and its live reads of a forked child. The
 * parse tests feed fixed strings and check the fields taken, the lines refused and the flag
 * predicates (exited, exiting, kernelThread). The live test keeps a forked child waiting on a
 * pipe, reads it while it runs, again as an unreaped zombie, and once more after it is reaped.
 */
#include "TessivaneSensors/platform/process/ProcessStat.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <limits>

namespace TessivaneSensors {
namespace {

// A stat line in the kernel's layout with its final line feed; the test below reads pid 8137,
// flags 4194304, user and system ticks 7 and 3, one thread, start tick 46568, 3133440 virtual
// bytes and 412 resident pages from it.
constexpr const char* kSelfLine =
    "8137 (cat) R 8127 8127 3528 0 -1 4194304 102 0 0 0 7 3 0 0 20 0 1 0 46568 3133440 412 "
    "18446744073709551615 93915044204544 93915044224425 140724177395280 0 0 0 0 0 0 0 0 0 17 5 0 0 0 0 0\n";

TEST(ProcessStatParse, ReadsTheFieldsOfARealLine) {
    auto stat = ProcessStat::parse(kSelfLine);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->pid, 8137);
    EXPECT_EQ(stat->name, "cat");
    EXPECT_EQ(stat->state, 'R');
    EXPECT_EQ(stat->parentPid, 8127);
    EXPECT_EQ(stat->flags, 4194304u);
    EXPECT_EQ(stat->userTicks, 7u);
    EXPECT_EQ(stat->systemTicks, 3u);
    EXPECT_EQ(stat->threads, 1);
    EXPECT_EQ(stat->startTicks, 46568u);
    EXPECT_EQ(stat->virtualBytes, 3133440u);
    EXPECT_EQ(stat->residentPages, 412);
    EXPECT_FALSE(stat->exited());
    EXPECT_FALSE(stat->kernelThread());
    EXPECT_FALSE(stat->exiting());
}

TEST(ProcessStatParse, NameEndsAtTheLastParenthesis) {
    // A process can name itself anything; the fields after the name must not be forgeable.
    struct Case {
        const char* line;
        const char* name;
        int parent;
    };
    // A parent of 0 marks a line to be refused. In the first line the name runs to the last ')',
    // after "(b", which leaves only "Z" and too few fields; in the second the name is "x) Z 99 (y"
    // and the parent 7 comes after it.
    const Case cases[] = {
        {"12 (a) S 7 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 3 0 5 10 2 (b) Z", "", 0},
        {"12 (x) Z 99 (y) S 7 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 3 0 5 10 2", "x) Z 99 (y", 7},
        {"12 (two words) S 7 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 3 0 5 10 2", "two words", 7},
        {"12 () S 7 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 3 0 5 10 2", "", 7},
    };
    for (const auto& c : cases) {
        auto stat = ProcessStat::parse(c.line);
        if (c.parent == 0) {
            EXPECT_FALSE(stat) << c.line;
            continue;
        }
        ASSERT_TRUE(stat) << c.line;
        EXPECT_EQ(stat->name, c.name);
        EXPECT_EQ(stat->parentPid, c.parent);
        EXPECT_EQ(stat->threads, 3);
    }
}

TEST(ProcessStatParse, RefusesMalformedLines) {
    const char* lines[] = {
        "",
        "12",
        "12 (a",
        "x (a) S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 3 0 5 10 2",
        "-4 (a) S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 3 0 5 10 2",
        "12 (a) S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 3 0 5 10",        // rss missing
        "12 (a) SS 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 3 0 5 10 2",      // state of two letters
        "12 (a) S 1 1 1 0 -1 0 0 0 0 0 -1 2 0 0 20 0 3 0 5 10 2",      // negative user time
        "12 (a) S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 3 0 5x 10 2",      // junk in start time
        "12 (a) S 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 3 0 99999999999999999999 10 2",  // overflow
        "12 (a) S -1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 3 0 5 10 2",      // negative parent
    };
    // Each line fails for one reason: an empty text, a cut name, a pid that is not a positive
    // number, a missing field, a bad state, a negative or junk number, or a value beyond 64 bits.
    for (const char* line : lines) EXPECT_FALSE(ProcessStat::parse(line)) << line;
}

TEST(ProcessStatParse, StatmGivesTheExactResidentPages) {
    EXPECT_EQ(ProcessStat::parseStatmResidentPages("62791 3420 2280 233 0 1049 0\n"), 3420u);
    EXPECT_EQ(ProcessStat::parseStatmResidentPages("1 2 3 4 5 6 7"), 2u);
    // Exactly seven fields, each split by a single space, are accepted; a doubled space, six or
    // eight fields, a sign, a letter or an overflowing number is refused.
    const char* malformed[] = {"", "\n", "1 2", "1 2 3 4 5 6", "1 2 3 4 5 6 7 8", "1 x 3 4 5 6 7",
                               "1 -2 3 4 5 6 7", "1  2 3 4 5 6 7", "1 99999999999999999999 3 4 5 6 7"};
    for (const char* text : malformed) EXPECT_FALSE(ProcessStat::parseStatmResidentPages(text)) << text;
}

TEST(ProcessStatParse, StateAndKernelThreadFlags) {
    auto zombie = ProcessStat::parse("12 (a) Z 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 5 0 0");
    auto dead = ProcessStat::parse("12 (a) X 1 1 1 0 -1 0 0 0 0 0 1 2 0 0 20 0 1 0 5 0 0");
    auto kthread = ProcessStat::parse("2 (kthreadd) S 0 0 0 0 -1 2129984 0 0 0 0 0 0 0 0 20 0 1 0 1 0 0");
    // Begun to exit (PF_EXITING), not yet a zombie.
    auto exiting = ProcessStat::parse("12 (a) R 1 1 1 0 -1 4194308 0 0 0 0 1 2 0 0 20 0 1 0 5 0 0");
    ASSERT_TRUE(zombie && dead && kthread && exiting);
    EXPECT_TRUE(exiting->exiting());
    EXPECT_FALSE(exiting->exited());
    EXPECT_FALSE(kthread->exiting());
    EXPECT_TRUE(zombie->exited());
    EXPECT_TRUE(dead->exited());
    EXPECT_FALSE(kthread->exited());
    EXPECT_TRUE(kthread->kernelThread());
}

TEST(ProcessStatBootTime, ParsesTheBtimeLine) {
    EXPECT_EQ(ProcessStat::parseBootTime("cpu  1 2 3\nbtime 1797236041\nprocesses 9\n"), 1797236041u);
    EXPECT_EQ(ProcessStat::parseBootTime("btime 5"), 5u);
    EXPECT_FALSE(ProcessStat::parseBootTime("cpu 1 2\nprocesses 9\n"));
    EXPECT_FALSE(ProcessStat::parseBootTime("btime\n"));
    EXPECT_FALSE(ProcessStat::parseBootTime("btime -5\n"));
    // A boot time of 0 is refused, and "xbtime" shows that the key must begin its line.
    EXPECT_FALSE(ProcessStat::parseBootTime("btime 0\n"));
    EXPECT_FALSE(ProcessStat::parseBootTime("xbtime 5\n"));
}

TEST(ProcessStatStartTime, ConvertsTicksAfterBootToUnixTime) {
    struct Case {
        std::uint64_t ticks;
        std::uint64_t boot;
        long hz;
        std::optional<ProcessStartTime> expected;
    };
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Case one traced: 12345 ticks at 100 Hz are 123.45 s, so 1000 + 123 = 1123 s and 0.45 s =
    // 450000 µs. Five ticks at 3 Hz are 1 s plus 2/3 s, cut to 666666 µs. From max - 2, 200 ticks
    // add 2 s to reach max exactly, while 300 ticks add 3 s and overflow. A zero or negative rate
    // is refused.
    const Case cases[] = {
        {12345, 1000, 100, ProcessStartTime{1123, 450000}},
        {0, 1000, 100, ProcessStartTime{1000, 0}},
        {99, 1000, 100, ProcessStartTime{1000, 990000}},
        {1001, 0 + 1, 1000, ProcessStartTime{2, 1000}},
        {5, 10, 3, ProcessStartTime{11, 666666}},  // truncated, never rounded up to 1000000
        {200, max - 2, 100, ProcessStartTime{max, 0}},
        {300, max - 2, 100, std::nullopt},  // overflow
        {1, 1, 0, std::nullopt},
        {1, 1, -100, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = ProcessStat::startTime(c.ticks, c.boot, c.hz);
        EXPECT_EQ(got, c.expected) << c.ticks << " " << c.boot << " " << c.hz;
        if (got) {
            // Microseconds that count a whole second would be carried into seconds, so every
            // result stays below one million.
            EXPECT_LT(got->microseconds, 1000000u);
        }
    }
}

TEST(ProcessStatLive, ReadsAForkedChildAndSeesItsZombie) {
    timespec before{};
    clock_gettime(CLOCK_REALTIME, &before);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child closes the write end so that only the parent holds it; its read then returns
        // once the parent closes it.
        close(ready[1]);
        char byte = 0;
        (void)!read(ready[0], &byte, 1);  // exit when the parent says so
        _exit(0);
    }
    close(ready[0]);

    auto stat = ProcessStat::read(child);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->pid, child);
    EXPECT_EQ(stat->parentPid, getpid());
    EXPECT_FALSE(stat->exited());
    auto start = stat->startTime();
    ASSERT_TRUE(start);
    // The by-pid shortcut must agree with reading the stat and converting its start ticks.
    EXPECT_EQ(ProcessStat::startTimeOf(child), start);
    // btime is whole seconds and start ticks are 1/100 s, so allow a little either side.
    EXPECT_LE(start->seconds, static_cast<std::uint64_t>(before.tv_sec) + 2);
    EXPECT_GE(start->seconds + 2, static_cast<std::uint64_t>(before.tv_sec));

    close(ready[1]);
    // Wait until it is a zombie without reaping it.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the child unreaped, so its stat is still readable and
    // shows it as exited with the same start time.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    auto zombie = ProcessStat::read(child);
    ASSERT_TRUE(zombie);
    EXPECT_TRUE(zombie->exited());
    EXPECT_EQ(zombie->startTime(), start);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    // Once reaped, the pid has no entry left to read.
    EXPECT_FALSE(ProcessStat::read(child));
}

TEST(ProcessStatLive, FixtureRootIsReadInsteadOfProc) {
    // The second argument is the root read in place of /proc; a root that does not exist gives
    // nothing, and pid 0 and negative pids are refused.
    EXPECT_FALSE(ProcessStat::read(1, "/nonexistent-proc-root"));
    EXPECT_FALSE(ProcessStat::read(0));
    EXPECT_FALSE(ProcessStat::read(-3));
}

}  // namespace
}  // namespace TessivaneSensors
