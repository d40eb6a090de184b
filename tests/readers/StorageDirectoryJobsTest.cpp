#include "TessivaneSensors/readers/StorageDirectoryJobs.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "support/TestSupport.h"
#include "TessivaneSensors/wire/StorageDirectorySnapshot.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Phase = StorageDirectorySnapshot::Phase;
using Action = StorageDirectoryRequest::Action;

StorageDirectoryRequest request(Action action, const UUID& id, std::string path = "", bool recursive = false) {
    StorageDirectoryRequest r;
    r.action = action;
    r.jobID = id;
    r.relativePath = std::move(path);
    r.recursive = recursive;
    return r;
}

// Waits (bounded, never asserted on time) until `condition` holds.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

std::optional<StorageDirectorySnapshot> decode(const std::optional<std::string>& reply,
                                               const StorageDirectoryRequest& asked) {
    if (!reply || reply->empty()) return std::nullopt;
    EXPECT_LE(reply->size(), 1048576u);
    auto snapshot = StorageDirectorySnapshot::decode(*reply, asked);
    EXPECT_TRUE(snapshot) << "reply does not decode: " << reply->substr(0, 300);
    return snapshot;
}

// Polls until the job has reached one of its final phases.
StorageDirectorySnapshot finish(StorageDirectoryJobs& jobs, const StorageDirectoryRequest& start) {
    auto poll = start;
    poll.action = Action::poll;
    std::optional<StorageDirectorySnapshot> last;
    eventually([&] {
        last = decode(jobs.reply(poll), poll);
        return last && (last->phase == Phase::complete || last->phase == Phase::failed);
    });
    EXPECT_TRUE(last);
    return last.value_or(StorageDirectorySnapshot{});
}

const StorageDirectoryEntry* entry(const StorageDirectorySnapshot& snapshot, std::string_view path) {
    for (const auto& e : snapshot.entries)
        if (e.relativePath == path) return &e;
    return nullptr;
}

// A stand-in for du whose misbehaviour is the point of a test. It records its pid in `marks`.
struct FakeDu {
    fs::path program;
    fs::path marks;

    FakeDu(const Testing::TempDir& dir, const std::string& body) : program(dir / "bin" / "du"), marks(dir / "marks") {
        fs::create_directories(marks);
        Testing::writeFile(program, "#!/bin/sh\necho $$ > '" + marks.string() + "/pid.'$$\n" + body + "\n");
        fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    }
    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        for (const auto& file : fs::directory_iterator(marks)) {
            auto name = file.path().filename().string();
            if (name.rfind("pid.", 0) == 0) out.push_back(std::stoi(name.substr(4)));
        }
        return out;
    }
    bool started() const { return !pids().empty(); }
    // Every du run has been reaped: its pid no longer names a process (or names a stranger).
    bool allGone() const {
        for (pid_t pid : pids()) {
            std::string text;
            try {
                text = Testing::readFile("/proc/" + std::to_string(pid) + "/cmdline");
            } catch (const std::exception&) {
                continue;  // gone
            }
            if (text.find(program.string()) != std::string::npos) return false;
        }
        return true;
    }
};

constexpr const char* kHangs = "while :; do sleep 0.05; done";

// Whether `pid`, a child of this process, has been reaped (by whichever of its threads).
bool reaped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// Waits a bounded time for the `du` `pid` to be reaped; a failure names it.
::testing::AssertionResult duReaped(pid_t pid, const char* which) {
    constexpr auto limit = 30s;
    if (eventually([&] { return reaped(pid); }, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << which << " (pid " << pid << ") was not reaped within "
                                         << std::chrono::seconds(limit).count() << " s";
}

// Waits a bounded time for a `du` other than `known` to record itself; its pid, or 0.
pid_t nextDu(const FakeDu& du, const std::set<pid_t>& known) {
    pid_t found = 0;
    eventually(
        [&] {
            for (pid_t pid : du.pids())
                if (!known.count(pid)) found = pid;
            return found != 0;
        },
        30s);
    return found;
}

// Tells when a manager's state is gone: a token that only the manager's clock holds expires once
// the manager and its worker, which may outlive it, have both let go of it.
struct StateEnd {
    std::shared_ptr<int> token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;

    std::function<double()> clock(std::function<double()> inner) {
        return [held = std::move(token), inner = std::move(inner)] {
            (void)held;
            return inner();
        };
    }
    bool reached() const { return eventually([&] { return watch.expired(); }, 30s); }
};

// Holds the worker where it is called, as a slow system call would, until released.
struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;

    void operator()() {
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    }
    bool waitHeld() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return held; });
    }
    void release() {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    }
};

struct Manual {
    std::shared_ptr<std::atomic<double>> time = std::make_shared<std::atomic<double>>(1000.0);
    std::function<double()> clock() const {
        return [t = time] { return t->load(); };
    }
    void advance(double seconds) { *time = *time + seconds; }
};

TEST(StorageDuOutput, OnlyTheExactOneLineAnswerCounts) {
    struct Case {
        std::string output;
        std::optional<std::uint64_t> bytes;
    };
    const Case cases[] = {
        {"12\t.\n", 12288},
        {"0\t.\n", 0},
        {"12\t/home/user\n", std::nullopt},
        {"12\t.", std::nullopt},
        {"12 .\n", std::nullopt},
        {"\t.\n", std::nullopt},
        {"x12\t.\n", std::nullopt},
        {"+12\t.\n", std::nullopt},
        {" 12\t.\n", std::nullopt},
        {"\xff\t.\n", std::nullopt},
        {"18014398509481983\t.\n", 18014398509481983ull * 1024},
        {"18014398509481984\t.\n", std::nullopt},  // 2^54 KiB overflows 64 bits in bytes
        {"99999999999999999999999\t.\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(StorageDirectoryJobs::parseDuOutput(c.output), c.bytes) << c.output;
}

TEST(StorageLocalFileSystems, NetworkAndUserSpaceMountsAreRefused) {
    for (long type : {0xEF53L, 0x01021994L, 0x9123683EL, 0x58465342L, 0x794C7630L}) {  // ext4 tmpfs btrfs xfs overlay
        EXPECT_TRUE(StorageDirectoryJobs::isLocalFileSystem(type)) << std::hex << type;
    }
    for (long type : {0x6969L, 0x65735546L, 0xFF534D42L, 0xFE534D42L, 0x517BL, 0x01021997L}) {
        EXPECT_FALSE(StorageDirectoryJobs::isLocalFileSystem(type)) << std::hex << type;
    }
}

TEST(StorageRequests, RefusalsAnswerNothing) {
    Testing::TempDir home;
    StorageDirectoryJobs jobs({.homePath = home.path().string()});
    const UUID id = UUID::random();

    auto bad = request(Action::start, id, "../etc");
    EXPECT_FALSE(jobs.reply(bad));
    bad = request(Action::start, id);
    bad.version = 2;
    EXPECT_FALSE(jobs.reply(bad));
    EXPECT_FALSE(jobs.reply(request(Action::poll, id)));
    EXPECT_FALSE(jobs.reply(request(Action::cancel, id)));
    jobs.stop();  // nothing to stop

    for (const std::string& home : {std::string(), std::string("relative/home"), std::string("/with\0nul", 9)}) {
        StorageDirectoryJobs broken({.homePath = home});
        EXPECT_FALSE(broken.reply(request(Action::start, id)));
    }
}

TEST(StorageJobs, EmptyFolderGoesFromListingToCompleteWithItsSize) {
    Testing::TempDir home;
    fs::create_directory(home / "empty");
    StorageDirectoryJobs jobs({.homePath = home.path().string()});
    auto start = request(Action::start, UUID::random(), "empty");
    auto first = decode(jobs.reply(start), start);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->phase, Phase::listing);
    EXPECT_TRUE(first->entries.empty());
    EXPECT_FALSE(first->incomplete);
    EXPECT_FALSE(first->totalBytes);
    EXPECT_EQ(first->homePath, home.path().string());

    auto done = finish(jobs, start);
    EXPECT_EQ(done.phase, Phase::complete);
    EXPECT_TRUE(done.entries.empty());
    EXPECT_FALSE(done.incomplete);
    ASSERT_TRUE(done.totalBytes);
    EXPECT_EQ(*done.totalBytes % 1024, 0u);
}

TEST(StorageJobs, ListsFilesByLengthFoldersByDuAndSkipsEverythingElse) {
    Testing::TempDir home;
    fs::create_directories(home / "docs" / "nested");
    Testing::writeFile(home / "docs" / "nested" / "data.bin", std::string(50000, 'x'));
    {
        std::ofstream sparse(home / "sparse.img");
    }
    fs::resize_file(home / "sparse.img", 10 * 1024 * 1024);  // length, not allocation
    Testing::writeFile(home / "b.txt", "hello");
    fs::create_symlink(home / "docs", home / "link-to-docs");
    ASSERT_EQ(mkfifo((home / "pipe").c_str(), 0600), 0);

    StorageDirectoryJobs jobs({.homePath = home.path().string()});
    auto start = request(Action::start, UUID::random());
    ASSERT_TRUE(jobs.reply(start));
    auto done = finish(jobs, start);
    EXPECT_EQ(done.phase, Phase::complete);
    EXPECT_TRUE(done.incomplete);  // the link and the FIFO were left out
    ASSERT_EQ(done.entries.size(), 3u);
    EXPECT_EQ(done.entries[0].relativePath, "b.txt");  // sorted by path
    EXPECT_EQ(done.entries[1].relativePath, "docs");
    EXPECT_EQ(done.entries[2].relativePath, "sparse.img");
    EXPECT_EQ(done.entries[0].bytes, 5u);
    EXPECT_EQ(done.entries[2].bytes, 10u * 1024 * 1024);
    EXPECT_TRUE(done.entries[1].directory);
    ASSERT_TRUE(done.entries[1].bytes);
    EXPECT_GE(*done.entries[1].bytes, 49152u);
    EXPECT_FALSE(done.entries[1].unavailable);
    EXPECT_TRUE(done.totalBytes);

    // The job folder itself may not be reached through a link, nor be missing.
    for (const char* path : {"link-to-docs", "missing", "b.txt", "link-to-docs/nested"}) {
        auto failing = request(Action::start, UUID::random(), path);
        ASSERT_TRUE(jobs.reply(failing));
        auto failed = finish(jobs, failing);
        EXPECT_EQ(failed.phase, Phase::failed) << path;
        EXPECT_TRUE(failed.entries.empty());
        EXPECT_TRUE(failed.incomplete);
        EXPECT_FALSE(failed.totalBytes);
    }
}

TEST(StorageJobs, RecursiveJobListsTopFoldersThenTheLargestFiles) {
    Testing::TempDir home;
    Testing::writeFile(home / "top.txt", std::string(10, 'a'));
    Testing::writeFile(home / "b" / "deep" / "deeper" / "big.bin", std::string(3000, 'b'));
    Testing::writeFile(home / "a" / "mid.bin", std::string(2000, 'c'));
    Testing::writeFile(home / "a" / "same1", std::string(100, 'd'));
    Testing::writeFile(home / "a" / "same0", std::string(100, 'e'));
    StorageDirectoryJobs jobs({.homePath = home.path().string()});
    auto start = request(Action::start, UUID::random(), "", true);
    ASSERT_TRUE(jobs.reply(start));
    auto done = finish(jobs, start);
    EXPECT_EQ(done.phase, Phase::complete);
    EXPECT_FALSE(done.incomplete);
    std::vector<std::string> paths;
    for (const auto& e : done.entries) paths.push_back(e.relativePath);
    EXPECT_EQ(paths, (std::vector<std::string>{"a", "b", "b/deep/deeper/big.bin", "a/mid.bin", "a/same0", "a/same1",
                                               "top.txt"}));
    EXPECT_TRUE(entry(done, "a")->bytes && entry(done, "b")->bytes);
}

// The entry and packet limits are lowered in these two tests: they behave the same at any size,
// and snapshots of a mebibyte are slow to encode in the sanitizer build.
TEST(StorageJobs, OverfullFolderKeepsTheFirstEntriesUpToTheLimitSorted) {
    Testing::TempDir home;
    fs::create_directory(home / "many");
    for (int i = 0; i < 400; ++i) std::ofstream(home / "many" / std::to_string(10000 + i));
    // A generous listing time, so a loaded machine cannot cut the listing short.
    StorageDirectoryJobs jobs({.homePath = home.path().string(), .listingSeconds = 600, .maximumEntries = 300});
    auto start = request(Action::start, UUID::random(), "many");
    ASSERT_TRUE(jobs.reply(start));
    auto done = finish(jobs, start);
    EXPECT_EQ(done.phase, Phase::complete);
    EXPECT_TRUE(done.incomplete);
    EXPECT_EQ(done.entries.size(), 300u);
    EXPECT_TRUE(std::is_sorted(done.entries.begin(), done.entries.end(),
                               [](const auto& a, const auto& b) { return a.relativePath < b.relativePath; }));
}

TEST(StorageJobs, ReplyOverThePacketLimitLosesEntriesFromItsEnd128AtATime) {
    Testing::TempDir home;
    fs::create_directory(home / "long");
    const std::string stem(245, 'n');
    for (int i = 0; i < 300; ++i) std::ofstream(home / "long" / (stem + std::to_string(10000 + i)));
    StorageDirectoryJobs jobs({.homePath = home.path().string(), .listingSeconds = 600, .maximumPacket = 65536});
    auto start = request(Action::start, UUID::random(), "long");
    ASSERT_TRUE(jobs.reply(start));
    auto done = finish(jobs, start);
    EXPECT_EQ(done.phase, Phase::complete);
    EXPECT_TRUE(done.incomplete);
    ASSERT_LT(done.entries.size(), 300u);
    EXPECT_EQ((300 - done.entries.size()) % 128, 0u);
    const std::size_t kept = done.encode().size();
    EXPECT_LE(kept, 65536u);
    // One more step of 128 back would not have fitted.
    EXPECT_GT(kept + 128 * 500, 65536u);
    EXPECT_EQ(done.entries.back().relativePath, "long/" + stem + std::to_string(10000 + done.entries.size() - 1));
}

TEST(StorageJobs, MisbehavingDuLeavesTheFolderUnavailable) {
    struct Case {
        const char* label;
        std::string body;
        double duSeconds = 20;
    };
    const Case cases[] = {
        {"junk", "echo 'this is not a size'"},
        {"a path instead of the dot", "printf '12\\t/somewhere\\n'"},
        {"exit status 1 after a total", "printf '12\\t.\\n'; exit 1"},
        {"floods", "exec /usr/bin/yes 123"},
        {"hangs past its deadline", kHangs, 0.5},
        {"killed by a signal", "kill -KILL $$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Testing::TempDir dir;
        fs::create_directories(dir / "home" / "sub");
        FakeDu du(dir, c.body);
        StorageDirectoryJobs jobs(
            {.homePath = (dir / "home").string(), .duProgram = du.program.string(), .duSeconds = c.duSeconds});
        auto start = request(Action::start, UUID::random());
        ASSERT_TRUE(jobs.reply(start));
        auto done = finish(jobs, start);
        EXPECT_EQ(done.phase, Phase::complete);
        EXPECT_TRUE(done.incomplete);
        ASSERT_EQ(done.entries.size(), 1u);
        EXPECT_TRUE(done.entries[0].unavailable);
        EXPECT_FALSE(done.entries[0].bytes);
        EXPECT_FALSE(done.totalBytes);
        // (A run given up at its deadline may not have got as far as recording itself.)
        if (c.duSeconds > 1) {
            EXPECT_TRUE(du.started());
        }
        EXPECT_TRUE(du.allGone());
    }
}

TEST(StorageJobs, DuSeesOnlyItsFixedArgumentsAndEnvironment) {
    Testing::TempDir dir;
    fs::create_directories(dir / "home" / "-rf");
    FakeDu du(dir, "printf '%s|' \"$@\" > \"$(dirname \"$0\")/../marks/args\"; env > \"$(dirname \"$0\")/../marks/env\"; "
                   "pwd -P > \"$(dirname \"$0\")/../marks/pwd\"; printf '7\\t.\\n'");
    StorageDirectoryJobs jobs({.homePath = (dir / "home").string(), .duProgram = du.program.string()});
    auto start = request(Action::start, UUID::random(), "-rf");
    ASSERT_TRUE(jobs.reply(start));
    auto done = finish(jobs, start);
    EXPECT_EQ(done.totalBytes, 7u * 1024);
    EXPECT_EQ(Testing::readFile(du.marks / "args"), "-k|-s|-P|-x|.|");
    EXPECT_EQ(Testing::readFile(du.marks / "pwd"), fs::canonical(dir / "home" / "-rf").string() + "\n");
    auto env = Testing::readFile(du.marks / "env");
    EXPECT_NE(env.find("LC_ALL=C\n"), std::string::npos);
    EXPECT_EQ(env.find("HOME="), std::string::npos);
}

TEST(StorageJobs, SupersedeCancelAndStopKillAndReapDu) {
    Testing::TempDir dir;
    fs::create_directories(dir / "home" / "sub");
    FakeDu du(dir, kHangs);
    Manual clock;
    StateEnd end;
    auto jobs = std::make_unique<StorageDirectoryJobs>(StorageDirectoryJobs::Settings{
        .homePath = (dir / "home").string(), .duProgram = du.program.string(), .uptime = end.clock(clock.clock())});

    // A running job is superseded by a start with a new identifier. The new job's own du hangs
    // too, so only the superseded one's is waited for.
    auto first = request(Action::start, UUID::random());
    ASSERT_TRUE(jobs->reply(first));
    const pid_t firstDu = nextDu(du, {});
    ASSERT_NE(firstDu, 0) << "the first job's du never started";
    auto second = request(Action::start, UUID::random(), "sub");
    auto answer = decode(jobs->reply(second), second);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->phase, Phase::listing);
    EXPECT_TRUE(duReaped(firstDu, "the superseded job's du"));
    auto pollFirst = first;
    pollFirst.action = Action::poll;
    EXPECT_FALSE(jobs->reply(pollFirst));

    // The same start again answers the current reply; another path for it answers nothing.
    EXPECT_TRUE(jobs->reply(second));
    auto otherPath = second;
    otherPath.relativePath = "";
    EXPECT_FALSE(jobs->reply(otherPath));

    // Cancel the second job while its du runs.
    const pid_t secondDu = nextDu(du, {firstDu});
    ASSERT_NE(secondDu, 0) << "the second job's du never started";
    auto cancel = second;
    cancel.action = Action::cancel;
    auto cancelled = decode(jobs->reply(cancel), cancel);
    ASSERT_TRUE(cancelled);
    EXPECT_EQ(cancelled->phase, Phase::cancelled);
    EXPECT_TRUE(duReaped(secondDu, "the cancelled job's du"));
    EXPECT_EQ(jobs->reply(second), jobs->reply(cancel));  // a cancelled job is never restarted

    // stop() returns at once; the worker kills and reaps the du, and then lets the state go.
    auto third = request(Action::start, UUID::random());
    ASSERT_TRUE(jobs->reply(third));
    const pid_t thirdDu = nextDu(du, {firstDu, secondDu});
    ASSERT_NE(thirdDu, 0) << "the third job's du never started";
    jobs->stop();
    EXPECT_TRUE(duReaped(thirdDu, "the stopped job's du"));
    jobs.reset();
    EXPECT_TRUE(end.reached()) << "the worker kept the manager's state after its last job";
    EXPECT_EQ(du.pids().size(), 3u);
}

TEST(StorageJobs, StopReturnsWhileTheWorkerIsHeldAndTheWorkerReapsItsDuAfterwards) {
    Testing::TempDir dir;
    fs::create_directories(dir / "home" / "sub");
    // A du that ignores SIGTERM: only the worker's SIGKILL ends it.
    FakeDu du(dir, std::string("trap '' TERM\n") + kHangs);
    Manual clock;
    StateEnd end;
    auto hold = std::make_shared<Hold>();
    const StorageDirectoryJobs::TestHooks hooks{.beforeDuTurn = [hold] { (*hold)(); }};
    auto jobs = std::make_unique<StorageDirectoryJobs>(
        StorageDirectoryJobs::Settings{.homePath = (dir / "home").string(),
                                       .duProgram = du.program.string(),
                                       .uptime = end.clock(clock.clock())},
        &hooks);
    ASSERT_TRUE(jobs->reply(request(Action::start, UUID::random())));
    ASSERT_TRUE(hold->waitHeld()) << "the worker never waited for its du";
    const pid_t held = nextDu(du, {});  // the du runs on while its worker is held
    if (held == 0) hold->release();
    ASSERT_NE(held, 0) << "the du never started";

    // Stopping, and ending the manager, come back while the worker is still held.
    auto stopping = std::async(std::launch::async, [&] {
        jobs->stop();
        jobs.reset();
    });
    const bool returned = stopping.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "stop() or the destructor waited for the held worker";
    EXPECT_FALSE(reaped(held)) << "the du was reaped while its worker was held";
    EXPECT_FALSE(end.watch.expired());

    // Released, the worker sees the job stopped, kills and reaps its du, and lets the state go.
    hold->release();
    stopping.wait();
    EXPECT_TRUE(duReaped(held, "the held worker's du"));
    EXPECT_TRUE(end.reached()) << "the worker kept the manager's state after its job";
    EXPECT_EQ(du.pids().size(), 1u);
}

TEST(StorageJobs, UnpolledJobExpiresAfterTenSecondsAndKeepsItsLastSnapshot) {
    Testing::TempDir dir;
    fs::create_directories(dir / "home" / "sub");
    FakeDu du(dir, kHangs);
    Manual clock;
    StorageDirectoryJobs jobs(
        {.homePath = (dir / "home").string(), .duProgram = du.program.string(), .uptime = clock.clock()});
    auto start = request(Action::start, UUID::random());
    ASSERT_TRUE(jobs.reply(start));
    ASSERT_TRUE(eventually([&] { return du.started(); }));
    auto poll = start;
    poll.action = Action::poll;

    clock.advance(9.5);
    ASSERT_TRUE(jobs.reply(poll));  // a poll keeps it alive...
    clock.advance(9.5);
    clock.advance(1.0);  // ...until more than 10 s pass without one
    EXPECT_TRUE(eventually([&] { return du.allGone(); }));

    auto later = decode(jobs.reply(poll), poll);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->phase, Phase::sizing);
    EXPECT_FALSE(later->totalBytes);

    // Repeating the start is no poll: a client that only repeats it loses the job too.
    auto next = request(Action::start, UUID::random());
    ASSERT_TRUE(jobs.reply(next));
    ASSERT_TRUE(eventually([&] { return du.pids().size() >= 2; }));
    clock.advance(5);
    ASSERT_TRUE(jobs.reply(next));
    clock.advance(5.5);
    EXPECT_TRUE(eventually([&] { return du.allGone(); }));
}

TEST(StorageJobs, JobDeadlineDuringSizingMarksTheRestUnavailable) {
    Testing::TempDir home;
    fs::create_directories(home / "a");
    fs::create_directories(home / "b");
    StorageDirectoryJobs jobs({.homePath = home.path().string(), .jobSeconds = 0});
    auto start = request(Action::start, UUID::random());
    ASSERT_TRUE(jobs.reply(start));
    auto done = finish(jobs, start);
    EXPECT_EQ(done.phase, Phase::complete);
    EXPECT_TRUE(done.incomplete);
    EXPECT_FALSE(done.totalBytes);
    ASSERT_EQ(done.entries.size(), 2u);
    for (const auto& e : done.entries) {
        EXPECT_TRUE(e.unavailable);
        EXPECT_FALSE(e.bytes);
    }
}

// Runs as nobody and ends the process: 0 when the job saw what an ordinary user would see.
[[noreturn]] void sizeHomeAsNobody(const fs::path& home) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    int code = 0;
    {
        StorageDirectoryJobs jobs({.homePath = home.string()});
        auto start = request(Action::start, UUID::random());
        if (!jobs.reply(start)) _exit(11);
        auto poll = start;
        poll.action = Action::poll;
        std::optional<StorageDirectorySnapshot> done;
        eventually([&] {
            auto bytes = jobs.reply(poll);
            done = bytes ? StorageDirectorySnapshot::decode(*bytes, poll) : std::nullopt;
            return done && done->phase == Phase::complete;
        });
        if (!done || done->phase != Phase::complete) code = 12;
        else if (done->entries.size() != 2 || done->entries[0].relativePath != "locked") code = 13;
        else if (!done->entries[0].unavailable || done->entries[0].bytes) code = 14;
        else if (done->entries[1].unavailable || !done->entries[1].bytes) code = 15;
        else if (!done->incomplete || done->totalBytes) code = 16;  // du of the home exits 1
    }
    std::error_code ignored;
    fs::permissions(home / "locked", fs::perms::owner_all, ignored);
    fs::remove_all(home.parent_path(), ignored);
    _exit(code);
}

TEST(StorageJobs, UnreadableFolderOfAnOrdinaryUserIsUnavailable) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to prepare a home for nobody";
    Testing::TempDir dir;
    const auto home = dir / "home";
    fs::create_directories(home / "locked" / "inner");
    fs::create_directories(home / "open");
    for (const auto& path : {dir.path(), home, home / "locked", home / "locked" / "inner", home / "open"}) {
        ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((home / "locked").c_str(), 0), 0);

    // As nobody, where root's right to read anything does not apply, in a freshly started copy
    // of this program (a plain fork would inherit a thread pool without its threads).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(sizeHomeAsNobody(home), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace TessivaneSensors
