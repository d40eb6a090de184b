// Cost of the settings store on domains of growing size:
//  - Decode / Encode: the property-list file of a domain of N keys, read and written whole;
//  - SetOneKey: one keyed write into a domain of N keys (lock, read again, replace, flush);
//  - ReadOneKey: one keyed read when the file has not changed (read and compare, no decode);
//  - Longitudes: one sun-and-moon computation.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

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

void ReadOneKey(benchmark::State& state) {
    TempFolder folder;
    UserDefaults defaults(folder.path, "bench");
    defaults.setPersistentDomain(domainOf(state.range(0)), "bench");
    for (auto _ : state) benchmark::DoNotOptimize(defaults.object("key.1"));
}
BENCHMARK(ReadOneKey)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

void Longitudes(benchmark::State& state) {
    double t = 946684800;
    for (auto _ : state) {
        benchmark::DoNotOptimize(NativeCelestial::longitudes(t));
        t += 3600;
    }
}
BENCHMARK(Longitudes);

}  // namespace
