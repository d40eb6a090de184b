#include "TessivaneSensors/readers/ProcessInventoryHardware.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "support/ProcFixture.h"
#include "TessivaneSensors/wire/SensorTransportSocket.h"

namespace TessivaneSensors {
namespace {

using Testing::FakeProc;
using Testing::FakeProcess;

ProcessInventoryReading makeReading(std::int32_t pid, std::uint64_t resident, std::optional<std::uint64_t> footprint) {
    ProcessInventoryReading reading;
    reading.pid = pid;
    reading.name = "p" + std::to_string(pid);
    reading.startSeconds = 1700000000;
    reading.residentBytes = resident;
    reading.physicalFootprint = footprint;
    return reading;
}

std::set<std::int32_t> pids(const std::vector<ProcessInventoryReading>& readings) {
    std::set<std::int32_t> out;
    for (const auto& r : readings) out.insert(r.pid);
    return out;
}

bool ascendingPids(const std::vector<ProcessInventoryReading>& readings) {
    return std::adjacent_find(readings.begin(), readings.end(),
                              [](const auto& a, const auto& b) { return a.pid >= b.pid; }) == readings.end();
}

TEST(ProcessInventoryRead, ResidentSizeComesFromVmRssElseStatmAndTheStatLineOnlyWithoutEither) {
    // The stat line's resident figure is a cached approximation; status and statm hold the count
    // ps shows.
    FakeProc proc;
    proc.add(FakeProcess{.pid = 99, .name = "status", .residentPages = 100, .statmPages = 250, .residentKilobytes = 1500});
    proc.add(FakeProcess{.pid = 100, .name = "exact", .residentPages = 100, .statmPages = 250});
    proc.add(FakeProcess{.pid = 101, .name = "old-tree", .residentPages = 70, .statmPages = std::nullopt});
    double clock = 50;
    ProcessInventoryHardware reader{ProcessSource(proc.root()), [&] { return clock += 0.001; }};
    auto snapshot = reader.read(100);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->readings.size(), 3u);
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    EXPECT_EQ(snapshot->readings[0].residentBytes, 1500u * 1024u);
    EXPECT_EQ(snapshot->readings[1].residentBytes, 250u * page);
    EXPECT_EQ(snapshot->readings[2].residentBytes, 70u * page);
}

TEST(ProcessInventorySelect, QuotasPreferredPidAndResidentOrderFillTheRest) {
    // Resident memory grows with the pid, footprint shrinks with it, so the two quotas pick
    // opposite ends of the list.
    std::vector<ProcessInventoryReading> readings;
    for (std::int32_t pid = 600; pid >= 1; --pid) readings.push_back(makeReading(pid, pid * 4096u, (601u - pid) * 4096u));
    bool incomplete = false;
    auto selection = ProcessInventoryHardware::select(readings, 300, incomplete);
    EXPECT_TRUE(incomplete);
    ASSERT_EQ(selection.size(), 512u);
    EXPECT_TRUE(ascendingPids(selection));
    std::set<std::int32_t> expected;
    for (std::int32_t pid = 1; pid <= 255; ++pid) expected.insert(pid);  // footprint quota
    expected.insert(300);                                                   // the asking process
    for (std::int32_t pid = 346; pid <= 600; ++pid) expected.insert(pid);  // resident quota
    expected.insert(345);                                                   // next in resident order
    EXPECT_EQ(pids(selection), expected);
}

TEST(ProcessInventorySelect, TiesGoToTheSmallerPidAndSmallListsPassWhole) {
    std::vector<ProcessInventoryReading> readings;
    // 513 readings with one resident size and no footprint: the last place goes by pid.
    for (std::int32_t pid = 1000; pid < 1513; ++pid) readings.push_back(makeReading(pid, 8192, std::nullopt));
    bool incomplete = false;
    auto selection = ProcessInventoryHardware::select(readings, 1512, incomplete);
    EXPECT_TRUE(incomplete);
    ASSERT_EQ(selection.size(), 512u);
    EXPECT_EQ(selection.front().pid, 1000);
    EXPECT_EQ(selection.back().pid, 1512);  // preferred
    EXPECT_EQ(pids(selection).count(1510), 1u);
    EXPECT_EQ(pids(selection).count(1511), 0u);  // the largest pid of the tie loses

    readings.resize(512);
    incomplete = false;
    for (std::int32_t preferred : {-1, 0, 1000, 99999}) {
        auto all = ProcessInventoryHardware::select(readings, preferred, incomplete);
        EXPECT_EQ(all.size(), 512u);
        EXPECT_FALSE(incomplete);
        EXPECT_TRUE(ascendingPids(all));
    }
}

TEST(ProcessInventoryFitting, IconPathsGoOnlyWhenTheReplyIsOverTheLimit) {
    ProcessInventorySnapshot snapshot;
    snapshot.uid = geteuid();
    for (std::int32_t pid = 2; pid < 40; ++pid) {
        auto reading = makeReading(pid, 1, 1);
        reading.iconBundlePath = "/Applications/App " + std::to_string(pid) + ".app";
        snapshot.readings.push_back(reading);
    }
    const std::size_t size = snapshot.encode().size();
    auto kept = ProcessInventoryHardware::fitting(snapshot, size);
    EXPECT_EQ(kept, snapshot);
    auto cut = ProcessInventoryHardware::fitting(snapshot, size - 1);
    EXPECT_FALSE(cut.incomplete);
    for (const auto& reading : cut.readings) EXPECT_FALSE(reading.iconBundlePath);
    EXPECT_EQ(cut.readings.size(), snapshot.readings.size());

    // The real limit: a full list of long bundle paths does not fit, and loses them.
    ProcessInventorySnapshot big;
    big.uid = geteuid();
    for (std::int32_t pid = 2; pid < 514; ++pid) {
        auto reading = makeReading(pid, 1, 1);
        reading.iconBundlePath = "/" + std::string(600, 'a') + ".app";
        big.readings.push_back(reading);
    }
    ASSERT_GT(big.encode().size(), 262144u);
    for (const auto& reading :
         ProcessInventoryHardware::fitting(big, static_cast<std::size_t>(SensorTransport::maximumInventoryPacket)).readings) {
        EXPECT_FALSE(reading.iconBundlePath);
    }
}

TEST(ProcessInventoryName, DropsOnlyACharacterCutAtTheEnd) {
    struct Case {
        std::string bytes;
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"bash", "bash"},
        {"", std::nullopt},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"caf\xC3", "caf"},                       // two-byte character cut after one
        {"x\xF0\x9F\x98", "x"},                   // four-byte character cut after three
        {"\xF0\x9F\x98", std::nullopt},           // nothing left
        {"a\xFF" "bcdef", std::nullopt},          // broken in the middle
        {"ab\xFF\xFF\xFF\xFF", std::nullopt},     // more than three bad bytes at the end
    };
    for (const auto& c : cases) EXPECT_EQ(ProcessInventoryHardware::decodeName(c.bytes), c.name) << c.bytes;
}

TEST(ProcessInventoryFixture, ReadsTheUsersProcessesAndLeavesOutTheRest) {
    FakeProc proc;
    const uid_t me = geteuid();
    proc.add(FakeProcess{.pid = 100, .name = "Editor", .parent = 1, .startTicks = 1000,
                         .executable = "/Applications/Editor.app/Contents/MacOS/Editor"});
    proc.add(FakeProcess{.pid = 101, .name = "helper", .parent = 100, .startTicks = 2000,
                         .executable = "/usr/libexec/helper"});
    proc.add(FakeProcess{.pid = 102, .name = "gone", .state = 'Z', .parent = 100, .startTicks = 2100,
                         .anonymousKilobytes = std::nullopt, .executable = ""});
    proc.add(FakeProcess{.pid = 103, .name = "other", .uid = me + 1});
    proc.add(FakeProcess{.pid = 104, .name = "caf\xC3\xA9\xC3", .startTicks = 3000});
    proc.add(FakeProcess{.pid = 105, .name = "self-parent", .parent = 105});
    double clock = 50;
    ProcessInventoryHardware reader{ProcessSource(proc.root()), [&] { return clock += 0.001; }};
    auto snapshot = reader.read(101);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->incomplete);  // pid 105 names itself as its parent
    EXPECT_EQ(snapshot->uid, me);
    ASSERT_EQ(pids(snapshot->readings), (std::set<std::int32_t>{100, 101, 102, 104}));
    const auto& editor = snapshot->readings[0];
    const auto& helper = snapshot->readings[1];
    const auto& zombie = snapshot->readings[2];
    const auto& cafe = snapshot->readings[3];
    const std::string bundle = (proc.files() / "Applications/Editor.app").string();
    EXPECT_EQ(editor.iconBundlePath, bundle);
    EXPECT_EQ(helper.iconBundlePath, bundle);  // inherited from its older parent
    EXPECT_EQ(helper.parentPID, 100);
    EXPECT_EQ(helper.physicalFootprint, (2048u + 16u) * 1024u);
    EXPECT_EQ(helper.userTicks, 10u);
    EXPECT_EQ(helper.residentBytes, 100u * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE)));
    auto [seconds, micro] = FakeProc::start(2000);
    EXPECT_EQ(helper.startSeconds, seconds);
    EXPECT_EQ(helper.startMicroseconds, micro);
    // A zombie is listed, without the figures that need a trusted sample.
    EXPECT_EQ(zombie.name, "gone");
    EXPECT_FALSE(zombie.physicalFootprint);
    EXPECT_FALSE(zombie.parentPID);
    EXPECT_FALSE(zombie.iconBundlePath);
    EXPECT_EQ(cafe.name, "caf\xC3\xA9");

    FakeProc others;
    others.add(FakeProcess{.pid = 7, .uid = me + 1});
    EXPECT_FALSE(ProcessInventoryHardware(ProcessSource(others.root())).read(7));
    EXPECT_FALSE(ProcessInventoryHardware(ProcessSource("/nonexistent")).read(7));
}

TEST(ProcessInventoryFixture, AKernelThreadIsReadFromItsStatusLineAlone) {
    FakeProc proc;
    // The fixture gives the thread an application's executable and a statm file, which a real
    // kernel thread never has, and no status: reading any of them would show in the reading.
    proc.add(FakeProcess{.pid = 2, .name = "kthreadd", .parent = 0, .flags = 0x00208040, .residentPages = 0,
                         .statmPages = 250, .anonymousKilobytes = std::nullopt, .swapKilobytes = std::nullopt,
                         .executable = "/Applications/Editor.app/Contents/MacOS/Editor"});
    std::filesystem::remove(std::filesystem::path(proc.root()) / "2" / "status");
    ProcessInventoryHardware reader{ProcessSource(proc.root()), [clock = 50.0]() mutable { return clock += 0.001; }};
    // A kernel thread is root's alone, whoever owns the fixture's folder.
    if (geteuid() != 0) {
        EXPECT_FALSE(reader.read(0));
        return;
    }
    auto snapshot = reader.read(0);
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->incomplete);
    ASSERT_EQ(snapshot->readings.size(), 1u);
    const auto& thread = snapshot->readings[0];
    EXPECT_EQ(thread.name, "kthreadd");
    EXPECT_EQ(thread.parentPID, 0);
    EXPECT_EQ(thread.residentBytes, 0u);
    EXPECT_FALSE(thread.physicalFootprint);
    EXPECT_FALSE(thread.iconBundlePath);
}

TEST(ProcessInventoryFixture, AProcessOfTheUserThatCannotBeReadIsLeftOutAndCounted) {
    // Its folder says it is the user's: a file that cannot be read loses it and marks the
    // inventory incomplete; a status that names another user (a set-user-ID program run since)
    // only leaves it out.
    struct Case {
        const char* what;
        const char* missing;  // a file taken out of its folder
        uid_t statusUid;
        bool incomplete;
    };
    const uid_t me = geteuid();
    const Case cases[] = {
        {"no status line", "stat", me, true},
        {"no status", "status", me, true},
        {"someone else's now", nullptr, me + 1, false},
    };
    for (const Case& c : cases) {
        FakeProc proc;
        proc.add(FakeProcess{.pid = 10});
        proc.add(FakeProcess{.pid = 11, .uid = c.statusUid});
        if (c.missing) std::filesystem::remove(std::filesystem::path(proc.root()) / "11" / c.missing);
        ProcessInventoryHardware reader{ProcessSource(proc.root()), [clock = 50.0]() mutable { return clock += 0.001; }};
        auto snapshot = reader.read(11);
        ASSERT_TRUE(snapshot) << c.what;
        EXPECT_EQ(pids(snapshot->readings), (std::set<std::int32_t>{10})) << c.what;
        EXPECT_EQ(snapshot->incomplete, c.incomplete) << c.what;
    }
}

TEST(ProcessInventoryFixture, AnExitSeenInTheStatusLeavesOutTheFiguresOfAnUnchangedProcess) {
    // The status line still showed it running; its status, read later, shows it gone.
    FakeProc proc;
    proc.add(FakeProcess{.pid = 100, .name = "Editor", .startTicks = 1000,
                         .executable = "/Applications/Editor.app/Contents/MacOS/Editor"});
    const auto status = std::filesystem::path(proc.root()) / "100" / "status";
    std::string text = Testing::readFile(status);
    text.replace(text.find("State:\tS (sleeping)"), 19, "State:\tZ (zombie)");
    Testing::writeFile(status, text);
    ProcessInventoryHardware reader{ProcessSource(proc.root()), [clock = 50.0]() mutable { return clock += 0.001; }};
    auto snapshot = reader.read(100);
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->readings.size(), 1u);
    const auto& reading = snapshot->readings[0];
    EXPECT_EQ(reading.name, "Editor");
    EXPECT_FALSE(reading.physicalFootprint);
    EXPECT_FALSE(reading.parentPID);
    EXPECT_FALSE(reading.iconBundlePath);
}

TEST(ProcessInventoryFixture, AnotherProgramRunWhileItsStatusIsReadLeavesOutItsFigures) {
    // The status is a pipe here: the reader's open of it waits for this test's open, which
    // comes after the first read of the executable's path; the program is changed before the
    // status is written, so the second read of the path sees the other program.
    FakeProc proc;
    proc.add(FakeProcess{.pid = 100, .name = "Editor", .startTicks = 1000,
                         .executable = "/Applications/Editor.app/Contents/MacOS/Editor"});
    const auto folder = std::filesystem::path(proc.root()) / "100";
    const std::string text = Testing::readFile(folder / "status");
    std::filesystem::remove(folder / "status");
    ASSERT_EQ(::mkfifo((folder / "status").c_str(), 0600), 0);
    std::thread exec([&] {
        const int pipe = ::open((folder / "status").c_str(), O_WRONLY | O_CLOEXEC);
        std::filesystem::remove(folder / "exe");
        std::filesystem::create_symlink(proc.files() / "usr/bin/other", folder / "exe");
        if (pipe >= 0) {
            EXPECT_EQ(::write(pipe, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ::close(pipe);
        }
    });
    ProcessInventoryHardware reader{ProcessSource(proc.root()), [clock = 50.0]() mutable { return clock += 0.001; }};
    auto snapshot = reader.read(100);
    {
        // A reader that never opened the status would leave the thread waiting in its open.
        UniqueFd release(::open((folder / "status").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        exec.join();
    }
    ASSERT_TRUE(snapshot);
    ASSERT_EQ(snapshot->readings.size(), 1u);
    const auto& reading = snapshot->readings[0];
    EXPECT_EQ(reading.name, "Editor");
    EXPECT_GT(reading.residentBytes, 0u);
    EXPECT_FALSE(reading.physicalFootprint);
    EXPECT_FALSE(reading.parentPID);
    EXPECT_FALSE(reading.iconBundlePath);
}

TEST(ProcessInventoryFixture, TimeBudgetLeavesOutTheHighestPids) {
    FakeProc proc;
    for (pid_t pid = 10; pid < 20; ++pid) proc.add(FakeProcess{.pid = pid});
    // 0.2 s per reading of the clock: two processes fit in the half second (the third check
    // sees 0.6 s).
    double clock = 0;
    ProcessInventoryHardware reader{ProcessSource(proc.root()), [&] { return clock += 0.2; }};
    auto snapshot = reader.read(0);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->incomplete);
    EXPECT_EQ(pids(snapshot->readings), (std::set<std::int32_t>{10, 11}));

    // Exactly half a second still reads.
    std::vector<double> ticks = {0, 0.25, 0.5, 0.75};
    std::size_t next = 0;
    ProcessInventoryHardware exact{ProcessSource(proc.root()),
                                   [&] { return next < ticks.size() ? ticks[next++] : 0.75; }};
    auto cut = exact.read(0);
    ASSERT_TRUE(cut);
    EXPECT_EQ(pids(cut->readings), (std::set<std::int32_t>{10, 11}));
}

TEST(ProcessInventoryFixture, TheAskingProcessIsReadEvenWhenTheTimeRunsOutBeforeItsPid) {
    FakeProc proc;
    for (pid_t pid = 10; pid < 20; ++pid) proc.add(FakeProcess{.pid = pid});
    // The budget is gone after the first process of the walk; the asker has the highest pid.
    double clock = 0;
    ProcessInventoryHardware reader{ProcessSource(proc.root()), [&] { return clock += 0.3; }};
    auto snapshot = reader.read(19);
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->incomplete);
    EXPECT_TRUE(pids(snapshot->readings).count(19));
    EXPECT_EQ(std::count_if(snapshot->readings.begin(), snapshot->readings.end(), [](const auto& r) { return r.pid == 19; }), 1);
    EXPECT_TRUE(ascendingPids(snapshot->readings));

    // An asker that is not among the user's processes adds nothing and costs nothing.
    clock = 0;
    auto without = reader.read(4242);
    ASSERT_TRUE(without);
    EXPECT_EQ(pids(without->readings), (std::set<std::int32_t>{10}));
}

TEST(ProcessInventoryFixture, AFullListingIsIncomplete) {
    FakeProc proc;
    for (pid_t pid = 10; pid < 15; ++pid) proc.add(FakeProcess{.pid = pid});
    ProcessSource source(proc.root());
    auto cut = source.pidsOfUser(geteuid(), 3);
    ASSERT_TRUE(cut);
    EXPECT_TRUE(cut->full);
    EXPECT_EQ(cut->pids, (std::vector<pid_t>{10, 11, 12}));
    auto whole = source.pidsOfUser(geteuid(), 6);
    ASSERT_TRUE(whole);
    EXPECT_FALSE(whole->full);
    EXPECT_EQ(whole->pids.size(), 5u);
}

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

TEST(ProcessInventoryHandle, ClosesItsFolderAndFilesAndNoOtherDescriptor) {
    // The files a walk reads stay open until the handle goes and then close with the folder in
    // one call, when their numbers follow the folder's; a descriptor opened in between (by
    // another thread) is not theirs to close, and each then closes alone.
    FakeProc proc;
    proc.add(FakeProcess{.pid = 10});
    ProcessSource source(proc.root());
    UniqueFd root = source.openRoot();
    std::string buffer;
    for (const bool between : {false, true}) {
        SCOPED_TRACE(between ? "a descriptor in between" : "consecutive");
        const std::size_t before = openDescriptors();
        UniqueFd other;
        {
            std::optional<ProcessHandle> handle = source.openOfUser(root.get(), 10, geteuid());
            ASSERT_TRUE(handle);
            if (between) other = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            EXPECT_TRUE(handle->stat(buffer));
            EXPECT_TRUE(handle->status(buffer));
            // A file there is no room to keep is still read, and closed at once.
            EXPECT_TRUE(handle->stat(buffer));
            EXPECT_EQ(openDescriptors(), before + 3 + (between ? 1 : 0));
        }
        EXPECT_EQ(openDescriptors(), before + (between ? 1 : 0));
        if (between) {
            EXPECT_EQ(::fcntl(other.get(), F_GETFD), FD_CLOEXEC);
        }
    }
}

TEST(ProcessInventoryLive, TheFolderOwnerIsTheEffectiveUserEvenOfAnUndumpableProcess) {
    // The kernel shows each /proc/<pid> folder as owned by the process's effective uid, while
    // the files inside an undumpable process's folder are root's: whose process it is, is told
    // by its folder alone.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as nobody";
    int ready[2];
    int hold[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        ::close(hold[1]);
        char byte = 1;
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0 ||
            ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0 || ::write(ready[1], &byte, 1) != 1)
            ::_exit(1);
        (void)!::read(hold[0], &byte, 1);  // until the test closes its end
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    char byte = 0;
    const bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);

    ProcessSource source;
    UniqueFd root = source.openRoot();
    struct stat status {};
    const std::string statusPath = "/proc/" + std::to_string(child) + "/status";
    const bool undumpable = started && ::stat(statusPath.c_str(), &status) == 0 && status.st_uid == 0;
    const bool nobodys = source.ofUser(root.get(), child, 65534);
    const bool roots = source.ofUser(root.get(), child, 0);
    ::close(hold[1]);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);

    ASSERT_TRUE(undumpable) << "the child did not become an undumpable process of nobody";
    EXPECT_TRUE(nobodys);
    EXPECT_FALSE(roots);

    // So a folder of root's is root's process, never another user's.
    FakeProc proc;
    proc.add(FakeProcess{.pid = 10, .uid = 65534});
    ProcessSource fixture(proc.root());
    UniqueFd fixtureRoot = fixture.openRoot();
    EXPECT_FALSE(fixture.ofUser(fixtureRoot.get(), 10, 65534));
    EXPECT_TRUE(fixture.ofUser(fixtureRoot.get(), 10, 0));
}

TEST(ProcessInventoryLive, ListsThisProcessOnTheRealMachine) {
    // A clock that stands still: on a loaded machine the half-second budget could otherwise
    // stop before this process's pid is reached.
    ProcessInventoryHardware reader{ProcessSource(), [] { return 100.0; }};
    auto snapshot = reader.read(getpid());
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->isValid(100.0));
    EXPECT_TRUE(ProcessInventoryHardware::snapshot(getpid()));
    EXPECT_TRUE(ascendingPids(snapshot->readings));
    auto self = std::find_if(snapshot->readings.begin(), snapshot->readings.end(),
                             [](const auto& r) { return r.pid == getpid(); });
    ASSERT_NE(self, snapshot->readings.end());
    EXPECT_EQ(self->parentPID, getppid());
    auto start = ProcessStat::startTimeOf(getpid());
    ASSERT_TRUE(start);
    EXPECT_EQ(self->startSeconds, start->seconds);
    EXPECT_EQ(self->startMicroseconds, start->microseconds);
    EXPECT_GT(self->residentBytes, 0u);
    EXPECT_TRUE(self->physicalFootprint);
}

}  // namespace
}  // namespace TessivaneSensors
