// Page memory against the C library's malloc for blocks on both sides of 4 KiB, up to a whole
// command frame: allocate a block, write a byte to each of its pages (each in another cache
// line, see `touch`), free it, in a warm loop.
// The ratio of the two at each size is the figure; the absolute times depend on how slow the
// machine's page faults are. Each thread runs a few untimed rounds before it is timed.
//
// Each case runs single-threaded and with eight threads at once (every thread its own loop),
// nine times in a random order; the ratios printed at the end are those of the medians
// (bench/MedianRatios.h). A few sizes only: --benchmark_filter='bytes:(4100|8388608)/'; the sizes
// of blocks of their own below 1 MiB: --benchmark_filter='bytes:(16384|32768|65536|131072|262144)/'.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <new>

#include "TessivaneSensors/platform/PageMemory.h"
#include "MedianRatios.h"

using namespace TessivaneSensors;

namespace {

/// Writes a byte to each page of a block, the k-th page's in its k-th cache line (modulo the
/// lines of a page): the same byte of every page would fall in one set of the processor's first
/// cache, whose misses then cost both sides several times what allocating does, by amounts
/// that differ from run to run and build to build far more than the two allocators do.
void touch(void* block, std::size_t bytes) {
    static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::size_t line = 64;
    auto* bytesOf = static_cast<volatile char*>(block);
    std::size_t stagger = 0;
    for (std::size_t offset = 0; offset < bytes; offset += page, stagger = (stagger + line) % page)
        bytesOf[std::min(offset + stagger, bytes - 1)] = 1;
    bytesOf[bytes - 1] = 1;
}

/// A few untimed rounds first: the figure is the warm loop's, whatever an earlier case left
/// behind or gave back (a cold first round can otherwise be the whole of a short measurement).
constexpr int warmUpRounds = 3;

void BM_PageMemoryBlock(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    for (int round = 0; round < warmUpRounds; ++round) {
        void* block = PageMemory::allocate(bytes);
        touch(block, bytes);
        PageMemory::deallocate(block, bytes);
    }
    for (auto _ : state) {
        void* block = PageMemory::allocate(bytes);
        touch(block, bytes);
        PageMemory::deallocate(block, bytes);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_MallocBlock(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    for (int round = 0; round < warmUpRounds; ++round) {
        void* block = std::malloc(bytes);
        if (!block) throw std::bad_alloc();
        touch(block, bytes);
        std::free(block);
    }
    for (auto _ : state) {
        void* block = std::malloc(bytes);
        if (!block) throw std::bad_alloc();
        touch(block, bytes);
        std::free(block);
    }
    state.SetItemsProcessed(state.iterations());
}

void sizes(benchmark::internal::Benchmark* bench) {
    for (long bytes : {1024L, 4096L, 4100L, 8192L, 16384L, 32768L, 65536L, 131072L, 262144L, 1L << 20, 4L << 20,
                       8L << 20})
        bench->Arg(bytes);
    bench->ArgName("bytes")->Threads(1)->Threads(8)->UseRealTime();
}

BENCHMARK(BM_PageMemoryBlock)->Apply(sizes);
BENCHMARK(BM_MallocBlock)->Apply(sizes);

}  // namespace

TESSIVANE_BENCH_MAIN_WITH_RATIOS({"BM_PageMemoryBlock", "BM_MallocBlock"})
