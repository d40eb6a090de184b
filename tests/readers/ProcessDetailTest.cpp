/*
 * Tests for reading one process's details: parsing of its status and io text, the hex form and
 * equality of an executable identity, readings from a fake proc tree, and readings of real forked
 * children. Each reading is asked for by pid plus start time. requestFor derives that start time
 * from a tick count the way FakeProc does, so a request matches a fixture process started at those
 * ticks. isFallback checks for the reading that carries only the request, which any mismatch or
 * doubt must produce. LiveChild forks a child that blocks on a pipe, so a live, unchanging process
 * can be read and then turned into an unreaped zombie.
 */
#include "TessivaneSensors/readers/ProcessDetailHardware.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <tuple>

#include "support/ProcFixture.h"

namespace TessivaneSensors {
namespace {

using Testing::FakeProc;
using Testing::FakeProcess;

// The seconds and microseconds come from FakeProc::start, so asking with the same ticks a fixture
// process was given names exactly that process.
ProcessDetailRequest requestFor(pid_t pid, std::uint64_t ticks) {
    auto [seconds, microseconds] = FakeProc::start(ticks);
    return ProcessDetailRequest{pid, seconds, microseconds};
}

// The fallback is a default reading with only the request set; equality with it shows that every
// figure was left empty.
bool isFallback(const ProcessDetailReading& reading, const ProcessDetailRequest& request) {
    ProcessDetailReading fallback;
    fallback.request = request;
    return reading == fallback;
}

TEST(ProcessStatusParse, OwnerMemoryAndStorageTraffic) {
    // The Uid line lists the real uid first and the effective uid second. The footprint adds
    // RssAnon and VmSwap in kB: (2048 + 16) × 1024 = 2,113,536 bytes.
    auto status = ProcessStatus::parse("Name:\tx\nUid:\t1000\t1001\t1001\t1001\nRssAnon:\t  2048 kB\nVmSwap:\t16 kB\n");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->realUid, 1000u);
    EXPECT_EQ(status->effectiveUid, 1001u);
    EXPECT_EQ(status->physicalFootprint(), (2048u + 16u) * 1024u);

    // Without RssAnon or VmSwap lines the parse still succeeds, but no footprint can be derived.
    auto kernelThread = ProcessStatus::parse("Name:\tkworker\nUid:\t0\t0\t0\t0\n");
    ASSERT_TRUE(kernelThread);
    EXPECT_FALSE(kernelThread->physicalFootprint());

    // The state letter tells an exited process; a missing or empty line tells nothing.
    for (const auto& [text, state, exited] : {std::tuple{"State:\tZ (zombie)\nUid:\t1\t1\t1\t1\n", 'Z', true},
                                              std::tuple{"State:\tX (dead)\nUid:\t1\t1\t1\t1\n", 'X', true},
                                              std::tuple{"State:\tS (sleeping)\nUid:\t1\t1\t1\t1\n", 'S', false},
                                              std::tuple{"State:\t\nUid:\t1\t1\t1\t1\n", '?', false},
                                              std::tuple{"Uid:\t1\t1\t1\t1\n", '?', false}}) {
        auto parsed = ProcessStatus::parse(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->state, state) << text;
        EXPECT_EQ(parsed->exited(), exited) << text;
    }

    // Rejected in turn: empty text, no Uid line, a Uid line of two fields, a non-numeric uid, a
    // uid beyond 32 bits, a unit other than kB, and a negative size.
    for (const char* bad : {"", "Name:\tx\n", "Uid:\t1\t2\n", "Uid:\tx\t1\t1\t1\n", "Uid:\t1\t99999999999\t1\t1\n",
                            "Uid:\t1\t1\t1\t1\nRssAnon:\t12 MB\n", "Uid:\t1\t1\t1\t1\nVmSwap:\t-1 kB\n"}) {
        EXPECT_FALSE(ProcessStatus::parse(bad)) << bad;
    }

    auto io = ProcessIO::parse("rchar: 5\nread_bytes: 4096\nwrite_bytes: 8192\ncancelled_write_bytes: 0\n");
    ASSERT_TRUE(io);
    EXPECT_EQ(io->readBytes, 4096u);
    EXPECT_EQ(io->writeBytes, 8192u);
    // Both read_bytes and write_bytes must be present and numeric; rchar and the other lines are
    // not required.
    EXPECT_FALSE(ProcessIO::parse("read_bytes: 1\n"));
    EXPECT_FALSE(ProcessIO::parse("read_bytes: x\nwrite_bytes: 1\n"));
}

TEST(ExecutableIdentityHex, LowerCaseTwoDigitsPerByte) {
    ExecutableIdentity identity;
    // i × 17 gives 0x00, 0x11 … 0xff. The first two bytes are then set so that the expected text
    // shows the zero padding of single-digit bytes.
    for (std::size_t i = 0; i < 16; ++i) identity.bytes[i] = static_cast<std::uint8_t>(i * 17 % 256);
    identity.bytes[0] = 0x00;
    identity.bytes[1] = 0x0a;
    EXPECT_EQ(identity.hex(), "000a2233445566778899aabbccddeeff");
    // The same five arguments give equal identities, and changing any one of the arguments tried
    // gives a different identity.
    auto a = ExecutableIdentity::of(1, 2, 3, 4, 5);
    ASSERT_TRUE(a);
    EXPECT_EQ(a, ExecutableIdentity::of(1, 2, 3, 4, 5));
    EXPECT_NE(a, ExecutableIdentity::of(1, 2, 3, 4, 6));
    EXPECT_NE(a, ExecutableIdentity::of(1, 3, 3, 4, 5));
}

// The figures expected here are those of a fixture process left at its defaults, apart from the
// pid and the start ticks in the request.
TEST(ProcessDetailFixture, ReadsEveryFigureOfTheProcessAskedAbout) {
    FakeProc proc;
    proc.add(FakeProcess{.pid = 4242});
    ProcessDetailHardware reader{ProcessSource(proc.root())};
    auto request = requestFor(4242, 12345);
    auto reading = reader.reading(request);
    EXPECT_EQ(reading.request, request);
    EXPECT_EQ(reading.startAbsolute, 12345u);
    ASSERT_TRUE(reading.executableUUID);
    EXPECT_EQ(reading.executableUUID->size(), 32u);
    EXPECT_EQ(reading.executableUUID->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(reading.physicalFootprint, (2048u + 16u) * 1024u);
    EXPECT_EQ(reading.diskReadBytes, 4096u);
    EXPECT_EQ(reading.diskWriteBytes, 8192u);
    EXPECT_EQ(reading.threads, 3);
    EXPECT_TRUE(reading.isValid());
}

// Each case changes either the fixture process or the request, never both. Every case must still
// give the fallback, and the fallback must itself be valid.
TEST(ProcessDetailFixture, AnyDoubtGivesTheRequestAlone) {
    struct Case {
        const char* label;
        std::function<void(FakeProcess&)> change;
        std::function<ProcessDetailRequest(const ProcessDetailRequest&)> ask;
    };
    auto same = [](const ProcessDetailRequest& r) { return r; };
    const Case cases[] = {
        {"microseconds off by one", [](FakeProcess&) {},
         [](ProcessDetailRequest r) { return ++r.startMicroseconds, r; }},
        {"seconds off by one", [](FakeProcess&) {}, [](ProcessDetailRequest r) { return --r.startSeconds, r; }},
        {"another user", [](FakeProcess& p) { p.uid = ::geteuid() + 1; }, same},
        {"zombie", [](FakeProcess& p) { p.state = 'Z'; }, same},
        {"no such process", [](FakeProcess&) {}, [](ProcessDetailRequest r) { return r.pid = 4343, r; }},
        {"no storage figures", [](FakeProcess& p) { p.io.reset(); }, same},
        {"no executable", [](FakeProcess& p) { p.executable.clear(); }, same},
        {"no memory map", [](FakeProcess& p) { p.anonymousKilobytes.reset(); }, same},
        {"negative thread count", [](FakeProcess& p) { p.threads = -1; }, same},
        {"start ticks of 0", [](FakeProcess& p) { p.startTicks = 0; },
         [](const ProcessDetailRequest& r) {
             // The request matches the process's start exactly, so only the zero start ticks can
             // cause the refusal.
             auto [s, u] = FakeProc::start(0);
             return ProcessDetailRequest{r.pid, s, u};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh tree for each case keeps one case's change from reaching the next.
        FakeProc proc;
        FakeProcess process{.pid = 4242};
        c.change(process);
        proc.add(process);
        auto request = c.ask(requestFor(4242, 12345));
        auto reading = ProcessDetailHardware(ProcessSource(proc.root())).reading(request);
        EXPECT_TRUE(isFallback(reading, request));
        EXPECT_TRUE(reading.isValid());
    }
}

TEST(ProcessDetailFixture, OneReadingPerRequestInOrderAndUptimeAfterTheLast) {
    FakeProc proc;
    proc.add(FakeProcess{.pid = 20, .startTicks = 500});
    proc.add(FakeProcess{.pid = 10, .startTicks = 400});
    double clock = 100;
    ProcessDetailHardware reader{ProcessSource(proc.root()), [&] { return clock += 1; }};

    // Pid 30 does not exist and pid 10 was not started at tick 401. Both requests still get a
    // reading, in request order, carrying only their request.
    const std::vector<ProcessDetailRequest> requests = {requestFor(30, 1), requestFor(20, 500), requestFor(10, 400),
                                                        requestFor(10, 401)};
    auto snapshot = reader.read(requests);
    EXPECT_EQ(snapshot.version, 1);
    EXPECT_EQ(snapshot.uptime, 101);  // the clock is read once, after the readings
    ASSERT_EQ(snapshot.readings.size(), 4u);
    for (std::size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(snapshot.readings[i].request, requests[i]);
    EXPECT_FALSE(snapshot.readings[0].startAbsolute);
    EXPECT_EQ(snapshot.readings[1].startAbsolute, 500u);
    EXPECT_EQ(snapshot.readings[2].startAbsolute, 400u);
    EXPECT_FALSE(snapshot.readings[3].startAbsolute);
    EXPECT_TRUE(snapshot.isValid(101, requests));

    // An empty list of requests still gives a versioned snapshot, with no readings.
    auto empty = reader.read({});
    EXPECT_EQ(empty.version, 1);
    EXPECT_TRUE(empty.readings.empty());
}

// A real child of this test, stopped until released; reaped by the owner.
struct LiveChild {
    // Stays -1 if the pipe or the fork failed, which the tests check before using the child.
    pid_t pid = -1;
    // The write end of the pipe; the child exits once this end is closed.
    int release = -1;

    explicit LiveChild(std::function<void()> before = {}) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        // The child closes its copy of the write end, so closing the parent's copy gives it
        // end-of-file. _exit keeps it from running the test program's exit handlers.
        if (pid == 0) {
            close(fds[1]);
            if (before) before();
            char byte;
            (void)!read(fds[0], &byte, 1);
            _exit(0);
        }
        close(fds[0]);
        release = fds[1];
    }
    // Closing the write end releases the child. Resetting to -1 makes a second call, as from the
    // destructor, do nothing.
    void finish() {
        if (release >= 0) close(release), release = -1;
    }
    ~LiveChild() {
        finish();
        // Reaping here leaves no zombie behind, even after a test has waited with WNOWAIT.
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    ProcessDetailRequest request() const {
        auto start = ProcessStat::startTimeOf(pid);
        // If the start time cannot be read, seconds 1 and microseconds 0 stand in, a request
        // expected not to match the child.
        return ProcessDetailRequest{pid, start ? start->seconds : 1, start ? start->microseconds : 0};
    }
};

TEST(ProcessDetailLive, ReadsAForkedChildFullyAndRefusesAlmostTheSameIdentity) {
    LiveChild child;
    ASSERT_GT(child.pid, 0);
    auto request = child.request();
    auto reading = ProcessDetailHardware::snapshot({request}).readings.at(0);
    ASSERT_TRUE(reading.startAbsolute) << "pid " << child.pid;
    EXPECT_EQ(reading.startAbsolute, ProcessStat::read(child.pid)->startTicks);
    EXPECT_TRUE(reading.physicalFootprint && reading.diskReadBytes && reading.diskWriteBytes);
    // The child is blocked in read on its only thread.
    EXPECT_EQ(reading.threads, 1);
    EXPECT_TRUE(reading.isValid());
    // The child runs this very test program.
    auto self = ProcessDetailHardware::snapshot({ProcessDetailRequest{getpid(), 1, 0}});
    // The test process exists, but a start of 1 s, 0 µs is not its start, so its reading stays
    // empty.
    EXPECT_FALSE(self.readings[0].startAbsolute);
    auto again = ProcessDetailHardware::snapshot({request}).readings.at(0);
    // A second reading of the same child gives the same executable identity.
    EXPECT_EQ(again.executableUUID, reading.executableUUID);

    auto off = request;
    // The modulo keeps the microseconds within 0 to 999999 while moving them by one.
    off.startMicroseconds = (off.startMicroseconds + 1) % 1000000;
    EXPECT_TRUE(isFallback(ProcessDetailHardware::snapshot({off}).readings[0], off));

    // Exited but not reaped.
    child.finish();
    siginfo_t info{};
    // WNOWAIT leaves the exited child unreaped, so it is read as a zombie; the destructor reaps it
    // later.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_TRUE(isFallback(ProcessDetailHardware::snapshot({request}).readings[0], request));
}

TEST(ProcessDetailLive, AProcessOfAnotherUserGivesTheRequestAlone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process as nobody";
    // The group is dropped before the user, since setgid would no longer be allowed once the child
    // runs as 65534.
    LiveChild child([] { (void)!setgid(65534), (void)!setuid(65534); });
    ASSERT_GT(child.pid, 0);
    // Wait until the child has dropped to nobody.
    for (int i = 0; i < 2000; ++i) {
        auto source = ProcessSource();
        auto handle = source.open(child.pid);
        auto record = handle ? handle->record() : std::nullopt;
        if (record && record->effectiveUid == 65534) break;
        usleep(1000);
    }
    auto request = child.request();
    EXPECT_TRUE(isFallback(ProcessDetailHardware::snapshot({request}).readings[0], request));
}

}  // namespace
}  // namespace TessivaneSensors
