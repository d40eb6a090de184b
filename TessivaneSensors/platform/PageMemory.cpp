#include "TessivaneSensors/platform/PageMemory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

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
/// Emptied slabs kept mapped for the next burst; the rest go back at once.
constexpr std::size_t keptEmptySlabs = 2;

/// Sixteen-byte steps up to 256, then four steps per doubling up to `largestPooled`: a block
/// wastes at most a fifth of what it takes.
constexpr std::array<std::uint32_t, 32> classSizes = {
    16,   32,   48,   64,   80,   96,   112,  128,  144,  160,  176,  192,  208,  224,  240,  256,
    320,  384,  448,  512,  640,  768,  896,  1024, 1280, 1536, 1792, 2048, 2560, 3072, 3584, 4096,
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

std::size_t ownMappingBytes(std::size_t bytes) { return (bytes + pageBytes() - 1) / pageBytes() * pageBytes(); }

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
    bool listed;               // in its class's list of slabs with room
};
static_assert(sizeof(Slab) <= headerBytes);

struct Pool::State {
    mutable std::mutex mutex;
    std::array<Slab*, classSizes.size()> withRoom{};
    Slab* emptied = nullptr;  // kept empty slabs, linked through `next`
    std::size_t emptiedCount = 0;
    std::atomic<std::size_t> mapped{0};

    void link(Slab* slab) {
        Slab*& head = withRoom[slab->classIndex];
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
            withRoom[slab->classIndex] = slab->next;
        }
        if (slab->next) slab->next->previous = slab->previous;
        slab->listed = false;
    }

    /// A fresh slab mapped at an address aligned to its size.
    Slab* mapSlab() {
        const std::size_t span = 2 * slabBytes;
        void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        const auto start = reinterpret_cast<std::uintptr_t>(raw);
        const std::uintptr_t aligned = (start + slabBytes - 1) & ~(slabBytes - 1);
        if (aligned > start) ::munmap(raw, aligned - start);
        if (start + span > aligned + slabBytes)
            ::munmap(reinterpret_cast<void*>(aligned + slabBytes), start + span - (aligned + slabBytes));
        mapped += slabBytes;
        return reinterpret_cast<Slab*>(aligned);
    }

    void unmapSlab(Slab* slab) {
        TESSIVANE_UNPOISON(slab, slabBytes);
        ::munmap(slab, slabBytes);
        mapped -= slabBytes;
    }

    void prepare(Slab* slab, std::size_t classIndex) {
        const auto blockBytes = static_cast<std::uint32_t>(classSizes[classIndex]);
        *slab = Slab{nullptr, nullptr, nullptr, blockBytes,
                     static_cast<std::uint32_t>((slabBytes - headerBytes) / blockBytes), 0, 0,
                     static_cast<std::uint32_t>(classIndex), false};
        TESSIVANE_POISON(reinterpret_cast<char*>(slab) + headerBytes, slabBytes - headerBytes);
    }
};

Pool::Pool() : state_(std::make_unique<State>()) {}

Pool::~Pool() {
    // Every block is back by now, so every slab left is a kept empty one.
    for (Slab* slab = state_->emptied; slab;) {
        Slab* next = slab->next;
        state_->unmapSlab(slab);
        slab = next;
    }
}

void* Pool::allocate(std::size_t bytes) {
    if (bytes > largestPooled) {
        const std::size_t size = ownMappingBytes(bytes);
        void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        state_->mapped += size;
        return block;
    }
    const std::size_t classIndex = classOf(bytes);
    std::lock_guard lock(state_->mutex);
    Slab* slab = state_->withRoom[classIndex];
    if (!slab) {
        if (state_->emptied) {
            slab = state_->emptied;
            state_->emptied = slab->next;
            --state_->emptiedCount;
        } else {
            slab = state_->mapSlab();
        }
        state_->prepare(slab, classIndex);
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
        const std::size_t size = ownMappingBytes(bytes);
        ::munmap(block, size);
        state_->mapped -= size;
        return;
    }
    auto* slab = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(block) & ~(slabBytes - 1));
    Slab* toUnmap = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        TESSIVANE_POISON(block, slab->blockBytes);
        TESSIVANE_UNPOISON(block, sizeof(void*));
        *static_cast<void**>(block) = slab->freeList;
        TESSIVANE_POISON(block, sizeof(void*));
        slab->freeList = block;
        if (--slab->live == 0) {
            if (slab->listed) state_->unlink(slab);
            if (state_->emptiedCount < keptEmptySlabs) {
                slab->next = state_->emptied;
                state_->emptied = slab;
                ++state_->emptiedCount;
            } else {
                toUnmap = slab;
            }
        } else if (!slab->listed) {
            state_->link(slab);
        }
    }
    if (toUnmap) state_->unmapSlab(toUnmap);
}

std::size_t Pool::mappedBytes() const { return state_->mapped.load(); }

namespace {

#if !defined(TESSIVANE_ADDRESS_SANITIZER)
Pool& processPool() {
    // Never destroyed: values may be freed by threads that outlive the exit handlers.
    static auto* pool = new Pool();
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
    return bytes > largestPooled ? ownMappingBytes(bytes) : classSizes[classOf(bytes)];
}

std::int64_t takenByThisThread() { return takenHere; }

}  // namespace TessivaneSensors::PageMemory
