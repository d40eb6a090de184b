// The cost of one tracking event while the service is down, with an empty queue and with the
// queue at its bound. The bound is reached the way a long-lived application reaches it: 20 000
// page changes and 20 000 actions (see `events`) while no delivery gets through (no service address, and the
// one delivery under way never completes because nothing runs the main executor). Each event
// is timed alone; putting the queue back to its starting state is not timed.
//
// Counters: "queued" and "pages" are the queue's lines and the page table's pages when the
// run ends; at the bound both must stay where the fill left them.
//
// The figure is each event's cost at the bound over its cost when empty: every case runs nine
// times, in a random order, and the ratio is that of the medians (bench/MedianRatios.h).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/platform/prefs/MemoryPreferences.h"
#include "TessivaneSensors/tracking/Ostrel.h"
#include "TessivaneSensors/tracking/OstrelState.h"
#include "MedianRatios.h"

using namespace TessivaneSensors;
using namespace TessivaneSensors::OstrelInternal;

namespace {

/// The page changes and the actions of the fill, and the events timed: 20 000 each unless
/// TRACKING_BENCH_EVENTS says otherwise (a client whose every event walks the queue needs a
/// smaller number to finish).
int events() {
    static const int count = [] {
        const char* text = std::getenv("TRACKING_BENCH_EVENTS");
        return text && std::atoi(text) > 0 ? std::atoi(text) : 20000;
    }();
    return count;
}

/// A running client of session S1 on its second page, whose first page view is on its way and
/// never answered.
void startClient() {
    setClientConfig(NativeClientConfig(std::nullopt, std::nullopt, 20000000));
    resetForTesting();
    auto prefs = std::make_shared<MemoryPreferences>();
    prefs->set(PropertyList(std::string("S1")), "sessionId");
    Ostrel::setDefaults(prefs);
    Ostrel::recordInitialPageLoad();
    Ostrel::pagechange("start", std::nullopt);  // every event then carries a location
}

void fill() {
    for (int i = 0; i < events(); ++i) {
        Ostrel::pagechange("page" + std::to_string(i % 50), std::nullopt);
        Ostrel::ostrelAction("action", NativeAIValue::object({{"index", NativeAIValue::integer(i)}}));
    }
}

/// Back to an empty queue and one page, as after a drained queue.
void empty() {
    auto& s = state();
    s.waiting.clear();
    for (auto it = s.ordinaryPages.begin(); it != s.ordinaryPages.end();)
        it = it->second == s.currentOrdinaryPage || it->second->inFlightRequests != 0 ? std::next(it)
                                                                                        : s.ordinaryPages.erase(it);
}

template <class Event>
void run(benchmark::State& bench, bool atTheBound, Event event) {
    startClient();
    if (atTheBound) fill();
    std::int64_t n = 0;
    for (auto _ : bench) {
        if (!atTheBound) empty();
        const auto start = std::chrono::steady_clock::now();
        event(n++);
        const auto end = std::chrono::steady_clock::now();
        bench.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    bench.counters["queued"] = static_cast<double>(state().waiting.size());
    bench.counters["pages"] = static_cast<double>(state().ordinaryPages.size());
    resetForTesting();
}

void BM_TrackingPageChange(benchmark::State& bench) {
    run(bench, bench.range(0) != 0,
        [](std::int64_t n) { Ostrel::pagechange("next" + std::to_string(n % 50), std::nullopt); });
}
BENCHMARK(BM_TrackingPageChange)->ArgName("atTheBound")->Arg(0)->Arg(1)->UseManualTime()->Iterations(events());

void BM_TrackingAction(benchmark::State& bench) {
    run(bench, bench.range(0) != 0, [](std::int64_t n) {
        Ostrel::ostrelAction("action", NativeAIValue::object({{"index", NativeAIValue::integer(n)}}));
    });
}
BENCHMARK(BM_TrackingAction)->ArgName("atTheBound")->Arg(0)->Arg(1)->UseManualTime()->Iterations(events());

}  // namespace

TESSIVANE_BENCH_MAIN_WITH_RATIOS({"atTheBound:1", "atTheBound:0"})
