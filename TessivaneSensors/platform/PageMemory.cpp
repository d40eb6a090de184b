#include "TessivaneSensors/platform/PageMemory.h"

#include <linux/membarrier.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

#include "TessivaneSensors/platform/AddressSanitizer.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/TestHooks.h"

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
/// Pages of emptied slabs kept resident for good (two whole slabs' worth). A slab is counted by
/// the pages it has touched, so the few slabs that one small value after another empties and
/// takes again stay warm: giving their pages back costs a flush of the address translations,
/// and touching them again a fault, on every value.
constexpr std::size_t warmBytes = 2 * slabBytes;
/// Pages of emptied slabs kept resident while blocks keep coming and going, in a pool that keeps
/// freed blocks for a while (32 MiB): the next request's short texts and small arrays take them
/// warm, where they would otherwise fault in again page by page (an 8 MiB frame of 5 000-character
/// texts fills 9 MB of slabs, one of arrays of 600 numbers 15 MB). Once the pool is quiet its
/// thread gives back the pages of all but `warmBytes` of them; beyond this, an emptied slab's
/// pages go back at once.
constexpr std::size_t warmWhileBusyBytes = 32 * 1024 * 1024;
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

constexpr std::size_t classCount = classSizes.size();

/// The class of a block of at most `largestPooled` bytes, by arithmetic (it is on every block's
/// way): sixteen-byte steps, then four steps per doubling.
constexpr std::size_t classOf(std::size_t bytes) {
    if (bytes <= 256) return bytes <= 16 ? 0 : (bytes - 1) / 16;
    const int shift = std::bit_width(bytes - 1) - 3;  // 2^(shift+2) < bytes <= 2^(shift+3)
    const std::size_t steps = ((bytes - 1) >> shift) + 1;  // 5 to 8
    return 16 + 4 * static_cast<std::size_t>(shift - 6) + (steps - 5);
}
static_assert([] {
    std::size_t expected = 0;  // the first class at least `bytes` large
    for (std::size_t bytes = 1; bytes <= largestPooled; ++bytes) {
        if (bytes > classSizes[expected]) ++expected;
        if (classOf(bytes) != expected) return false;
    }
    return classOf(0) == 0;
}());

/// The page size as a power of two, once read (0 before): every block of its own works out its
/// class from it, on the way in and out, so it is a shift rather than a division by a size known
/// only at run time. An atomic that whichever thread comes first fills, not a function-local
/// static: a child forked while another thread was inside a static's first initialisation would
/// wait for ever on its guard, which no thread of the child finishes.
constinit std::atomic<unsigned> knownPageShift{0};

constinit GlobalTestHooks<TestHooks> testHooks;

[[gnu::noinline]] unsigned readPageShift() {
    if (const TestHooks* hooks = testHooks.get(); hooks && hooks->beforePageSizeRead) hooks->beforePageSizeRead();
    const auto shift =
        static_cast<unsigned>(std::countr_zero(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))));
    knownPageShift.store(shift, std::memory_order_relaxed);
    return shift;
}

[[gnu::always_inline]] inline unsigned pageShift() {
    const unsigned shift = knownPageShift.load(std::memory_order_relaxed);
    return shift != 0 ? shift : readPageShift();
}

std::size_t pageBytes() { return std::size_t{1} << pageShift(); }

/// Blocks of their own come in classes of whole pages, four per doubling from four pages on (a
/// block wastes at most a fifth of its mapping), so that a freed one serves the next block of
/// its class. Below 2 MiB the pages a block never touches cost nothing; from 2 MiB up a block
/// comes in huge pages where the system gives them (`allocateLarge`), and a huge page is all
/// resident once any byte of it is touched.
[[gnu::always_inline]] inline std::size_t mappedClassOf(std::size_t bytes) {
    const unsigned page = pageShift();
    const std::size_t pages = (bytes >> page) + ((bytes & ((std::size_t{1} << page) - 1)) != 0);
    if (pages <= 4) return pages;
    const int shift = std::bit_width(pages - 1) - 3;  // pages > 4 * 2^shift
    const std::size_t steps = (pages + (std::size_t{1} << shift) - 1) >> shift;  // 5 to 8
    return 4 * static_cast<std::size_t>(shift) + steps;
}

[[gnu::always_inline]] inline std::size_t mappedClassBytes(std::size_t mappedClass) {
    if (mappedClass <= 8) return mappedClass << pageShift();
    const std::size_t shift = (mappedClass - 5) / 4;
    return ((mappedClass - 4 * shift) << shift) << pageShift();
}

constexpr std::size_t mappedClasses = 4 * (std::numeric_limits<std::size_t>::digits - 12) + 9;

/// Freed blocks of their own above `threadKeptLargest` kept for reuse in the pool's shared lists
/// (in bytes): 16 MiB, two requests of the largest size, plus, for a class of which several
/// blocks were in use at once since the lists were last emptied, taken by as many threads, room
/// for as many of it. One request keeps what it did without this (its thread takes one block
/// after another: a growing array, its frame), while each of several requests at once finds one
/// warm; what is kept never outgrows what was in use.
constexpr std::size_t keptMappedBytes = 16 * 1024 * 1024;
/// The size of a huge page on x86-64 and on arm64 with 4 KiB pages.
constexpr std::size_t hugePageBytes = 2 * 1024 * 1024;

/// Blocks of their own up to 1 MiB that a thread keeps for its own next blocks of their class:
/// its last two freed ones. Threads taking and freeing such blocks at once then neither wait for
/// one another nor map; larger ones cost enough pages to touch that the shared lists' lock does
/// not matter.
constexpr std::size_t threadKeptBlocks = 2;
constexpr std::size_t threadKeptLargest = 1024 * 1024;
constexpr std::size_t threadKeptBytes = threadKeptBlocks * threadKeptLargest;
/// What the shared lists keep at most of such blocks, pushed out of a thread's own or left by a
/// thread that ended, beside the larger ones: as much as emptied slabs keep warm while the pool
/// is busy (32 MiB), so that the next request's texts of 8 KiB to 1 MiB take them warm, where
/// they would otherwise be mapped and faulted in again block by block (an 8 MiB frame of
/// 50 000-character texts takes 9.4 MB of them, one of 8 200-character texts 12.6 MB).
constexpr std::size_t keptThreadSizedBytes = 32 * 1024 * 1024;

/// Freed slab blocks a thread keeps per class for its own next blocks of the class: 16 KiB
/// worth, at least two and at most 32 blocks. When the class is full the older half goes back to
/// the slabs; when it is empty, half as many are taken from the shard at once.
constexpr std::array<std::uint32_t, classCount> cacheLimits = [] {
    std::array<std::uint32_t, classCount> limits{};
    for (std::size_t i = 0; i < classCount; ++i)
        limits[i] = static_cast<std::uint32_t>(std::clamp<std::size_t>(16384 / classSizes[i], 2, 32));
    return limits;
}();

thread_local std::int64_t takenHere = 0;

/// Address ranges given back to the system together: neighbours joined, so that a trim makes
/// one system call for each run of neighbouring blocks or slabs rather than one for each. Every
/// such call has each processor that lately ran one of the process's threads flush its address
/// translations, which on a virtual machine costs far more than the call itself: with one call
/// a block, a trim after a burst took seconds. Ranges added in the order of their addresses are
/// joined as they come (`sortedByAddress`); the others, a batch at a time.
class Runs {
public:
    /// `giveBack` unmaps or discards one range.
    explicit Runs(void (*giveBack)(void* start, std::size_t size)) : giveBack_(giveBack) {}
    Runs(const Runs&) = delete;
    Runs& operator=(const Runs&) = delete;
    ~Runs() { flush(); }

    void add(void* start, std::size_t size) {
        const auto address = reinterpret_cast<std::uintptr_t>(start);
        if (count_ > 0 && ranges_[count_ - 1].first + ranges_[count_ - 1].second == address) {
            ranges_[count_ - 1].second += size;
            return;
        }
        if (count_ == ranges_.size()) flush();
        ranges_[count_++] = {address, size};
    }

    /// Gives back every range added so far.
    void flush() {
        std::sort(ranges_.begin(), ranges_.begin() + static_cast<std::ptrdiff_t>(count_));
        for (std::size_t i = 0; i < count_;) {
            const std::uintptr_t start = ranges_[i].first;
            std::uintptr_t end = start + ranges_[i].second;
            for (++i; i < count_ && ranges_[i].first == end; ++i) end += ranges_[i].second;
            giveBack_(reinterpret_cast<void*>(start), end - start);
        }
        count_ = 0;
    }

private:
    void (*giveBack_)(void*, std::size_t);
    /// 1 KiB of the caller's stack: no allocation, which would itself take memory.
    std::array<std::pair<std::uintptr_t, std::size_t>, 64> ranges_;
    std::size_t count_ = 0;
};

/// A list linked through its nodes (`links.next(node)`, `links.setNext(node, next)`) sorted by
/// the nodes' addresses, in place: a bottom-up merge sort that takes no memory and no recursion.
template <class Node, class Links>
Node* sortedByAddress(Node* list, const Links& links) {
    const auto merge = [&](Node* a, Node* b) {
        Node* head = nullptr;
        Node* last = nullptr;
        while (a || b) {
            Node* taken;
            if (!b || (a && std::less<>()(a, b))) {
                taken = a;
                a = links.next(a);
            } else {
                taken = b;
                b = links.next(b);
            }
            if (last) {
                links.setNext(last, taken);
            } else {
                head = taken;
            }
            last = taken;
        }
        return head;
    };
    // runs[i]: a sorted run of 2^i nodes, or none; each node is carried in like a binary count.
    std::array<Node*, std::numeric_limits<std::size_t>::digits> runs{};
    while (list) {
        Node* node = list;
        list = links.next(node);
        links.setNext(node, nullptr);
        std::size_t i = 0;
        for (; runs[i]; ++i) node = merge(std::exchange(runs[i], nullptr), node);
        runs[i] = node;
    }
    Node* sorted = nullptr;
    for (Node* run : runs)
        if (run) sorted = merge(run, sorted);
    return sorted;
}

void unmapRange(void* start, std::size_t size) { ::munmap(start, size); }
void discardRange(void* start, std::size_t size) { ::madvise(start, size, MADV_DONTNEED); }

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

/// A number of the calling thread's own.
std::uint32_t threadNumber() {
    static std::atomic<std::uint32_t> next{0};
    thread_local const std::uint32_t number = next.fetch_add(1, std::memory_order_relaxed);
    return number;
}

Slab* slabOf(void* block) {
    return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(slabBytes - 1));
}

/// Links a free block (poisoned, as every free block is) in front of a list through its first word.
void push(void*& head, void* block) {
    TESSIVANE_UNPOISON(block, sizeof(void*));
    *static_cast<void**>(block) = head;
    TESSIVANE_POISON(block, sizeof(void*));
    head = block;
}

/// The block after `block` in a list.
void* nextOf(void* block) {
    TESSIVANE_UNPOISON(block, sizeof(void*));
    void* next = *static_cast<void**>(block);
    TESSIVANE_POISON(block, sizeof(void*));
    return next;
}

/// The links of a list of free blocks, for `sortedByAddress`.
struct BlockLinks {
    static void* next(void* block) { return nextOf(block); }
    static void setNext(void* block, void* next) {
        TESSIVANE_UNPOISON(block, sizeof(void*));
        *static_cast<void**>(block) = next;
        TESSIVANE_POISON(block, sizeof(void*));
    }
};

/// The links of a list of kept slabs, for `sortedByAddress`.
struct SlabLinks {
    static Slab* next(Slab* slab) { return slab->next; }
    static void setNext(Slab* slab, Slab* next) { slab->next = next; }
};

/// A flag of a thread's cache, used on every block taken or freed. A byte rather than
/// `std::atomic<bool>`, whose members the compiler may leave out of line (gcc does with
/// `_GLIBCXX_ASSERTIONS`): there the memory order is not known where the store is made, and every
/// store, relaxed or release, becomes a full barrier (`xchg`), which waits for the text just
/// copied to reach the cache.
using CacheFlag = std::atomic<std::uint8_t>;

/// What a thread keeps of a pool's freed blocks for its own next ones, so that a block taken and
/// freed again and again takes no lock, as with the C library's per-thread caches. A thread's
/// cache serves one pool at a time, the one it last used. Only its thread uses it, except that a
/// pool takes its blocks back (its quiet thread once nothing comes or goes, its `trim`, its
/// destructor; the thread itself when it ends): the taker marks the cache as being taken and
/// waits until its thread is not within a use of it, and a thread that finds its cache being
/// taken uses the shards and shared lists instead. The thread's side of that costs no atomic
/// read-modify-write: where the system offers one, the taker has every thread of the process
/// pass a full memory barrier (`membarrier`), which pairs with the thread's plain store and load.
struct ThreadCache {
    CacheFlag busy{false};    // its thread is within a use of it
    CacheFlag taking{false};  // a pool is taking its blocks back
    /// Blocks of their own taken and freed through it, which the pool's quiet thread reads to tell
    /// a busy pool from a quiet one.
    std::atomic<std::uint64_t> uses{0};
    /// The pool whose blocks it holds; changed only under the registry's lock.
    std::atomic<Pool::State*> pool{nullptr};
    bool registered = false;  // in the registry; its thread gives its blocks back when it ends
    bool gone = false;        // its thread is ending: blocks go to the pool directly
    bool announced = false;   // its pool's quiet thread knows that it holds blocks
    ThreadCache* previous = nullptr;
    ThreadCache* next = nullptr;
    std::array<void*, classCount> heads{};
    std::array<std::uint32_t, classCount> counts{};
    std::array<void*, threadKeptBlocks> large{};
    std::array<std::uint32_t, threadKeptBlocks> largeClass{};
    std::size_t largeBytes = 0;
};

constinit thread_local ThreadCache threadCache;

/// Every thread's cache, so that a pool can take its blocks back from threads that never call it
/// again. Its lock guards the list, each cache's `pool`, and the taking of blocks from a cache by
/// any other than its own thread.
struct CacheRegistry {
    std::mutex mutex;
    ThreadCache* first = nullptr;
};

CacheRegistry& registry() {
    static NeverDestroyed<CacheRegistry> caches;
    return *caches;
}

/// Whether a cache's thread marks itself busy with a plain store (the taker then has every thread
/// pass a barrier through `membarrier`) rather than a sequentially consistent one. Settled before
/// the first cache is bound, under the registry's lock.
CacheFlag lightEntry{false};

bool processBarrierAvailable() {
    const long commands = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
    return ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

/// Pairs with every cache's `enter`: a cache marked as being taken before it is either seen busy
/// by the taker, or sees itself taken. False when no such barrier could be had.
bool processBarrier() {
    if (!lightEntry.load(std::memory_order_relaxed)) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        return true;
    }
    // Registered before the first cache was bound, it does not fail; were it to, the caches'
    // plain stores would not be seen in time.
    return ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
}

/// Marks the thread within a use of its cache; false when the cache is being taken, which the
/// thread then leaves alone.
[[gnu::always_inline]] inline bool enter(ThreadCache& cache) {
    if (lightEntry.load(std::memory_order_relaxed)) {
        cache.busy.store(true, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        cache.busy.store(true, std::memory_order_seq_cst);
    }
    if (!cache.taking.load(std::memory_order_seq_cst)) return true;
    cache.busy.store(false, std::memory_order_release);
    return false;
}

[[gnu::always_inline]] inline void leave(ThreadCache& cache) { cache.busy.store(false, std::memory_order_release); }

/// Gives a thread's cached blocks back when it ends.
struct CacheReleaser {
    void arm() {}
    ~CacheReleaser();
};

thread_local CacheReleaser cacheReleaser;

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
    /// Blocks taken from or given back to the shards and shared lists so far; with what the
    /// threads' caches count, what tells a busy pool from a quiet one.
    std::atomic<std::uint64_t> activity{0};

    /// Freed blocks of their own kept for the next block of their class, each holding the next
    /// one's address, up to `keptMappedBytes` above `threadKeptLargest` and `keptThreadSizedBytes`
    /// up to it. They stay while blocks keep coming and going; once none has been taken or freed
    /// for `quiet`, the trimmer (when there is one) unmaps them all and takes back what the
    /// threads' caches hold, so that memory goes back once the burst is over.
    std::mutex keptMutex;
    std::array<void*, mappedClasses> kept{};
    std::size_t keptBytes = 0;
    std::size_t keptThreadSized = 0;  // of which blocks up to `threadKeptLargest`
    /// For the classes above `threadKeptLargest` (which always come and go here): blocks in use,
    /// the most in use at once since the lists were last emptied, and blocks kept.
    std::array<std::uint32_t, mappedClasses> inUse{};
    std::array<std::uint32_t, mappedClasses> mostInUse{};
    std::array<std::uint32_t, mappedClasses> keptCount{};
    /// The threads that took a block of the class since then, one bit each (modulo 64).
    std::array<std::uint64_t, mappedClasses> takers{};
    std::chrono::milliseconds quiet{0};
    void (*whenQuiet)() = nullptr;
    std::condition_variable wake;
    bool trimmerIdle = false;  // waiting for a block to be kept, and woken by the one that is
    bool workEnded = false;    // a caller said a piece of work ended: trim once things are quiet
    bool cachesHold = false;   // a thread's cache took blocks since the caches were last taken back
    bool slabsWarm = false;    // the warm slabs' pages passed `warmBytes` since they were last given back
    bool stopping = false;
    std::thread trimmer;

    /// Starts the trimmer unless it runs; false when no thread could be had. Under `keptMutex`.
    /// The trimmer blocks every signal: it may start before the process has blocked the signals
    /// that a thread of its own waits for, and one delivered to it would take the default
    /// action (a SIGTERM would end the process).
    bool startTrimmer() noexcept {
        if (trimmer.joinable()) return true;
        sigset_t all;
        sigset_t previous;
        ::sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, &previous);
        bool started = true;
        try {
            trimmer = std::thread([this] { trimWhenQuiet(); });
        } catch (const std::system_error&) {
            started = false;
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return started;
    }

    static bool countedClass(std::size_t mappedClass) { return mappedClassBytes(mappedClass) > threadKeptLargest; }

    /// A kept block of the class, or null; either way the caller has a block of it in use.
    void* takeKept(std::size_t mappedClass) {
        activity.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(keptMutex);
        if (countedClass(mappedClass)) {
            mostInUse[mappedClass] = std::max(mostInUse[mappedClass], ++inUse[mappedClass]);
            takers[mappedClass] |= std::uint64_t{1} << (threadNumber() % 64);
        }
        void* block = kept[mappedClass];
        if (!block) return nullptr;
        kept[mappedClass] = nextOf(block);
        keptBytes -= mappedClassBytes(mappedClass);
        if (countedClass(mappedClass)) {
            --keptCount[mappedClass];
        } else {
            keptThreadSized -= mappedClassBytes(mappedClass);
        }
        TESSIVANE_UNPOISON(block, mappedClassBytes(mappedClass));
        return block;
    }

    /// Says that a block `takeKept` counted in use never came to be.
    void notTaken(std::size_t mappedClass) noexcept {
        std::lock_guard lock(keptMutex);
        if (countedClass(mappedClass)) --inUse[mappedClass];
    }

    /// Keeps a freed block for reuse; false when it should be unmapped instead.
    bool keep(void* block, std::size_t mappedClass) noexcept {
        const std::size_t size = mappedClassBytes(mappedClass);
        activity.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(keptMutex);
        if (countedClass(mappedClass)) {
            --inUse[mappedClass];
            // Several in use at once by one thread (the chunks of one growing array) are no
            // sign that as many will be wanted at once again.
            const std::uint32_t wanted = std::min<std::uint32_t>(
                mostInUse[mappedClass], static_cast<std::uint32_t>(std::popcount(takers[mappedClass])));
            if (keptCount[mappedClass] >= wanted) return false;
            if (keptBytes - keptThreadSized + size > keptMappedBytes + (wanted - 1) * size) return false;
        } else if (keptThreadSized + size > keptThreadSizedBytes) {
            return false;
        }
        if (quiet.count() == 0 || stopping) return false;
        if (!startTrimmer()) return false;  // no thread to give it back later: it goes now
        TESSIVANE_POISON(block, size);
        push(kept[mappedClass], block);
        keptBytes += size;
        if (countedClass(mappedClass)) {
            ++keptCount[mappedClass];
        } else {
            keptThreadSized += size;
        }
        if (trimmerIdle) wake.notify_one();
        return true;
    }

    /// Empties the shared lists into `taken`; from now on only blocks in use at once count as
    /// demand. Under `keptMutex`.
    void takeAllKept(std::array<void*, mappedClasses>& taken) {
        taken.swap(kept);
        keptBytes = 0;
        keptThreadSized = 0;
        keptCount.fill(0);
        mostInUse = inUse;
        takers.fill(0);
    }

    /// Gives a freed block of its own back: kept for reuse, or unmapped.
    void release(void* block, std::size_t mappedClass) noexcept {
        if (keep(block, mappedClass)) return;
        unmapLarge(block, mappedClass);
    }

    void unmapLarge(void* block, std::size_t mappedClass) noexcept {
        const std::size_t size = mappedClassBytes(mappedClass);
        TESSIVANE_UNPOISON(block, size);
        ::munmap(block, size);
        mapped -= size;
        held -= size;
    }

    /// Has the trimmer trim once nothing comes or goes for `quiet`, even with nothing kept.
    void endOfWork() noexcept {
        activity.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(keptMutex);
        if (quiet.count() == 0 || stopping || !startTrimmer()) return;
        workEnded = true;
        if (trimmerIdle) wake.notify_one();
    }

    /// Tells the trimmer that a thread's cache holds blocks, once after each time it was taken
    /// back; until then the cache tells again.
    [[gnu::noinline]] void announce(ThreadCache& cache) noexcept {
        activity.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lock(keptMutex);
        if (stopping || !startTrimmer()) return;
        cachesHold = true;
        cache.announced = true;
        if (trimmerIdle) wake.notify_one();
    }

    /// Tells the trimmer that the warm slabs' pages passed `warmBytes`; false when there is no
    /// trimmer to give them back later.
    bool announceWarmSlabs() noexcept {
        std::lock_guard lock(keptMutex);
        if (stopping || !startTrimmer()) return false;
        slabsWarm = true;
        if (trimmerIdle) wake.notify_one();
        return true;
    }

    /// Unmaps every kept block, takes back what the threads' caches hold, and gives back the
    /// pages of the warm slabs beyond `warmBytes`.
    void trim() {
        coolWarmSlabs();  // room among the warm slabs for those the caches' blocks empty
        drainCaches(false);
        std::array<void*, mappedClasses> taken{};
        {
            std::lock_guard lock(keptMutex);
            takeAllKept(taken);
        }
        unmapAll(taken);
        coolWarmSlabs();
    }

    void unmapAll(const std::array<void*, mappedClasses>& lists) {
        Runs unmapped(unmapRange);
        for (std::size_t mappedClass = 0; mappedClass < lists.size(); ++mappedClass) {
            const std::size_t size = mappedClassBytes(mappedClass);
            for (void* block = sortedByAddress(lists[mappedClass], BlockLinks()); block;) {
                void* next = nextOf(block);
                TESSIVANE_UNPOISON(block, size);
                unmapped.add(block, size);
                mapped -= size;
                held -= size;
                block = next;
            }
        }
    }

    /// The pool's activity so far: what came and went through the shards and shared lists, and
    /// the blocks of their own that came and went through the threads' caches.
    std::uint64_t activityNow() {
        std::uint64_t sum = activity.load(std::memory_order_relaxed);
        CacheRegistry& caches = registry();
        std::lock_guard lock(caches.mutex);
        for (ThreadCache* cache = caches.first; cache; cache = cache->next)
            if (cache->pool.load(std::memory_order_relaxed) == this) sum += cache->uses.load(std::memory_order_relaxed);
        return sum;
    }

    /// The trimmer's loop: waits for kept blocks, cached ones or the end of a piece of work, then
    /// for a time in which no block was taken or freed but from the threads' caches of slab
    /// blocks, and gives back what is kept and cached.
    void trimWhenQuiet() {
        std::unique_lock lock(keptMutex);
        while (!stopping) {
            if (keptBytes == 0 && !workEnded && !cachesHold && !slabsWarm) {
                trimmerIdle = true;
                wake.wait(lock);
                trimmerIdle = false;
                continue;
            }
            lock.unlock();
            const std::uint64_t seen = activityNow();
            lock.lock();
            if (stopping) break;
            wake.wait_for(lock, quiet);
            if (stopping) break;
            lock.unlock();
            const bool stillQuiet = activityNow() == seen;
            lock.lock();
            if (stopping || !stillQuiet) continue;
            std::array<void*, mappedClasses> taken{};
            takeAllKept(taken);
            workEnded = false;
            cachesHold = false;
            slabsWarm = false;
            lock.unlock();
            coolWarmSlabs();  // room among the warm slabs for those the caches' blocks empty
            drainCaches(false);
            unmapAll(taken);
            coolWarmSlabs();
            if (whenQuiet) whenQuiet();
            lock.lock();
        }
    }

    /// Binds the calling thread's cache to this pool, and gives what it held of another pool's
    /// back to that one; false where this pool keeps nothing (each freed block then goes back at
    /// once) or the thread is ending.
    [[gnu::noinline]] bool bind(ThreadCache& cache) {
        if (quiet.count() == 0 || cache.gone) return false;
        CacheRegistry& caches = registry();
        std::lock_guard lock(caches.mutex);
        if (!cache.registered) {
            static const bool light = processBarrierAvailable();
            lightEntry.store(light, std::memory_order_relaxed);
            cacheReleaser.arm();  // gives the cache's blocks back when the thread ends
            cache.previous = nullptr;
            cache.next = caches.first;
            if (caches.first) caches.first->previous = &cache;
            caches.first = &cache;
            cache.registered = true;
        }
        // No other thread takes from the cache while the registry's lock is held.
        if (Pool::State* other = cache.pool.load(std::memory_order_relaxed)) other->empty(cache, true);
        cache.pool.store(this, std::memory_order_relaxed);
        return true;
    }

    /// The calling thread's cache, marked busy, when it serves this pool; else null.
    [[gnu::always_inline]] ThreadCache* cacheHere() {
        ThreadCache& cache = threadCache;
        if (cache.pool.load(std::memory_order_relaxed) != this) [[unlikely]] {
            if (!bind(cache)) return nullptr;
        }
        return enter(cache) ? &cache : nullptr;
    }

    /// Gives back every block a cache holds for this pool: slab blocks to their slabs, blocks of
    /// their own to the shared lists (`keepLarge`) or unmapped. Only with the cache's thread
    /// kept out of it.
    void empty(ThreadCache& cache, bool keepLarge) {
        for (std::size_t classIndex = 0; classIndex < classCount; ++classIndex) {
            if (!cache.heads[classIndex]) continue;
            returnToSlabs(cache.heads[classIndex]);
            cache.heads[classIndex] = nullptr;
            cache.counts[classIndex] = 0;
        }
        for (std::size_t slot = 0; slot < threadKeptBlocks; ++slot) {
            if (!cache.large[slot]) continue;
            if (keepLarge) {
                TESSIVANE_UNPOISON(cache.large[slot], mappedClassBytes(cache.largeClass[slot]));
                release(cache.large[slot], cache.largeClass[slot]);
            } else {
                unmapLarge(cache.large[slot], cache.largeClass[slot]);
            }
            cache.large[slot] = nullptr;
        }
        cache.largeBytes = 0;
        cache.announced = false;
    }

    /// Takes back what every thread's cache holds for this pool, each cache's thread kept out
    /// of it meanwhile (`unbind`: and the caches serve it no more).
    void drainCaches(bool unbind) {
        CacheRegistry& caches = registry();
        std::lock_guard lock(caches.mutex);
        bool any = false;
        for (ThreadCache* cache = caches.first; cache; cache = cache->next) {
            if (cache->pool.load(std::memory_order_relaxed) != this) continue;
            cache->taking.store(true, std::memory_order_seq_cst);
            any = true;
        }
        if (!any) return;
        // When the barrier fails the caches are left to their threads, but when the pool is
        // destroyed: no thread uses it any more then.
        const bool barrier = processBarrier() || unbind;
        for (ThreadCache* cache = caches.first; cache; cache = cache->next) {
            if (cache->pool.load(std::memory_order_relaxed) != this) continue;
            if (!barrier) {
                cache->taking.store(false, std::memory_order_release);
                continue;
            }
            // A thread is within a use of its cache for a few instructions, or while it takes
            // blocks from a shard.
            while (cache->busy.load(std::memory_order_seq_cst)) std::this_thread::yield();
            empty(*cache, false);
            if (unbind) cache->pool.store(nullptr, std::memory_order_relaxed);
            cache->taking.store(false, std::memory_order_release);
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

    /// A block of a slab with room, under its shard's lock; the block stays poisoned.
    void* takeFrom(Slab* slab) {
        void* block;
        if (slab->freeList) {
            block = slab->freeList;
            slab->freeList = nextOf(block);
        } else {
            block = reinterpret_cast<char*>(slab) + headerBytes + std::size_t{slab->carved} * slab->blockBytes;
            ++slab->carved;
        }
        ++slab->live;
        if (!slab->freeList && slab->carved == slab->capacity) unlink(slab);
        return block;
    }

    /// Puts a freed (poisoned) block back in its slab, under its shard's lock; true when that
    /// emptied the slab, which the caller then gives back outside the lock.
    bool putBack(Slab* slab, void* block) {
        push(slab->freeList, block);
        if (--slab->live == 0) {
            if (slab->listed) unlink(slab);
            return true;
        }
        if (!slab->listed) link(slab);
        return false;
    }

    /// Up to `wanted` blocks of a class from the calling thread's shard (at least one), linked in
    /// a list; `taken` says how many.
    void* takeBlocks(std::size_t classIndex, std::uint32_t wanted, std::uint32_t& taken) {
        activity.fetch_add(1, std::memory_order_relaxed);
        const std::size_t shardIndex = shardOfThisThread();
        Shard& shard = shards[shardIndex];
        std::unique_lock lock(shard.mutex);
        void* list = nullptr;
        taken = 0;
        while (taken < wanted) {
            Slab* slab = shard.withRoom[classIndex];
            if (!slab) {
                if (taken > 0) break;
                lock.unlock();
                slab = takeSlab();
                prepare(slab, classIndex, shardIndex);
                lock.lock();
                link(slab);
            }
            while (taken < wanted && slab->listed) {
                push(list, takeFrom(slab));
                ++taken;
            }
        }
        return list;
    }

    /// Gives a list of freed blocks back to their slabs.
    void returnToSlabs(void* list) {
        activity.fetch_add(1, std::memory_order_relaxed);
        std::unique_lock<std::mutex> lock;
        std::size_t lockedShard = shardCount;
        while (list) {
            void* block = list;
            list = nextOf(block);
            Slab* slab = slabOf(block);
            if (slab->shard != lockedShard) {
                if (lock.owns_lock()) lock.unlock();
                lock = std::unique_lock(shards[slab->shard].mutex);
                lockedShard = slab->shard;
            }
            if (putBack(slab, block)) {
                lock.unlock();
                lockedShard = shardCount;
                giveBack(slab);
            }
        }
    }

    /// A block for a thread whose cache is empty for its class: one of a batch from the shard,
    /// the rest left in the cache.
    [[gnu::noinline]] void* refill(ThreadCache& cache, std::size_t classIndex) {
        std::uint32_t taken = 0;
        void* list = takeBlocks(classIndex, std::max<std::uint32_t>(cacheLimits[classIndex] / 2, 1), taken);
        void* block = list;
        cache.heads[classIndex] = nextOf(block);
        cache.counts[classIndex] = taken - 1;
        if (taken > 1 && !cache.announced) announce(cache);
        return block;
    }

    /// Gives the older half of a thread's full class back to the slabs.
    [[gnu::noinline]] void spill(ThreadCache& cache, std::size_t classIndex) {
        const std::uint32_t keeping = cacheLimits[classIndex] / 2;
        void* last = cache.heads[classIndex];
        for (std::uint32_t i = 1; i < keeping; ++i) last = nextOf(last);
        void* rest = nextOf(last);
        TESSIVANE_UNPOISON(last, sizeof(void*));
        *static_cast<void**>(last) = nullptr;
        TESSIVANE_POISON(last, sizeof(void*));
        cache.counts[classIndex] = keeping;
        returnToSlabs(rest);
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
            std::max<std::size_t>(slab->touched, (carvedEnd + pageBytes() - 1) & ~(pageBytes() - 1));
        return static_cast<std::uint32_t>(std::min(touched, slabBytes));
    }

    /// Keeps an emptied slab for the next burst: warm while the warm slabs' touched pages stay
    /// within `warmBytes` (`warmWhileBusyBytes` in a pool that keeps blocks while busy, whose
    /// trimmer then gives back what passes `warmBytes`), else cold (`cool`).
    void giveBack(Slab* slab) {
        slab->touched = touchedBy(slab);
        bool pastWarmBytes = false;
        {
            std::lock_guard lock(emptiedMutex);
            const std::size_t limit = quiet.count() == 0 ? warmBytes : warmWhileBusyBytes;
            if (warmTouched + slab->touched <= limit) {
                slab->next = warm;
                warm = slab;
                warmTouched += slab->touched;
                held -= slabBytes - slab->touched;
                pastWarmBytes = warmTouched > warmBytes;
                if (!pastWarmBytes) return;
            }
        }
        if (!pastWarmBytes) {
            held -= slabBytes;
            cool(std::span(&slab, 1));
        } else if (!announceWarmSlabs()) {
            coolWarmSlabs();  // no thread to do it later
        }
    }

    /// Gives back the pages of emptied slabs that are no longer counted as held: each is kept
    /// cold while not too many are kept, else unmapped. The pages of those to be kept go (in
    /// runs of neighbours) before any of them is listed cold, where anyone may take it again.
    void cool(std::span<Slab* const> slabs) {
        std::size_t room;
        {
            std::lock_guard lock(emptiedMutex);
            room = std::min(keptSlabs - coldCount, slabs.size());
        }
        Runs unmapped(unmapRange);
        {
            Runs discarded(discardRange);
            for (std::size_t i = 0; i < slabs.size(); ++i) {
                TESSIVANE_UNPOISON(slabs[i], slabBytes);
                if (i < room) {
                    discarded.add(slabs[i], slabBytes);
                } else {
                    unmapped.add(slabs[i], slabBytes);
                    mapped -= slabBytes;
                }
            }
        }
        std::lock_guard lock(emptiedMutex);  // released before `unmapped` gives its runs back
        for (Slab* slab : slabs.first(room)) {
            if (coldCount < keptSlabs) {
                cold[coldCount++] = slab;
            } else {  // others took the room meanwhile
                unmapped.add(slab, slabBytes);
                mapped -= slabBytes;
            }
        }
    }

    /// Gives back the pages of the warm slabs beyond `warmBytes`, a batch of neighbours at a time.
    void coolWarmSlabs() {
        {
            std::lock_guard lock(emptiedMutex);
            if (warmTouched <= warmBytes) return;
            warm = sortedByAddress(warm, SlabLinks());
        }
        std::array<Slab*, 64> cooling;
        for (;;) {
            std::size_t count = 0;
            {
                std::lock_guard lock(emptiedMutex);
                while (count < cooling.size() && warm && warmTouched > warmBytes) {
                    Slab* slab = warm;
                    warm = slab->next;
                    warmTouched -= slab->touched;
                    held -= slab->touched;
                    cooling[count++] = slab;
                }
            }
            if (count == 0) return;
            cool(std::span(cooling.data(), count));
        }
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

namespace {

CacheReleaser::~CacheReleaser() {
    ThreadCache& cache = threadCache;
    CacheRegistry& caches = registry();
    std::lock_guard lock(caches.mutex);
    if (Pool::State* pool = cache.pool.load(std::memory_order_relaxed)) pool->empty(cache, true);
    cache.pool.store(nullptr, std::memory_order_relaxed);
    cache.gone = true;
    if (!cache.registered) return;
    if (cache.previous) {
        cache.previous->next = cache.next;
    } else {
        caches.first = cache.next;
    }
    if (cache.next) cache.next->previous = cache.previous;
    cache.registered = false;
}

}  // namespace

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
    state_->drainCaches(true);
    state_->trim();
    // Every block is back by now, so every slab left is a kept empty one.
    for (Slab* slab = state_->warm; slab;) {
        Slab* next = slab->next;
        state_->unmapSlab(slab);
        slab = next;
    }
    for (std::size_t i = 0; i < state_->coldCount; ++i) state_->unmapSlab(state_->cold[i]);
}

namespace {

/// A fresh mapping of `size` bytes for a block of its own, or null.
///
/// One of 2 MiB or more starts at a 2 MiB boundary (mapped 2 MiB larger, then trimmed) and asks
/// for huge pages where the system gives them on request: each whole 2 MiB of it then faults in
/// at once, and only what is left past the last whole 2 MiB page by page. A fresh 8 MiB frame
/// faults in four times instead of 2048, a 3 MiB block 257 times instead of 768, on any kernel
/// (some align mappings of a multiple of 2 MiB by themselves, none the others), and on a virtual
/// machine faults are most of what reading a fresh block costs. Only advice: without it the block
/// is the same. A huge page is all resident once any byte of it is touched.
void* mapBlock(std::size_t size) {
    constexpr int protection = PROT_READ | PROT_WRITE;
    constexpr int flags = MAP_PRIVATE | MAP_ANONYMOUS;
    if (size < hugePageBytes) {
        void* block = ::mmap(nullptr, size, protection, flags, -1, 0);
        return block == MAP_FAILED ? nullptr : block;
    }
    if (size > std::numeric_limits<std::size_t>::max() - hugePageBytes) return nullptr;
    const std::size_t span = size + hugePageBytes - pageBytes();
    void* raw = ::mmap(nullptr, span, protection, flags, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + hugePageBytes - 1) & ~std::uintptr_t{hugePageBytes - 1};
    if (aligned > start) ::munmap(raw, aligned - start);
    if (start + span > aligned + size) ::munmap(reinterpret_cast<void*>(aligned + size), start + span - aligned - size);
    ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

/// A block above `largestPooled` bytes.
[[gnu::noinline]] void* allocateLarge(Pool::State& state, std::size_t bytes) {
    const std::size_t mappedClass = mappedClassOf(bytes);
    const std::size_t size = mappedClassBytes(mappedClass);
    if (ThreadCache* cache = size <= threadKeptLargest ? state.cacheHere() : nullptr) {
        void* block = nullptr;
        for (std::size_t slot = 0; slot < threadKeptBlocks; ++slot) {
            if (!cache->large[slot] || cache->largeClass[slot] != mappedClass) continue;
            block = cache->large[slot];
            cache->largeBytes -= size;
            // The older ones move up, so that the oldest is the one pushed out next.
            for (; slot + 1 < threadKeptBlocks; ++slot) {
                cache->large[slot] = cache->large[slot + 1];
                cache->largeClass[slot] = cache->largeClass[slot + 1];
            }
            cache->large[slot] = nullptr;
            break;
        }
        cache->uses.store(cache->uses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        leave(*cache);
        if (block) {
            TESSIVANE_UNPOISON(block, size);
            return block;
        }
    }
    if (void* block = state.takeKept(mappedClass)) return block;
    void* block = mapBlock(size);
    if (!block) {
        state.notTaken(mappedClass);
        throw std::bad_alloc();
    }
    state.mapped += size;
    state.held += size;
    return block;
}

/// Frees a block above `largestPooled` bytes.
[[gnu::noinline]] void deallocateLarge(Pool::State& state, void* block, std::size_t bytes) noexcept {
    const std::size_t mappedClass = mappedClassOf(bytes);
    const std::size_t size = mappedClassBytes(mappedClass);
    if (size <= threadKeptLargest) {
        if (ThreadCache* cache = state.cacheHere()) {
            // The thread keeps its last freed blocks, the newest first; what that pushes out
            // goes to the shared lists.
            std::array<void*, threadKeptBlocks> out{};
            std::array<std::uint32_t, threadKeptBlocks> outClass{};
            const std::size_t last = threadKeptBlocks - 1;
            for (std::size_t slot = last + 1; slot-- > 0;) {
                const bool pushedOut = slot == last ? cache->large[slot] != nullptr
                                                    : cache->largeBytes + size > threadKeptBytes;
                if (!pushedOut || !cache->large[slot]) continue;
                out[slot] = cache->large[slot];
                outClass[slot] = cache->largeClass[slot];
                cache->largeBytes -= mappedClassBytes(cache->largeClass[slot]);
                cache->large[slot] = nullptr;
            }
            for (std::size_t slot = last; slot > 0; --slot) {
                cache->large[slot] = cache->large[slot - 1];
                cache->largeClass[slot] = cache->largeClass[slot - 1];
            }
            TESSIVANE_POISON(block, size);
            cache->large[0] = block;
            cache->largeClass[0] = static_cast<std::uint32_t>(mappedClass);
            cache->largeBytes += size;
            cache->uses.store(cache->uses.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
            if (!cache->announced) state.announce(*cache);
            leave(*cache);
            for (std::size_t slot = 0; slot < threadKeptBlocks; ++slot) {
                if (!out[slot]) continue;
                TESSIVANE_UNPOISON(out[slot], mappedClassBytes(outClass[slot]));
                state.release(out[slot], outClass[slot]);
            }
            return;
        }
    }
    state.release(block, mappedClass);
}

}  // namespace

void* Pool::allocate(std::size_t bytes) {
    State& state = *state_;
    if (bytes > largestPooled) [[unlikely]] return allocateLarge(state, bytes);
    const std::size_t classIndex = classOf(bytes);
    if (ThreadCache* cache = state.cacheHere()) {
        void* block = cache->heads[classIndex];
        if (block) {
            cache->heads[classIndex] = nextOf(block);
            --cache->counts[classIndex];
        } else {
            try {
                block = state.refill(*cache, classIndex);
            } catch (...) {
                leave(*cache);
                throw;
            }
        }
        leave(*cache);
        TESSIVANE_UNPOISON(block, classSizes[classIndex]);
        return block;
    }
    std::uint32_t taken = 0;
    void* block = state.takeBlocks(classIndex, 1, taken);
    TESSIVANE_UNPOISON(block, classSizes[classIndex]);
    return block;
}

void Pool::deallocate(void* block, std::size_t bytes) noexcept {
    if (!block) return;
    State& state = *state_;
    if (bytes > largestPooled) [[unlikely]] return deallocateLarge(state, block, bytes);
    const std::size_t classIndex = classOf(bytes);
    TESSIVANE_POISON(block, classSizes[classIndex]);
    if (ThreadCache* cache = state.cacheHere()) {
        push(cache->heads[classIndex], block);
        if (++cache->counts[classIndex] > cacheLimits[classIndex]) state.spill(*cache, classIndex);
        if (!cache->announced) state.announce(*cache);
        leave(*cache);
        return;
    }
    Slab* slab = slabOf(block);
    bool emptied;
    {
        std::lock_guard lock(state.shards[slab->shard].mutex);
        emptied = state.putBack(slab, block);
    }
    if (emptied) state.giveBack(slab);
}

std::size_t Pool::mappedBytes() const { return state_->mapped.load(); }

std::size_t Pool::residentBytes() const { return state_->held.load(); }

void Pool::trim() { state_->trim(); }

void Pool::workEnded() noexcept { state_->endOfWork(); }

namespace {

#if !defined(TESSIVANE_ADDRESS_SANITIZER)
Pool& processPool() {
    // Values may be freed by threads that outlive the exit handlers.
    // Once a burst is over, the C library's heaps give back their free pages too: the keys of a
    // burst's requests and the other small objects of their work come and go there, and its
    // heaps would otherwise keep what the largest of them took.
    static NeverDestroyed<Pool> pool(keptWhileBusy, [] { ::malloc_trim(0); });
    return *pool;
}
#endif

/// The pool and the registry of the threads' caches are made as the program loads, before any
/// thread of its own could fork, for the same reason the page size is an atomic: their
/// function-local statics would leave a child forked during their first construction waiting
/// for ever.
[[maybe_unused]] const bool madeAtLoad = [] {
    registry();
#if !defined(TESSIVANE_ADDRESS_SANITIZER)
    processPool();
#endif
    return true;
}();

}  // namespace

namespace {

[[gnu::noinline]] std::size_t mappedFootprint(std::size_t bytes) { return mappedClassBytes(mappedClassOf(bytes)); }

/// `footprint`, whose common case is on every block's way.
[[gnu::always_inline]] inline std::size_t footprintOf(std::size_t bytes) {
    return bytes > largestPooled ? mappedFootprint(bytes) : classSizes[classOf(bytes)];
}

}  // namespace

void* allocate(std::size_t bytes) {
#if defined(TESSIVANE_ADDRESS_SANITIZER)
    void* block = ::operator new(bytes);
#else
    void* block = processPool().allocate(bytes);
#endif
    takenHere += static_cast<std::int64_t>(footprintOf(bytes));
    return block;
}

void deallocate(void* block, std::size_t bytes) noexcept {
    if (!block) return;
    takenHere -= static_cast<std::int64_t>(footprintOf(bytes));
#if defined(TESSIVANE_ADDRESS_SANITIZER)
    ::operator delete(block);
#else
    processPool().deallocate(block, bytes);
#endif
}

std::size_t footprint(std::size_t bytes) { return footprintOf(bytes); }

std::int64_t takenByThisThread() { return takenHere; }

void setTestHooks(const TestHooks* hooks) { testHooks.set(hooks); }

void workEnded() noexcept {
#if !defined(TESSIVANE_ADDRESS_SANITIZER)
    processPool().workEnded();
#endif
}

}  // namespace TessivaneSensors::PageMemory
