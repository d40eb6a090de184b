// Page memory: blocks that hold what is written to them, and slabs and mappings that go back to
// the system as soon as their blocks are freed, whichever thread frees them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/PageMemory.h"

namespace TessivaneSensors {
namespace {

constexpr std::size_t slabBytes = 64 * 1024;
constexpr std::size_t warmSlabs = 2;  // the touched pages kept warm: two slabs' worth
constexpr std::size_t keptSlabs = 256;
constexpr std::size_t keptShared = 16 << 20;  // blocks of their own kept when they come one at a time

struct Block {
    void* address;
    std::size_t bytes;
};

/// Fills a block with a pattern of its own, so that two blocks sharing memory show.
void fill(const Block& block) {
    std::memset(block.address, static_cast<int>(reinterpret_cast<std::uintptr_t>(block.address) >> 4 & 0xff),
                block.bytes);
}
bool intact(const Block& block) {
    const auto expected = static_cast<unsigned char>(reinterpret_cast<std::uintptr_t>(block.address) >> 4 & 0xff);
    const auto* bytes = static_cast<const unsigned char*>(block.address);
    for (std::size_t i = 0; i < block.bytes; ++i)
        if (bytes[i] != expected) return false;
    return true;
}

TEST(PageMemory, BlocksOfEverySizeAreAlignedAndKeepTheirContents) {
    PageMemory::Pool pool;
    std::vector<Block> blocks;
    for (std::size_t bytes : {1, 8, 16, 17, 100, 256, 257, 1000, 4095, 4096, 4097, 8192, 8193, 70000, 1 << 20})
        for (int copy = 0; copy < 40; ++copy) blocks.push_back({pool.allocate(bytes), bytes});
    for (const Block& block : blocks) {
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.address) % PageMemory::alignment, 0u) << block.bytes;
        fill(block);
    }
    for (const Block& block : blocks) EXPECT_TRUE(intact(block)) << block.bytes;
    for (const Block& block : blocks) pool.deallocate(block.address, block.bytes);
    EXPECT_LE(pool.residentBytes(), warmSlabs * slabBytes);
}

TEST(PageMemory, FreedMemoryGoesBackButALiveBlockKeepsItsSlab) {
    PageMemory::Pool pool;
    std::vector<Block> blocks;
    for (int i = 0; i < 20000; ++i) blocks.push_back({pool.allocate(48), 48});  // about 15 slabs
    const Block large{pool.allocate(3 << 20), 3 << 20};
    EXPECT_GE(pool.residentBytes(), 20000 * 48 + (3 << 20));

    pool.deallocate(large.address, large.bytes);
    const Block kept = blocks[10000];
    for (const Block& block : blocks)
        if (block.address != kept.address) pool.deallocate(block.address, block.bytes);
    // The kept block's slab and the two last emptied ones.
    EXPECT_LE(pool.residentBytes(), (1 + warmSlabs) * slabBytes);

    // Freed blocks are handed out again before any other slab is taken.
    const std::size_t before = pool.residentBytes();
    std::vector<Block> again;
    for (int i = 0; i < 100; ++i) again.push_back({pool.allocate(48), 48});
    EXPECT_EQ(pool.residentBytes(), before);
    for (const Block& block : again) pool.deallocate(block.address, block.bytes);
    pool.deallocate(kept.address, kept.bytes);
    EXPECT_LE(pool.residentBytes(), warmSlabs * slabBytes);
}

TEST(PageMemory, EmptiedSlabsKeepTheirAddressSpaceOnlyUpToALimit) {
    PageMemory::Pool pool;
    std::vector<Block> blocks;
    // Fifteen blocks of 4096 bytes fill a slab: 400 slabs' worth.
    for (int i = 0; i < 400 * 15; ++i) blocks.push_back({pool.allocate(4096), 4096});
    EXPECT_GE(pool.mappedBytes(), 400 * slabBytes);
    for (const Block& block : blocks) fill(block);
    for (const Block& block : blocks) pool.deallocate(block.address, block.bytes);
    EXPECT_LE(pool.residentBytes(), warmSlabs * slabBytes);
    // What the system says, page by page: only the warm slabs stay in memory.
    std::size_t residentPages = 0;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (const Block& block : blocks) {
        auto start = reinterpret_cast<std::uintptr_t>(block.address) / page * page;
        unsigned char state = 0;
        if (::mincore(reinterpret_cast<void*>(start), page, &state) == 0 && (state & 1)) ++residentPages;
    }
    EXPECT_LE(residentPages * page, warmSlabs * slabBytes);
    EXPECT_LE(pool.mappedBytes(), (warmSlabs + keptSlabs) * slabBytes);
    // The next burst reuses what was kept.
    const std::size_t mapped = pool.mappedBytes();
    blocks.clear();
    for (int i = 0; i < 100 * 15; ++i) blocks.push_back({pool.allocate(4096), 4096});
    EXPECT_EQ(pool.mappedBytes(), mapped);
    for (const Block& block : blocks) {
        fill(block);
        EXPECT_TRUE(intact(block));
        pool.deallocate(block.address, block.bytes);
    }
}

TEST(PageMemory, SlabsEmptiedByOneSmallValueAfterAnotherStayResident) {
    // A small value spans several size classes, a slab each; freeing it empties them all, and
    // the next value takes them again. Their pages stay (no flush, no fault per value), while
    // what stays resident is still bounded by the warm pages' budget.
    PageMemory::Pool pool;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (int value = 0; value < 3; ++value) {
        std::vector<Block> blocks;
        for (std::size_t bytes : {16, 48, 100, 200, 500, 1000}) blocks.push_back({pool.allocate(bytes), bytes});
        for (const Block& block : blocks) fill(block);
        for (const Block& block : blocks) pool.deallocate(block.address, block.bytes);
        EXPECT_LE(pool.residentBytes(), warmSlabs * slabBytes);
        for (const Block& block : blocks) {
            auto start = reinterpret_cast<std::uintptr_t>(block.address) / page * page;
            unsigned char state = 0;
            ASSERT_EQ(::mincore(reinterpret_cast<void*>(start), page, &state), 0);
            EXPECT_TRUE(state & 1) << "the page of a block of " << block.bytes << " bytes went back";
        }
    }
}

TEST(PageMemory, BlocksFreedByOtherThreadsGoBackToo) {
    PageMemory::Pool pool;
    constexpr int threads = 4;
    constexpr int perThread = 5000;
    std::vector<std::vector<Block>> made(threads);
    std::vector<std::thread> makers;
    for (int t = 0; t < threads; ++t)
        makers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                const std::size_t bytes = 16 + static_cast<std::size_t>((i * 37 + t) % 600);
                made[t].push_back({pool.allocate(bytes), bytes});
                fill(made[t].back());
            }
        });
    for (auto& maker : makers) maker.join();
    // Each thread frees what another one made, while the others do the same.
    std::vector<std::thread> freers;
    for (int t = 0; t < threads; ++t)
        freers.emplace_back([&, t] {
            for (const Block& block : made[(t + 1) % threads]) {
                EXPECT_TRUE(intact(block));
                pool.deallocate(block.address, block.bytes);
            }
        });
    for (auto& freer : freers) freer.join();
    EXPECT_LE(pool.residentBytes(), warmSlabs * slabBytes);
}

/// Whether the page at `address` is mapped and resident.
bool resident(const void* address) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    unsigned char state = 0;
    void* start = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(address) / page * page);
    return ::mincore(start, page, &state) == 0 && (state & 1);
}

TEST(PageMemory, EmptiedSlabsKeepTheirPagesWhileBlocksComeAndGoUpToALimit) {
    // A request's texts of 5 000 characters empty their slabs as they are freed; the next
    // request's take them again, their pages still there, until the pool is trimmed (as its
    // thread does once it is quiet).
    PageMemory::Pool pool(std::chrono::hours(1));
    constexpr std::size_t text = 5001;
    constexpr int slabs = 150;  // 9.8 MB: twelve such blocks fill a slab
    std::vector<Block> blocks;
    for (int i = 0; i < 12 * slabs; ++i) blocks.push_back({pool.allocate(text), text});
    for (const Block& block : blocks) fill(block);
    const std::size_t mapped = pool.mappedBytes();
    for (int round = 0; round < 2; ++round) {
        for (const Block& block : blocks) pool.deallocate(block.address, block.bytes);
        EXPECT_GE(pool.residentBytes(), (slabs - 1) * slabBytes);
        for (const Block& block : blocks) ASSERT_TRUE(resident(block.address));
        for (Block& block : blocks) {
            block.address = pool.allocate(text);
            fill(block);
        }
        EXPECT_EQ(pool.mappedBytes(), mapped);
    }
    for (const Block& block : blocks) pool.deallocate(block.address, block.bytes);
    pool.trim();
    EXPECT_LE(pool.residentBytes(), warmSlabs * slabBytes);
    std::size_t residentBlocks = 0;
    for (const Block& block : blocks) residentBlocks += resident(block.address);
    EXPECT_LE(residentBlocks, 12 * warmSlabs);

    // Past 32 MiB of them, an emptied slab's pages go back at once.
    blocks.clear();
    for (int i = 0; i < 15 * 800; ++i) blocks.push_back({pool.allocate(4096), 4096});  // 800 slabs, 52 MB
    for (const Block& block : blocks) fill(block);
    for (const Block& block : blocks) pool.deallocate(block.address, block.bytes);
    EXPECT_LE(pool.residentBytes(), (32u << 20) + slabBytes);
    pool.trim();
    EXPECT_LE(pool.residentBytes(), warmSlabs * slabBytes);
}

TEST(PageMemory, FreedBlocksOfTheirOwnServeTheNextOfTheirClassUntilTrimmed) {
    PageMemory::Pool pool(std::chrono::hours(1));  // only trim() gives them back here
    // A warm loop of one size maps once and reuses the block, its pages still there.
    for (std::size_t bytes : {8193, 12000, 70000, 1 << 20, 8 << 20}) {
        SCOPED_TRACE(bytes);
        const Block first{pool.allocate(bytes), bytes};
        fill(first);
        pool.deallocate(first.address, first.bytes);
        const std::size_t mapped = pool.mappedBytes();
        for (int round = 0; round < 3; ++round) {
            const Block again{pool.allocate(bytes), bytes};
            EXPECT_EQ(again.address, first.address);
            EXPECT_TRUE(resident(again.address));
            fill(again);
            EXPECT_TRUE(intact(again));
            pool.deallocate(again.address, again.bytes);
        }
        EXPECT_EQ(pool.mappedBytes(), mapped);
    }
    // A block of a nearby size shares the class; one of another class does not take it.
    const Block a{pool.allocate(70000), 70000};
    pool.deallocate(a.address, a.bytes);
    const Block b{pool.allocate(69000), 69000};
    EXPECT_EQ(b.address, a.address);
    const Block c{pool.allocate(140000), 140000};
    EXPECT_NE(c.address, a.address);
    fill(b);
    fill(c);
    pool.deallocate(b.address, b.bytes);
    pool.deallocate(c.address, c.bytes);

    EXPECT_GE(pool.residentBytes(), PageMemory::footprint(69000) + PageMemory::footprint(140000));
    pool.trim();
    EXPECT_EQ(pool.residentBytes(), 0u);
    EXPECT_EQ(pool.mappedBytes(), 0u);
    EXPECT_FALSE(resident(a.address));
}

TEST(PageMemory, ARequestsWorthOfBlocksOfTheirOwnUpToAMegabyteStaysWarmUntilTrimmed) {
    // An 8 MiB frame of 50 000-character texts: 167 blocks of their own, freed as the request's
    // values die. The next request's take them again, warm and without a mapping, up to 32 MiB
    // of them; the trim gives them all back.
    PageMemory::Pool pool(std::chrono::hours(1));
    constexpr std::size_t text = 50024;
    std::vector<Block> blocks;
    for (int i = 0; i < 167; ++i) blocks.push_back({pool.allocate(text), text});
    for (const Block& block : blocks) fill(block);
    const std::size_t mapped = pool.mappedBytes();
    for (int round = 0; round < 2; ++round) {
        for (const Block& block : blocks) pool.deallocate(block.address, block.bytes);
        EXPECT_EQ(pool.residentBytes(), mapped);
        for (Block& block : blocks) {
            block.address = pool.allocate(text);
            ASSERT_TRUE(resident(block.address));
            fill(block);
        }
        EXPECT_EQ(pool.mappedBytes(), mapped);
    }
    for (const Block& block : blocks) EXPECT_TRUE(intact(block));
    for (const Block& block : blocks) pool.deallocate(block.address, block.bytes);
    pool.trim();
    EXPECT_EQ(pool.mappedBytes(), 0u);
    for (const Block& block : blocks) EXPECT_FALSE(resident(block.address));

    // Beyond 32 MiB of them (and the two a thread keeps), a freed one is unmapped at once.
    blocks.clear();
    for (int i = 0; i < 800; ++i) blocks.push_back({pool.allocate(text), text});  // 47 MB
    for (const Block& block : blocks) pool.deallocate(block.address, block.bytes);
    EXPECT_LE(pool.mappedBytes(), (32u << 20) + 2 * PageMemory::footprint(text));
    EXPECT_GE(pool.mappedBytes(), (32u << 20) - PageMemory::footprint(text));
    pool.trim();
    EXPECT_EQ(pool.mappedBytes(), 0u);
}

/// The pool's quiet call, as a hook a test waits on.
struct QuietCalls {
    static inline std::mutex mutex;
    static inline std::condition_variable called;
    static inline int count = 0;

    static void call() {
        std::lock_guard lock(mutex);
        ++count;
        called.notify_all();
    }
    static int now() {
        std::lock_guard lock(mutex);
        return count;
    }
    /// Waits for a quiet call after `calls` after which `done` holds (each call checks again).
    template <class Done>
    static bool waitPast(int calls, Done done) {
        std::unique_lock lock(mutex);
        return called.wait_for(lock, std::chrono::seconds(30), [&] { return count > calls && done(); });
    }
};

/// The flags of the mapping that holds `address`, as /proc/self/smaps lists them ("rd wr mr ...").
std::string mappingFlags(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto where = reinterpret_cast<std::uintptr_t>(address);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t from = 0, to = 0;
        if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " ", &from, &to) == 2 && line.find(':') > line.find(' '))
            inside = from <= where && where < to;
        else if (inside && line.starts_with("VmFlags:"))
            return line.substr(8) + " ";
    }
    return {};
}

TEST(PageMemory, BlocksOfTwoMegabytesOrMoreAskForHugePagesFromATwoMegabyteBoundary) {
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage"))
        GTEST_SKIP() << "this kernel has no transparent huge pages";
    constexpr std::size_t huge = std::size_t{2} << 20;
    PageMemory::Pool pool;
    // Sizes whose mapping the kernel itself may or may not align (a multiple of 2 MiB or not).
    for (const std::size_t bytes : {std::size_t{1} << 20, huge, std::size_t{3} << 20, (std::size_t{5} << 20) + 1,
                                    std::size_t{8} << 20}) {
        SCOPED_TRACE(bytes);
        void* block = pool.allocate(bytes);
        const std::string flags = mappingFlags(block);
        ASSERT_FALSE(flags.empty()) << "no mapping listed for the block";
        EXPECT_EQ(flags.find(" hg ") != std::string::npos, bytes >= huge) << flags;
        if (bytes >= huge) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % huge, 0u);
        }
        // Only the block's own pages stay mapped.
        EXPECT_EQ(pool.mappedBytes(), PageMemory::footprint(bytes));
        pool.deallocate(block, bytes);
        EXPECT_EQ(pool.mappedBytes(), 0u);
    }
}

TEST(PageMemory, KeptBlocksAreBoundedAndGoBackOnceNoneComeOrGo) {
    // Blocks that come one at a time (a growing array) are kept one per class, 16 MiB at most.
    {
        PageMemory::Pool pool(std::chrono::hours(1));
        for (std::size_t megabytes = 1; megabytes <= 12; ++megabytes) {
            const Block block{pool.allocate(megabytes << 20), megabytes << 20};
            fill(block);
            pool.deallocate(block.address, block.bytes);
        }
        EXPECT_GE(pool.residentBytes(), keptShared / 2);
        EXPECT_LE(pool.residentBytes(), keptShared);
    }
    // Blocks one thread had in use at once (the chunks of a growing array) are kept one per
    // class: they are no sign that as many will be wanted at once again.
    {
        PageMemory::Pool pool(std::chrono::hours(1));
        std::vector<Block> blocks;
        for (int i = 0; i < 24; ++i) blocks.push_back({pool.allocate(2 << 20), 2 << 20});
        for (const Block& block : blocks) fill(block);
        for (const Block& block : blocks) pool.deallocate(block.address, block.bytes);
        EXPECT_EQ(pool.residentBytes(), 2u << 20);
    }
    // With a short quiet time the pool's own thread gives them back after the burst, and then
    // says so.
    PageMemory::Pool pool(std::chrono::milliseconds(1), QuietCalls::call);
    std::vector<Block> blocks;
    for (std::size_t bytes : {10000, 70000, 1 << 20, 3 << 20}) blocks.push_back({pool.allocate(bytes), bytes});
    for (const Block& block : blocks) fill(block);
    for (const Block& block : blocks) pool.deallocate(block.address, block.bytes);
    EXPECT_TRUE(QuietCalls::waitPast(0, [&] { return pool.residentBytes() == 0; }));
    // The end of a piece of work has it called again once things are quiet, with nothing kept.
    pool.workEnded();
    EXPECT_TRUE(QuietCalls::waitPast(QuietCalls::now(), [] { return true; }));
    for (const Block& block : blocks) EXPECT_FALSE(resident(block.address)) << block.bytes;
}

TEST(PageMemory, BlocksFreedByAnotherThreadServeItAndGoBackWhenItEnds) {
    // A thread keeps what it frees for its own next blocks, whichever thread took them; when
    // the thread ends, its slab blocks go back to their slabs, its large ones to the shared lists.
    PageMemory::Pool pool(std::chrono::hours(1));
    std::vector<Block> made;
    std::thread maker([&] {
        for (int i = 0; i < 3000; ++i) {
            const std::size_t bytes = 16 + static_cast<std::size_t>(i * 37 % 5000);
            made.push_back({pool.allocate(bytes), bytes});
            fill(made.back());
        }
        made.push_back({pool.allocate(1 << 20), 1 << 20});
        fill(made.back());
    });
    maker.join();
    std::thread freer([&] {
        std::vector<Block> again;
        for (const Block& block : made) {
            EXPECT_TRUE(intact(block)) << block.bytes;
            pool.deallocate(block.address, block.bytes);
            // Blocks taken meanwhile are the thread's own, and never one still in use.
            again.push_back({pool.allocate(block.bytes), block.bytes});
            fill(again.back());
        }
        for (const Block& block : again) EXPECT_TRUE(intact(block)) << block.bytes;
        for (const Block& block : again) pool.deallocate(block.address, block.bytes);
    });
    freer.join();
    // Nothing is left with the thread that ended, where no trim reaches: the emptied slabs and
    // the large block, kept while the pool is busy, go back with the trim.
    pool.trim();
    EXPECT_LE(pool.residentBytes(), warmSlabs * slabBytes);
}

TEST(PageMemory, TheQuietThreadTakesBackWhatAnIdleThreadKeeps) {
    // A thread that frees blocks and then waits for good holds nothing once things are quiet.
    PageMemory::Pool pool(std::chrono::milliseconds(1), QuietCalls::call);
    const int before = QuietCalls::now();
    std::vector<Block> freed;
    std::mutex doneMutex;
    std::condition_variable doneChanged;
    bool released = false;
    bool allFreed = false;  // guarded by QuietCalls::mutex
    std::thread idle([&] {
        for (std::size_t bytes : {16, 100, 1000, 4096, 8192, 70000, 1 << 20}) {
            for (int copy = 0; copy < 40; ++copy) freed.push_back({pool.allocate(bytes), bytes});
        }
        for (const Block& block : freed) fill(block);
        for (const Block& block : freed) pool.deallocate(block.address, block.bytes);
        {
            std::lock_guard lock(QuietCalls::mutex);
            allFreed = true;
        }
        QuietCalls::called.notify_all();
        std::unique_lock lock(doneMutex);
        doneChanged.wait(lock, [&] { return released; });
    });
    // The idle thread's cache holds some of each size, the last large block among them: all of
    // it goes back without the thread's help. A quiet call made before the thread started, or
    // while it was still freeing (a busy machine may hold it back longer than the quiet time),
    // does not count: each free is a use, after which the pool is quiet again and calls again.
    EXPECT_TRUE(QuietCalls::waitPast(before, [&] { return allFreed && pool.residentBytes() <= warmSlabs * slabBytes; }));
    {
        std::lock_guard lock(doneMutex);
        released = true;
    }
    doneChanged.notify_all();
    idle.join();
    EXPECT_FALSE(resident(freed.back().address));
    EXPECT_LE(pool.residentBytes(), warmSlabs * slabBytes);
}

TEST(PageMemory, SlabsEmptiedByAThreadWhoseCacheIsGoneGoBackOnceQuiet) {
    // The last values of an ending thread, freed by an object of its own that ends after the
    // thread's cache, go straight back to their slabs: no cache tells the pool's thread, which
    // may be waiting for work, so the slabs kept warm tell it themselves.
    PageMemory::Pool pool(std::chrono::milliseconds(1), QuietCalls::call);
    struct Handover {
        std::mutex mutex;
        std::condition_variable changed;
        bool ending = false;
        bool go = false;
    };
    static Handover handover;
    struct LastValues {
        PageMemory::Pool* pool = nullptr;
        ~LastValues() {
            {
                std::unique_lock lock(handover.mutex);
                handover.ending = true;
                handover.changed.notify_all();
                handover.changed.wait(lock, [] { return handover.go; });
            }
            std::vector<Block> blocks;
            for (int i = 0; i < 12 * 150; ++i) blocks.push_back({pool->allocate(5001), 5001});
            for (const Block& block : blocks) fill(block);
            for (const Block& block : blocks) pool->deallocate(block.address, block.bytes);
        }
    };
    const int before = QuietCalls::now();
    std::thread ending([&] {
        thread_local LastValues last;  // made before the thread's cache, so it ends after it
        last.pool = &pool;
        pool.deallocate(pool.allocate(16), 16);
    });
    {
        std::unique_lock lock(handover.mutex);
        handover.changed.wait(lock, [] { return handover.ending; });
    }
    // The pool's thread has answered the thread's one use of its cache, and waits for work.
    EXPECT_TRUE(QuietCalls::waitPast(before, [] { return true; }));
    const int quietBefore = QuietCalls::now();
    {
        std::lock_guard lock(handover.mutex);
        handover.go = true;
    }
    handover.changed.notify_all();
    ending.join();
    EXPECT_TRUE(QuietCalls::waitPast(quietBefore, [&] { return pool.residentBytes() <= warmSlabs * slabBytes; }));
}

TEST(PageMemory, EveryRequestOfABurstFindsAWarmFrame) {
    // Eight threads each take an 8 MiB block, all at once, and free it: each one's next block is
    // one of those, warm, and nothing is mapped again (twice as many as one request keeps).
    PageMemory::Pool pool(std::chrono::hours(1));
    constexpr int threads = 8;
    constexpr std::size_t frame = 8 << 20;
    std::barrier allHold(threads);
    std::barrier allFreed(threads);
    std::vector<void*> first(threads), second(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            first[t] = pool.allocate(frame);
            fill({first[t], frame});
            allHold.arrive_and_wait();
            pool.deallocate(first[t], frame);
            allFreed.arrive_and_wait();
            second[t] = pool.allocate(frame);
            EXPECT_TRUE(resident(second[t]));
            allHold.arrive_and_wait();
            pool.deallocate(second[t], frame);
        });
    for (auto& worker : workers) worker.join();
    std::sort(first.begin(), first.end());
    std::sort(second.begin(), second.end());
    EXPECT_EQ(second, first);
    EXPECT_EQ(pool.mappedBytes(), threads * frame);
    pool.trim();
    EXPECT_EQ(pool.mappedBytes(), 0u);
}

/// What the pool's own thread saw when it called the pool's `whenQuiet`: which thread it is, and
/// the signals it blocks.
struct QuietCall {
    std::mutex mutex;
    std::condition_variable made;
    bool seen = false;
    pid_t thread = 0;
    sigset_t blocked{};
};

QuietCall& quietCall() {
    static QuietCall call;
    return call;
}

void recordQuietCall() {
    QuietCall& call = quietCall();
    std::lock_guard lock(call.mutex);
    if (call.seen) return;
    call.thread = ::gettid();
    ::pthread_sigmask(SIG_BLOCK, nullptr, &call.blocked);
    call.seen = true;
    call.made.notify_all();
}

TEST(PageMemory, ThePoolsThreadTakesNoSignal) {
    // Its thread may start before the process blocks the signals one of its own threads waits
    // for; a SIGTERM delivered to it would end the process. The pool's thread is the one that
    // calls `whenQuiet` once the kept block has gone unused for the pool's short keeping time;
    // no other thread of the process counts.
    QuietCall& call = quietCall();
    {
        std::lock_guard lock(call.mutex);
        call.seen = false;
    }
    const std::vector<int> signals = {SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGCHLD};
    PageMemory::Pool pool(std::chrono::milliseconds(10), recordQuietCall);
    pid_t starter = 0;
    std::thread([&] {
        starter = ::gettid();
        sigset_t unblocked;
        ::sigemptyset(&unblocked);
        for (int signal : signals) ::sigaddset(&unblocked, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &unblocked, nullptr);
        void* block = pool.allocate(70000);
        pool.deallocate(block, 70000);  // kept: the pool's thread starts, from this one
    }).join();

    std::unique_lock lock(call.mutex);
    ASSERT_TRUE(call.made.wait_for(lock, std::chrono::seconds(30), [&] { return call.seen; }))
        << "the pool's thread did not give the kept block back within 30 s";
    EXPECT_NE(call.thread, starter);
    EXPECT_NE(call.thread, ::gettid());
    for (int signal : signals) EXPECT_EQ(::sigismember(&call.blocked, signal), 1) << "signal " << signal;
}

/// The first reader of the page size, held inside that read until released; any later reader
/// (a forked child among them) passes.
struct HeldPageSizeRead {
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool done = false;
    bool released = false;
    std::atomic<bool> taken = false;
};

HeldPageSizeRead& heldPageSizeRead() {
    static HeldPageSizeRead held;
    return held;
}

void holdTheFirstPageSizeRead() {
    HeldPageSizeRead& held = heldPageSizeRead();
    if (held.taken.exchange(true)) return;
    std::unique_lock lock(held.mutex);
    held.inside = true;
    held.changed.notify_all();
    held.changed.wait(lock, [&] { return held.released; });
}

/// In a fresh run of this program, where page memory has not read the page size yet: forks while
/// another thread is held inside that first read, and has the child take, free and measure a
/// block of its own. 0 when the child did so; 1 when it said nothing within a minute (it waited
/// on the other thread's read, which no thread of the child finishes); 2 when it measured wrong;
/// 3 when the page size had been read before.
int forkWhileThePageSizeIsFirstRead() {
    constexpr std::size_t bytes = std::size_t{1} << 20;
    HeldPageSizeRead& held = heldPageSizeRead();
    static constexpr PageMemory::TestHooks hooks{.beforePageSizeRead = holdTheFirstPageSizeRead};
    PageMemory::setTestHooks(&hooks);
    std::thread reader([&] {
        (void)PageMemory::footprint(bytes);
        std::lock_guard lock(held.mutex);
        held.done = true;
        held.changed.notify_all();
    });
    const auto release = [&] {
        {
            std::lock_guard lock(held.mutex);
            held.released = true;
            held.changed.notify_all();
        }
        reader.join();
    };
    {
        std::unique_lock lock(held.mutex);
        held.changed.wait(lock, [&] { return held.inside || held.done; });
        if (!held.inside) {
            lock.unlock();
            release();
            return 3;
        }
    }
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) std::abort();
    const pid_t child = ::fork();
    if (child == 0) {
        void* block = PageMemory::allocate(bytes);
        PageMemory::deallocate(block, bytes);
        const char answer = PageMemory::footprint(bytes) == bytes ? 'y' : 'n';
        ::_exit(::write(report[1], &answer, 1) == 1 ? 0 : 4);
    }
    ::close(report[1]);
    pollfd entry{report[0], POLLIN, 0};
    char answer = 0;
    const bool answered = ::poll(&entry, 1, 60000) == 1 && ::read(report[0], &answer, 1) == 1;
    ::close(report[0]);
    if (!answered) ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    release();
    return !answered ? 1 : answer == 'y' ? 0 : 2;
}

TEST(PageMemory, AChildForkedWhileAnotherThreadFirstReadsThePageSizeGoesOn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(forkWhileThePageSizeIsFirstRead()), ::testing::ExitedWithCode(0), "")
        << "1: the child waited for ever on the other thread's read; 2: it measured wrong; 3: the page size "
           "was read before";
}

TEST(PageMemory, ContainersAndTheThreadsTallyUseFootprints) {
    EXPECT_EQ(PageMemory::footprint(1), 16u);
    EXPECT_EQ(PageMemory::footprint(40), 48u);
    EXPECT_EQ(PageMemory::footprint(4096), 4096u);
    EXPECT_EQ(PageMemory::footprint(4097), 5120u);
    EXPECT_EQ(PageMemory::footprint(8192), 8192u);
    // Blocks of their own: whole pages, four classes per doubling from four pages on.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_EQ(PageMemory::footprint(8193), 3 * page);
    EXPECT_EQ(PageMemory::footprint(4 * page + 1), 5 * page);
    EXPECT_EQ(PageMemory::footprint(8 * page + 1), 10 * page);
    EXPECT_EQ(PageMemory::footprint(16 * page), 16 * page);
    EXPECT_EQ(PageMemory::footprint(16 * page + 1), 20 * page);
    EXPECT_EQ(PageMemory::footprint(std::size_t{8} << 20), std::size_t{8} << 20);
    for (std::size_t bytes = 8193; bytes < (std::size_t{64} << 20); bytes = bytes * 9 / 8) {
        EXPECT_GE(PageMemory::footprint(bytes), bytes);
        EXPECT_LE(PageMemory::footprint(bytes), bytes / 4 * 5 + 2 * page);
    }

    const std::int64_t before = PageMemory::takenByThisThread();
    {
        std::vector<std::uint64_t, PageMemory::Allocator<std::uint64_t>> numbers;
        numbers.reserve(1000);
        for (std::uint64_t i = 0; i < 1000; ++i) numbers.push_back(i * i);
        EXPECT_EQ(PageMemory::takenByThisThread() - before, static_cast<std::int64_t>(PageMemory::footprint(8000)));
        std::map<int, std::string, std::less<int>, PageMemory::Allocator<std::pair<const int, std::string>>> names;
        for (int i = 0; i < 100; ++i) names.emplace(i, std::to_string(i));
        EXPECT_EQ(names.at(42), "42");
        EXPECT_EQ(numbers[999], 999u * 999u);
    }
    EXPECT_EQ(PageMemory::takenByThisThread(), before);
}

}  // namespace
}  // namespace TessivaneSensors
