// Costs on the error-reporting road: what a caller pays for `logError` (the entry only), the
// details encoder and the packet encoder on a typical report, a diagnostics-log append, and a
// serial queue's synchronous round trip.

#include <benchmark/benchmark.h>

#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/errors/NativeErrorReport.h"
#include "TessivaneSensors/native/logs/NativeLogs.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"
#include "TessivaneSensors/platform/SystemLog.h"

using namespace TessivaneSensors;

namespace {

// Benchmarks for the error-reporting path, each timing one step in a loop while its inputs are
// built once beforehand. `typicalDetails` builds a three-level details map that is shared by the
// details-encoding benchmark and, already encoded, by the packet benchmark. The `logError`
// benchmark calls the shared `NativeErrorDelivery` instance from the timed loop. With timing
// paused, it waits on that instance every 256 calls and once more at the end, so queued background
// work neither piles up nor lands in the figure.
NativeDetailValue::Map typicalDetails() {
    // The error is built only to fill the nested "error" entry with its domain, code, both
    // descriptions and userInfo, as a real report would carry them.
    NativeError error("SensorCompanion", 1, "SMC key TC0P was refused");
    return NativeDetailValue::Map{
        {"filename", "TessivaneSensors/SensorCompanion"},
        {"error", NativeDetailValue::Map{{"domain", error.domain},
                                         {"code", static_cast<std::int64_t>(error.code)},
                                         {"message", error.localizedDescription()},
                                         {"userInfo", error.userInfo},
                                         {"description", error.debugDescription()}}},
        {"data", NativeDetailValue::Map{{"key", "TC0P"}, {"result", "132"}, {"dataSize", "4"}}},
    };
}

void BM_EncodeDetailsTypical(benchmark::State& state) {
    // The map is built once outside the loop, so only `encodeDetails` is timed.
    auto details = typicalDetails();
    for (auto _ : state) benchmark::DoNotOptimize(NativeErrorReport::encodeDetails(details));
}
BENCHMARK(BM_EncodeDetailsTypical);

void BM_EncodePacketTypical(benchmark::State& state) {
    NativeErrorReport report;
    report.eventId = "6F1C2B1E-8E7A-4C55-9D7B-2A7C1B1D9E11";
    report.code = "SensorCompanion.1";
    report.message = "SMC key TC0P was refused";
    report.source = "SensorHardware.exchange";
    // Details are encoded once here, so the loop times `encodePacket` alone and not the details
    // encoding as well.
    report.details = NativeErrorReport::encodeDetails(typicalDetails()).text;
    report.locale = "en_US";
    report.timezone = "Europe/Berlin";
    report.platform = "linux";
    report.platformVersion = "Debian GNU/Linux 12 (bookworm)";
    for (auto _ : state) benchmark::DoNotOptimize(NativeErrorReport::encodePacket(report));
}
BENCHMARK(BM_EncodePacketTypical);

void BM_NativeLogsAppend(benchmark::State& state) {
    NativeLogs logs;
    NativeAIValue row = NativeAIValue::object({{"level", NativeAIValue::string("error")},
                                               {"location", NativeAIValue::string("SensorHardware.exchange")},
                                               {"message", NativeAIValue::string("SMC key TC0P was refused")}});
    for (auto _ : state) logs.append(row, 100000, false);
}
BENCHMARK(BM_NativeLogsAppend);

void BM_SerialQueueSyncRoundTrip(benchmark::State& state) {
    SerialQueue queue("bench-sync");
    // The lambda captures `value` by reference and returns the incremented count, so each round
    // trip yields a result that `DoNotOptimize` keeps.
    int value = 0;
    for (auto _ : state) benchmark::DoNotOptimize(queue.sync([&] { return ++value; }));
}
BENCHMARK(BM_SerialQueueSyncRoundTrip);

// The caller's side only: stamping, context, count and task start. The background work runs
// offline (no service address) and is drained between batches.
void BM_LogErrorEntry(benchmark::State& state) {
    SystemLog::Capture quiet;
    NativeClientConfig offline(std::nullopt);
    NativeError error("SensorCompanion", 1, "refused");
    int batch = 0;
    for (auto _ : state) {
        logError(error, "Bench.entry", "TessivaneSensors/Bench", std::nullopt, std::nullopt, offline, false);
        // After every 256 entries, timing pauses while the delivery queue is waited on, then
        // `batch` restarts from zero.
        if (++batch == 256) {
            state.PauseTiming();
            NativeErrorDelivery::shared().wait(60);
            batch = 0;
            state.ResumeTiming();
        }
    }
    // The final wait covers the last partial batch of fewer than 256 entries, outside the timed
    // loop.
    NativeErrorDelivery::shared().wait(60);
}
BENCHMARK(BM_LogErrorEntry);

}  // namespace
