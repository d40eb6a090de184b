// Cost of the settings store on domains of growing size:
//  - Decode / Encode: the property-list file of a domain of N keys, read and written whole;
//  - SetOneKey: one keyed write into a domain of N keys (the file is written behind it);
//  - SetAndSynchronize: one keyed write stored at once (lock, read again, replace, flush);
//  - ReadOneKey: one keyed read when the file has not changed (one stat, no read, no decode);
//    the "fileBytes" counter gives the size of the file (N = 12000 makes one of about 1 MB);
//  - ApplySubscriptions: the account check's application of N email-subscription purposes to
//    the settings (three reads and up to two writes each), stored to disk at the end;
//  - Longitudes: one sun-and-moon computation.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "TessivaneSensors/account/EmailSubscriptionApplication.h"
#include "TessivaneSensors/native/NativeCelestial.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"

using namespace TessivaneSensors;

namespace {

PropertyList::Dictionary domainOf(std::int64_t keys) {
    PropertyList::Dictionary values;
    for (std::int64_t i = 0; i < keys; ++i) {
        values.emplace("key." + std::to_string(i), i % 3 == 0 ? PropertyList(i) : PropertyList("value " + std::to_string(i)));
    }
    return values;
}

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        char pattern[] = "/tmp/tsv-bench-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
};

void Decode(benchmark::State& state) {
    const std::string document = *PropertyListXml::encode(domainOf(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(PropertyListXml::decode(document));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}
BENCHMARK(Decode)->Arg(10)->Arg(1000)->Arg(10000);

void Encode(benchmark::State& state) {
    const auto values = domainOf(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(PropertyListXml::encode(values));
}
BENCHMARK(Encode)->Arg(10)->Arg(1000)->Arg(10000);

void SetOneKey(benchmark::State& state) {
    TempFolder folder;
    UserDefaults defaults(folder.path, "bench");
    defaults.setPersistentDomain(domainOf(state.range(0)), "bench");
    std::int64_t i = 0;
    for (auto _ : state) defaults.set(PropertyList(++i), "counter");
}
BENCHMARK(SetOneKey)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void SetAndSynchronize(benchmark::State& state) {
    TempFolder folder;
    UserDefaults defaults(folder.path, "bench");
    defaults.setPersistentDomain(domainOf(state.range(0)), "bench");
    std::int64_t i = 0;
    for (auto _ : state) {
        defaults.set(PropertyList(++i), "counter");
        if (!defaults.synchronize()) state.SkipWithError("the write failed");
    }
}
BENCHMARK(SetAndSynchronize)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void ReadOneKey(benchmark::State& state) {
    TempFolder folder;
    UserDefaults defaults(folder.path, "bench");
    PropertyList::Dictionary values = domainOf(state.range(0));
    for (auto& [key, value] : values) value = PropertyList(std::string(60, 'v') + key);
    defaults.setPersistentDomain(values, "bench");
    for (auto _ : state) benchmark::DoNotOptimize(defaults.object("key.1"));
    state.counters["fileBytes"] = static_cast<double>(std::filesystem::file_size(defaults.filePath()));
}
BENCHMARK(ReadOneKey)->Arg(10)->Arg(1000)->Arg(12000)->Unit(benchmark::kMicrosecond);

void ApplySubscriptions(benchmark::State& state) {
    const std::int64_t purposes = state.range(0);
    std::map<std::string, bool> subscriptions;
    for (std::int64_t i = 0; i < purposes; ++i) subscriptions.emplace("purpose-" + std::to_string(i), i % 2 == 0);
    for (auto _ : state) {
        state.PauseTiming();
        {
            TempFolder folder;
            UserDefaults defaults(folder.path, "bench");
            defaults.set(PropertyList("someone@example.com"), "email");
            if (!defaults.synchronize()) state.SkipWithError("the first write failed");
            EmailSubscriptionApplication::Handle handle;
            state.ResumeTiming();
            const auto before = EmailSubscriptionApplication::snapshot(defaults);
            const auto applied = EmailSubscriptionApplication::apply(defaults, subscriptions, std::nullopt,
                                                                     std::string("Someone@example.com"), before, handle);
            if (static_cast<std::int64_t>(applied.size()) != purposes) state.SkipWithError("purposes were not applied");
            if (!defaults.synchronize()) state.SkipWithError("the settings were not stored");
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}
BENCHMARK(ApplySubscriptions)->Arg(1000)->Arg(15000)->Unit(benchmark::kMillisecond)->UseRealTime();

void Longitudes(benchmark::State& state) {
    double t = 946684800;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NativeCelestial::longitudes(t));
        t += 3600;
    }
}
BENCHMARK(Longitudes);

}  // namespace
