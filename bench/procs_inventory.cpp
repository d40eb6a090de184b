// The inventory of every process of this user next to what `ps` costs for a similar listing,
// and one process-detail request.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/readers/ProcessDetailHardware.h"
#include "TessivaneSensors/readers/ProcessInventoryHardware.h"

using namespace TessivaneSensors;

static void BM_InventoryOfEveryProcess(benchmark::State& state) {
    std::size_t readings = 0;
    for (auto _ : state) {
        auto snapshot = ProcessInventoryHardware::snapshot(getpid());
        readings = snapshot ? snapshot->readings.size() : 0;
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["readings"] = static_cast<double>(readings);
}
BENCHMARK(BM_InventoryOfEveryProcess)->Unit(benchmark::kMillisecond);

static void BM_PsEveryProcess(benchmark::State& state) {
    ChildProcess::Options options;
    options.program = "/usr/bin/ps";
    options.arguments = {"/usr/bin/ps", "-e", "-o", "pid,ppid,rss,comm"};
    options.standardOutput = ChildProcess::Stream::capture;
    for (auto _ : state) {
        auto child = ChildProcess::spawn(options);
        ChildProcess::RunLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto result = child.run(limits);
        benchmark::DoNotOptimize(result.output);
    }
}
BENCHMARK(BM_PsEveryProcess)->Unit(benchmark::kMillisecond);

static void BM_DetailOfThisProcess(benchmark::State& state) {
    auto start = ProcessStat::startTimeOf(getpid());
    ProcessDetailRequest request{getpid(), start ? start->seconds : 1, start ? start->microseconds : 0};
    for (auto _ : state) benchmark::DoNotOptimize(ProcessDetailHardware::snapshot({request}));
}
BENCHMARK(BM_DetailOfThisProcess)->Unit(benchmark::kMicrosecond);

// How many processes one inventory reads within its half-second budget when the user runs many:
// `state.range(0)` extra processes of this user (children waiting on a pipe) are started first.
// "listed" is the user's process count, "seconds_per_process" the cost of reading one (from a
// read with a clock that never runs out), "fit_in_budget" how many such reads fit in the budget,
// and "read_live" how many a read with the real clock got through before it stopped.
static void BM_InventoryBudgetWithManyProcesses(benchmark::State& state) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    std::vector<pid_t> children;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Only the parent may hold the write end, or closing it would never end the wait.
            ::close(pipeEnds[1]);
            char byte;
            (void)!::read(pipeEnds[0], &byte, 1);
            ::_exit(0);
        }
        if (child < 0) break;
        children.push_back(child);
    }
    ::close(pipeEnds[0]);

    const auto listing = ProcessSource().pidsOfUser(::geteuid(), ProcessInventoryHardware::maximumListedPids);
    const double listed = listing ? static_cast<double>(listing->pids.size()) : 0;
    double seconds = 0;
    std::size_t runs = 0;
    for (auto _ : state) {
        ProcessInventoryHardware reader{ProcessSource(), [] { return 100.0; }};
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(reader.read(getpid()));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ++runs;
    }
    // A read with the real clock, to see the budget at work: the processes it got to are those
    // up to the highest pid among the readings' candidates; count the user's pids up to there.
    std::size_t readLive = 0;
    {
        const auto epoch = std::chrono::steady_clock::now();
        std::size_t clockReads = 0;
        ProcessInventoryHardware reader{ProcessSource(), [&] {
                                            ++clockReads;
                                            return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch).count();
                                        }};
        benchmark::DoNotOptimize(reader.read(getpid()));
        // One clock read at the start, one before each candidate, two at the end.
        readLive = clockReads > 3 ? clockReads - 3 : 0;
    }
    ::close(pipeEnds[1]);
    for (pid_t child : children) ::waitpid(child, nullptr, 0);

    const double perProcess = runs && listed ? seconds / static_cast<double>(runs) / listed : 0;
    state.counters["listed"] = listed;
    state.counters["seconds_per_process"] = perProcess;
    state.counters["fit_in_budget"] = perProcess > 0 ? ProcessInventoryHardware::readingSeconds / perProcess : 0;
    state.counters["candidates_read_live"] = static_cast<double>(readLive);
}
BENCHMARK(BM_InventoryBudgetWithManyProcesses)->Arg(5000)->Iterations(3)->Unit(benchmark::kMillisecond);

// What one inventory reply costs around the reading: the companion's encoding, and the client's
// decoding with every validity test.
static ProcessInventorySnapshot liveInventory() {
    ProcessInventoryHardware reader{ProcessSource(), [] { return 100.0; }};
    auto snapshot = reader.read(getpid());
    return snapshot ? *snapshot : ProcessInventorySnapshot{};
}

static void BM_InventoryEncode(benchmark::State& state) {
    const ProcessInventorySnapshot snapshot = liveInventory();
    for (auto _ : state) benchmark::DoNotOptimize(snapshot.encode());
    state.counters["readings"] = static_cast<double>(snapshot.readings.size());
}
BENCHMARK(BM_InventoryEncode)->Unit(benchmark::kMicrosecond);

static void BM_InventoryDecode(benchmark::State& state) {
    const ProcessInventorySnapshot snapshot = liveInventory();
    const std::string bytes = snapshot.encode();
    for (auto _ : state) benchmark::DoNotOptimize(ProcessInventorySnapshot::decode(bytes, 100.5));
    state.counters["readings"] = static_cast<double>(snapshot.readings.size());
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_InventoryDecode)->Unit(benchmark::kMicrosecond);
