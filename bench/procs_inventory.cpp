// The inventory of every process of this user next to what `ps` costs for a similar listing,
// and one process-detail request.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>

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
