// Page faults of a fresh block of page memory of 2 MiB or more: a pool that keeps nothing maps
// every block anew, the loop writes a byte to each of its pages and frees it, and the counter
// "faults" is the calling thread's minor faults per block (getrusage). With huge pages each whole
// 2 MiB of a block faults in once and the rest page by page: 4 for 8 MiB, 257 for 3 MiB and 258
// for 5 MiB with 4 KiB pages; without them one fault per page. The time is that of a fresh
// block, faults included.
//
//   build/bench/bench/bench_page_memory_faults

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>

#include "TessivaneSensors/platform/PageMemory.h"

using namespace TessivaneSensors;

namespace {

long minorFaultsOfThisThread() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

void BM_FreshBlockFaults(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    PageMemory::Pool pool(std::chrono::milliseconds{0});  // keeps nothing: every block is fresh
    long faults = 0;
    for (auto _ : state) {
        const long before = minorFaultsOfThisThread();
        auto* block = static_cast<volatile char*>(pool.allocate(bytes));
        for (std::size_t offset = 0; offset < bytes; offset += page) block[offset] = 1;
        faults += minorFaultsOfThisThread() - before;
        pool.deallocate(const_cast<char*>(block), bytes);
    }
    state.counters["faults"] = benchmark::Counter(static_cast<double>(faults) / static_cast<double>(state.iterations()));
}

BENCHMARK(BM_FreshBlockFaults)->ArgName("bytes")->Arg(2L << 20)->Arg(3L << 20)->Arg(5L << 20)->Arg(8L << 20);

}  // namespace

BENCHMARK_MAIN();
