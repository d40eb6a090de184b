#include "TessivaneSensors/platform/PageMemory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "TessivaneSensors/platform/NeverDestroyed.h"

#if defined(__SANITIZE_ADDRESS__)
#define TESSIVANE_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSIVANE_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(TESSIVANE_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#define TESSIVANE_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define TESSIVANE_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define TESSIVANE_POISON(address, size) ((void)(address), (void)(size))
#define TESSIVANE_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace TessivaneSensors::PageMemory {
namespace {

constexpr std::size_t slabBytes = 64 * 1024;
/// Where a slab's first block starts: its header comes first.
constexpr std::size_t headerBytes = 64;
/// Pages of emptied slabs kept resident for the next burst (two whole slabs' worth); the pages
/// of the others go back at once. A slab is counted by the pages it has touched, so the few
/// slabs that one small value after another empties and takes again stay warm: giving their
/// pages back costs a flush of the address translations, and touching them again a fault, on
/// every value.
constexpr std::size_t warmBytes = 2 * slabBytes;
/// Slabs mapped at a time, and the most emptied slabs kept as address space once their pages
/// went back (16 MiB), so that a burst after the first maps and unmaps almost nothing; beyond
/// that, an emptied slab is unmapped.
constexpr std::size_t slabsPerMapping = 16;
constexpr std::size_t keptSlabs = 256;

/// Sixteen-byte steps up to 256, then four steps per doubling up to `largestPooled`: a block
/// wastes at most a fifth of what it takes.
constexpr std::array<std::uint32_t, 36> classSizes = {
    16,   32,   48,   64,   80,   96,   112,  128,  144,  160,  176,  192,  208,  224,  240,  256,  320,  384,
    448,  512,  640,  768,  896,  1024, 1280, 1536, 1792, 2048, 2560, 3072, 3584, 4096, 5120, 6144, 7168, 8192,
};
static_assert(classSizes.back() == largestPooled);

std::size_t classOf(std::size_t bytes) {
    return static_cast<std::size_t>(std::lower_bound(classSizes.begin(), classSizes.end(), std::max<std::size_t>(bytes, 1)) -
                                    classSizes.begin());
}

std::size_t pageBytes() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

/// Blocks of their own come in classes of whole pages, four per doubling from four pages on (a
/// block wastes at most a fifth of its mapping, and the pages it never touches cost nothing),
/// so that a freed one serves the next block of its class.
std::size_t mappedClassOf(std::size_t bytes) {
    const std::size_t pages = bytes / pageBytes() + (bytes % pageBytes() != 0);
    if (pages <= 4) return pages;
    const int shift = std::bit_width(pages - 1) - 3;  // pages > 4 * 2^shift
    const std::size_t steps = (pages + (std::size_t{1} << shift) - 1) >> shift;  // 5 to 8
    return 4 * static_cast<std::size_t>(shift) + steps;
}

std::size_t mappedClassBytes(std::size_t mappedClass) {
    if (mappedClass <= 8) return mappedClass * pageBytes();
    const std::size_t shift = (mappedClass - 5) / 4;
    return ((mappedClass - 4 * shift) << shift) * pageBytes();
}

constexpr std::size_t mappedClasses = 4 * (std::numeric_limits<std::size_t>::digits - 12) + 9;

/// Freed blocks of their own kept for reuse at most (in bytes), whatever their class: two
/// requests of the largest size; the rest are unmapped as they are freed, so that what a burst
/// keeps adds little to its peak.
constexpr std::size_t keptMappedBytes = 16 * 1024 * 1024;

thread_local std::int64_t takenHere = 0;

}  // namespace

/// A slab's header, at its start; the slab is aligned to its size, so a block finds its slab by
/// clearing the low bits of its address.
struct Slab {
    Slab* previous;
    Slab* next;
    void* freeList;            // freed blocks, each holding the next one's address
    std::uint32_t blockBytes;
    std::uint32_t capacity;
    std::uint32_t carved;      // blocks handed out from the untouched tail, which is never walked
    std::uint32_t live;
    std::uint32_t classIndex;
    std::uint32_t shard;       // whose lock guards it
    std::uint32_t touched;     // bytes from its start whose pages may be resident
    bool listed;               // in its class's list of slabs with room
};
static_assert(sizeof(Slab) <= headerBytes);

namespace {

/// Threads take blocks from shards of their own, so that threads reading requests at once do not
/// wait for one lock; a block freed elsewhere goes back to its slab's shard.
constexpr std::size_t shardCount = 16;

std::size_t shardOfThisThread() {
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % shardCount;
    return shard;
}

}  // namespace

struct Pool::State {
    struct Shard {
        std::mutex mutex;
        std::array<Slab*, classSizes.size()> withRoom{};
    };
    std::array<Shard, shardCount> shards;
    /// Kept empty slabs of any shard: warm ones still resident, linked through `next`, and cold
    /// ones whose pages went back, listed here so that nothing writes to them.
    std::mutex emptiedMutex;
    Slab* warm = nullptr;
    std::size_t warmTouched = 0;
    std::array<Slab*, keptSlabs> cold{};
    std::size_t coldCount = 0;
    std::atomic<std::size_t> mapped{0};
    std::atomic<std::size_t> held{0};

    /// Freed blocks of their own kept for the next block of their class, each holding the next
    /// one's address, up to `keptMappedBytes` in all. They stay while blocks of their own keep
    /// coming and going; once none has been taken or freed for `quiet`, the trimmer (when there
    /// is one) unmaps them all, so that memory goes back once the burst is over.
    std::mutex keptMutex;
    std::array<void*, mappedClasses> kept{};
    std::size_t keptBytes = 0;
    std::uint64_t activity = 0;  // blocks of their own taken or freed so far
    std::chrono::milliseconds quiet{0};
    void (*whenQuiet)() = nullptr;
    std::condition_variable wake;
    bool trimmerIdle = false;  // waiting for a block to be kept, and woken by the one that is
    bool workEnded = false;    // a caller said a piece of work ended: trim once things are quiet
    bool stopping = false;
    std::thread trimmer;

    /// A kept block of the class, or null.
    void* takeKept(std::size_t mappedClass) {
        std::lock_guard lock(keptMutex);
        ++activity;
        void* block = kept[mappedClass];
        if (!block) return nullptr;
        TESSIVANE_UNPOISON(block, sizeof(void*));
        kept[mappedClass] = *static_cast<void**>(block);
        keptBytes -= mappedClassBytes(mappedClass);
        TESSIVANE_UNPOISON(block, mappedClassBytes(mappedClass));
        return block;
    }

    /// Keeps a freed block for reuse; false when it should be unmapped instead.
    bool keep(void* block, std::size_t mappedClass) noexcept {
        const std::size_t size = mappedClassBytes(mappedClass);
        std::lock_guard lock(keptMutex);
        ++activity;
        if (quiet.count() == 0 || stopping || keptBytes + size > keptMappedBytes) return false;
        if (!trimmer.joinable()) {
            try {
                trimmer = std::thread([this] { trimWhenQuiet(); });
            } catch (const std::system_error&) {
                return false;  // no thread to give it back later: it goes now
            }
        }
        *static_cast<void**>(block) = kept[mappedClass];
        TESSIVANE_POISON(block, size);
        kept[mappedClass] = block;
        keptBytes += size;
        if (trimmerIdle) wake.notify_one();
        return true;
    }

    /// Has the trimmer trim once nothing comes or goes for `quiet`, even with nothing kept.
    void endOfWork() noexcept {
        std::lock_guard lock(keptMutex);
        ++activity;
        if (quiet.count() == 0 || stopping) return;
        if (!trimmer.joinable()) {
            try {
                trimmer = std::thread([this] { trimWhenQuiet(); });
            } catch (const std::system_error&) {
                return;
            }
        }
        workEnded = true;
        if (trimmerIdle) wake.notify_one();
    }

    /// Unmaps every kept block.
    void trim() {
        std::array<void*, mappedClasses> taken{};
        {
            std::lock_guard lock(keptMutex);
            taken.swap(kept);
            keptBytes = 0;
        }
        unmapAll(taken);
    }

    void unmapAll(const std::array<void*, mappedClasses>& lists) {
        for (std::size_t mappedClass = 0; mappedClass < lists.size(); ++mappedClass) {
            const std::size_t size = mappedClassBytes(mappedClass);
            for (void* block = lists[mappedClass]; block;) {
                TESSIVANE_UNPOISON(block, size);
                void* next = *static_cast<void**>(block);
                ::munmap(block, size);
                mapped -= size;
                held -= size;
                block = next;
            }
        }
    }

    /// The trimmer's loop: waits for kept blocks, then for a time in which no block of its own
    /// was taken or freed, and unmaps what is kept.
    void trimWhenQuiet() {
        std::unique_lock lock(keptMutex);
        while (!stopping) {
            if (keptBytes == 0 && !workEnded) {
                trimmerIdle = true;
                wake.wait(lock);
                trimmerIdle = false;
                continue;
            }
            const std::uint64_t seen = activity;
            wake.wait_for(lock, quiet);
            if (stopping || activity != seen) continue;
            std::array<void*, mappedClasses> taken{};
            taken.swap(kept);
            keptBytes = 0;
            workEnded = false;
            lock.unlock();
            unmapAll(taken);
            if (whenQuiet) whenQuiet();
            lock.lock();
        }
    }

    void link(Slab* slab) {
        Slab*& head = shards[slab->shard].withRoom[slab->classIndex];
        slab->previous = nullptr;
        slab->next = head;
        if (head) head->previous = slab;
        head = slab;
        slab->listed = true;
    }

    void unlink(Slab* slab) {
        if (slab->previous) {
            slab->previous->next = slab->next;
        } else {
            shards[slab->shard].withRoom[slab->classIndex] = slab->next;
        }
        if (slab->next) slab->next->previous = slab->previous;
        slab->listed = false;
    }

    /// A kept empty slab, a warm one first, or the first of a fresh run of slabs mapped at an
    /// address aligned to their size (the rest of the run is kept cold, never touched).
    Slab* takeSlab() {
        {
            std::lock_guard lock(emptiedMutex);
            if (Slab* slab = warm) {
                warm = slab->next;
                warmTouched -= slab->touched;
                held += slabBytes - slab->touched;
                return slab;
            }
            if (coldCount > 0) {
                held += slabBytes;
                Slab* slab = cold[--coldCount];
                slab->touched = 0;
                return slab;
            }
        }
        const std::size_t span = (slabsPerMapping + 1) * slabBytes;
        void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + slabBytes - 1) & ~(slabBytes - 1);
        const std::uintptr_t end = aligned + slabsPerMapping * slabBytes;
        if (aligned > start) ::munmap(raw, aligned - start);
        if (start + span > end) ::munmap(reinterpret_cast<void*>(end), start + span - end);
        mapped += slabsPerMapping * slabBytes;
        held += slabBytes;
        reinterpret_cast<Slab*>(aligned)->touched = 0;
        std::size_t spare = 1;
        {
            std::lock_guard lock(emptiedMutex);
            for (; spare < slabsPerMapping && coldCount < keptSlabs; ++spare)
                cold[coldCount++] = reinterpret_cast<Slab*>(aligned + spare * slabBytes);
        }
        // Spares beyond what may be kept go back at once.
        if (spare < slabsPerMapping) {
            ::munmap(reinterpret_cast<void*>(aligned + spare * slabBytes), (slabsPerMapping - spare) * slabBytes);
            mapped -= (slabsPerMapping - spare) * slabBytes;
        }
        return reinterpret_cast<Slab*>(aligned);
    }

    /// The pages a slab may have touched: what it had, and up to its carved end.
    static std::uint32_t touchedBy(const Slab* slab) {
        const std::size_t carvedEnd = headerBytes + std::size_t{slab->carved} * slab->blockBytes;
        const std::size_t touched =
            std::max<std::size_t>(slab->touched, (carvedEnd + pageBytes() - 1) / pageBytes() * pageBytes());
        return static_cast<std::uint32_t>(std::min(touched, slabBytes));
    }

    /// Keeps an emptied slab for the next burst: warm while the warm slabs' touched pages stay
    /// within `warmBytes`, cold (its pages given back) while not too many are kept, else unmapped.
    void giveBack(Slab* slab) {
        slab->touched = touchedBy(slab);
        {
            std::lock_guard lock(emptiedMutex);
            if (warmTouched + slab->touched <= warmBytes) {
                slab->next = warm;
                warm = slab;
                warmTouched += slab->touched;
                held -= slabBytes - slab->touched;
                return;
            }
        }
        held -= slabBytes;
        TESSIVANE_UNPOISON(slab, slabBytes);
        // Its pages go before anyone can take it again.
        ::madvise(slab, slabBytes, MADV_DONTNEED);
        {
            std::lock_guard lock(emptiedMutex);
            if (coldCount < keptSlabs) {
                cold[coldCount++] = slab;
                return;
            }
        }
        ::munmap(slab, slabBytes);
        mapped -= slabBytes;
    }

    void unmapSlab(Slab* slab) {
        TESSIVANE_UNPOISON(slab, slabBytes);
        ::munmap(slab, slabBytes);
        mapped -= slabBytes;
    }

    void prepare(Slab* slab, std::size_t classIndex, std::size_t shard) {
        const auto blockBytes = static_cast<std::uint32_t>(classSizes[classIndex]);
        *slab = Slab{nullptr,
                     nullptr,
                     nullptr,
                     blockBytes,
                     static_cast<std::uint32_t>((slabBytes - headerBytes) / blockBytes),
                     0,
                     0,
                     static_cast<std::uint32_t>(classIndex),
                     static_cast<std::uint32_t>(shard),
                     slab->touched,
                     false};
        TESSIVANE_POISON(reinterpret_cast<char*>(slab) + headerBytes, slabBytes - headerBytes);
    }
};

Pool::Pool(std::chrono::milliseconds keepWhileBusy, void (*whenQuiet)()) : state_(std::make_unique<State>()) {
    state_->quiet = keepWhileBusy;
    state_->whenQuiet = whenQuiet;
}

Pool::~Pool() {
    {
        std::lock_guard lock(state_->keptMutex);
        state_->stopping = true;
        state_->wake.notify_all();
    }
    if (state_->trimmer.joinable()) state_->trimmer.join();
    state_->trim();
    // Every block is back by now, so every slab left is a kept empty one.
    for (Slab* slab = state_->warm; slab;) {
        Slab* next = slab->next;
        state_->unmapSlab(slab);
        slab = next;
    }
    for (std::size_t i = 0; i < state_->coldCount; ++i) state_->unmapSlab(state_->cold[i]);
}

void* Pool::allocate(std::size_t bytes) {
    if (bytes > largestPooled) {
        const std::size_t mappedClass = mappedClassOf(bytes);
        if (void* block = state_->takeKept(mappedClass)) return block;
        const std::size_t size = mappedClassBytes(mappedClass);
        void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        state_->mapped += size;
        state_->held += size;
        return block;
    }
    const std::size_t classIndex = classOf(bytes);
    const std::size_t shardIndex = shardOfThisThread();
    State::Shard& shard = state_->shards[shardIndex];
    std::unique_lock lock(shard.mutex);
    Slab* slab = shard.withRoom[classIndex];
    if (!slab) {
        lock.unlock();
        slab = state_->takeSlab();
        state_->prepare(slab, classIndex, shardIndex);
        lock.lock();
        state_->link(slab);
    }
    void* block;
    if (slab->freeList) {
        block = slab->freeList;
        TESSIVANE_UNPOISON(block, sizeof(void*));
        slab->freeList = *static_cast<void**>(block);
    } else {
        block = reinterpret_cast<char*>(slab) + headerBytes + std::size_t{slab->carved} * slab->blockBytes;
        ++slab->carved;
    }
    TESSIVANE_UNPOISON(block, slab->blockBytes);
    ++slab->live;
    if (!slab->freeList && slab->carved == slab->capacity) state_->unlink(slab);
    return block;
}

void Pool::deallocate(void* block, std::size_t bytes) noexcept {
    if (!block) return;
    if (bytes > largestPooled) {
        const std::size_t mappedClass = mappedClassOf(bytes);
        if (state_->keep(block, mappedClass)) return;
        const std::size_t size = mappedClassBytes(mappedClass);
        ::munmap(block, size);
        state_->mapped -= size;
        state_->held -= size;
        return;
    }
    auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(slabBytes - 1));
    bool emptied = false;
    {
        std::lock_guard lock(state_->shards[slab->shard].mutex);
        TESSIVANE_POISON(block, slab->blockBytes);
        TESSIVANE_UNPOISON(block, sizeof(void*));
        *static_cast<void**>(block) = slab->freeList;
        TESSIVANE_POISON(block, sizeof(void*));
        slab->freeList = block;
        if (--slab->live == 0) {
            if (slab->listed) state_->unlink(slab);
            emptied = true;
        } else if (!slab->listed) {
            state_->link(slab);
        }
    }
    if (emptied) state_->giveBack(slab);
}

std::size_t Pool::mappedBytes() const { return state_->mapped.load(); }

std::size_t Pool::residentBytes() const { return state_->held.load(); }

void Pool::trim() { state_->trim(); }

void Pool::workEnded() noexcept { state_->endOfWork(); }

namespace {

#if !defined(TESSIVANE_ADDRESS_SANITIZER)
Pool& processPool() {
    // Values may be freed by threads that outlive the exit handlers.
    // Once a burst is over, the C library's heaps give back their free pages too: the long
    // texts of a burst's requests (held in ordinary strings) come and go there, and its heap
    // would otherwise keep what the largest of them took.
    static NeverDestroyed<Pool> pool(keptWhileBusy, [] { ::malloc_trim(0); });
    return *pool;
}
#endif

}  // namespace

void* allocate(std::size_t bytes) {
#if defined(TESSIVANE_ADDRESS_SANITIZER)
    void* block = ::operator new(bytes);
#else
    void* block = processPool().allocate(bytes);
#endif
    takenHere += static_cast<std::int64_t>(footprint(bytes));
    return block;
}

void deallocate(void* block, std::size_t bytes) noexcept {
    if (!block) return;
    takenHere -= static_cast<std::int64_t>(footprint(bytes));
#if defined(TESSIVANE_ADDRESS_SANITIZER)
    ::operator delete(block);
#else
    processPool().deallocate(block, bytes);
#endif
}

std::size_t footprint(std::size_t bytes) {
    return bytes > largestPooled ? mappedClassBytes(mappedClassOf(bytes)) : classSizes[classOf(bytes)];
}

std::int64_t takenByThisThread() { return takenHere; }

void workEnded() noexcept {
#if !defined(TESSIVANE_ADDRESS_SANITIZER)
    processPool().workEnded();
#endif
}

}  // namespace TessivaneSensors::PageMemory
