#pragma once

// Memory taken from the system in whole pages and given back as soon as it is free, outside the
// C library's heaps.
//
// The C library keeps what a thread frees in that thread's heap for the next request, and once
// large blocks have come and gone it raises the size below which it gives nothing back; a burst
// of short-lived values then leaves the process larger for good, and only a tuning of the
// allocator for the whole process would change that. What comes and goes in bulk (the shared
// JSON value's boxes, containers and long texts, the command server's frames) lives here instead:
//  - a block above `largestPooled` bytes gets a mapping of its own, in classes of whole pages
//    (four per doubling; from 2 MiB up it starts at a 2 MiB boundary and each whole 2 MiB of it
//    comes as one huge page where the system gives them, all resident once a byte of it is
//    touched); a freed one is kept for the next block of its class while blocks keep coming
//    and going: each thread keeps its last two freed ones up to 1 MiB for itself, and the
//    pool up to 32 MiB of those (a request's long texts) and 16 MiB of larger ones, and more of
//    a class of which threads had as many in use at once; once none has been taken or freed
//    for `keptWhileBusy` a thread of the pool's own unmaps every kept one, neighbours in one
//    call: a burst of requests reuses warm memory (no mapping, no page faults, no flush of
//    every processor's address translations per block), and the burst's memory goes back once
//    it is over (and then the C library's free pages too, where the burst's keys and other
//    small objects were);
//  - smaller blocks are cut from 64 KiB slabs of one size class each. Each thread keeps a few
//    freed blocks of each class (16 KiB worth, 32 blocks at most) for its own next ones, taken
//    and given back without a lock, and takes and returns them in batches from sixteen shards,
//    each under a lock of its own, so that threads reading requests at once do not wait for one
//    another; a block freed by any thread goes to that thread's cache, and from there back to
//    its slab. What a thread keeps, of either kind, goes back when the thread ends, and the
//    pool's thread takes it back from threads that no longer call once nothing has come or gone
//    for `keptWhileBusy`. A slab whose last block is back keeps its pages while blocks keep
//    coming and going, up to 32 MiB of them, so that the next request's short texts and small
//    arrays do not fault them in again; the pool's thread gives them back once nothing has come
//    or gone for `keptWhileBusy`, but for two slabs' worth of touched pages that stay resident for
//    the next burst (so that one small value after another does not give pages back and fault
//    them in again each time). Its address space is kept for the next burst up to 16 MiB, so that
//    a burst after the first neither maps nor unmaps.
// A block that stays alive keeps its slab: memory comes back as the values die, not earlier.
//
// Its one-time set-up (the page size, the process's pool, the registry of the threads' caches)
// leaves nothing a forked child could wait on. Its locks are not reset in a child (no fork
// handler), so a child that goes on running library code must be forked while no other thread
// is inside page memory; a child that only execs is unaffected.
//
// A sanitizer build hands every block to the C library instead, where the sanitizers check each
// one; tests exercise the slabs through a `Pool` of their own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace TessivaneSensors::PageMemory {

/// The largest block cut from a slab; larger ones are mapped on their own.
inline constexpr std::size_t largestPooled = 8192;
/// How long the process's freed blocks are kept, by the pool and by its threads, after the last
/// one was taken or freed (but from a thread's own small blocks).
inline constexpr std::chrono::milliseconds keptWhileBusy{100};
/// Blocks are aligned for any object of at most this alignment.
inline constexpr std::size_t alignment = 16;

/// A block of at least `bytes`; throws std::bad_alloc when the system gives no memory.
void* allocate(std::size_t bytes);
/// Frees a block from `allocate`; `bytes` is what was asked for it.
void deallocate(void* block, std::size_t bytes) noexcept;

/// What a block of `bytes` takes: its size class, or the pages of its own mapping's class.
std::size_t footprint(std::size_t bytes);

/// Bytes the calling thread has taken and not given back (what it allocated minus what it
/// freed, whichever thread allocated that): what the work running on this thread holds, for a
/// caller that bounds it.
std::int64_t takenByThisThread();

/// Says that a large piece of work (a request) has ended: once no block of its own has been
/// taken or freed for `keptWhileBusy`, the pool's thread gives back what is kept and the C
/// library's free pages, even when the last of the work's memory came and went in the C
/// library's heap (keys and other small objects) after the pool's last block.
void workEnded() noexcept;

/// Where a test holds a thread (platform/TestHooks.h). The page size is the process's, so no
/// object owns them: they are lent through `setTestHooks`, before page memory's first use.
struct TestHooks {
    /// Called by a thread that finds the page size not yet read, just before it reads it.
    void (*beforePageSizeRead)() = nullptr;
};
void setTestHooks(const TestHooks* hooks);

/// The slabs and mappings behind `allocate` (one for the process; tests make their own).
/// Thread-safe. Its blocks must be freed before it is destroyed, and no thread may use it then.
class Pool {
public:
    /// Freed blocks are kept for reuse (by the pool, and by each thread for itself) and given back
    /// by a thread of the pool's once none has been taken or freed for `keepWhileBusy`, which
    /// then calls `whenQuiet` (if given); with zero nothing is kept: blocks of their own are
    /// unmapped as they are freed, slab blocks go back to their slabs, and an emptied slab's
    /// pages go back at once but for two slabs' worth.
    explicit Pool(std::chrono::milliseconds keepWhileBusy = std::chrono::milliseconds{0},
                  void (*whenQuiet)() = nullptr);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    void* allocate(std::size_t bytes);
    void deallocate(void* block, std::size_t bytes) noexcept;
    /// Bytes whose pages may be resident: slabs in use, the touched pages of slabs kept warm,
    /// and blocks of their own, in use or kept.
    std::size_t residentBytes() const;
    /// Gives back what is kept now, by the pool and by every thread, as the pool's thread does
    /// once things are quiet.
    void trim();
    /// See `PageMemory::workEnded`.
    void workEnded() noexcept;
    /// Bytes of address space mapped: those, and the kept slabs whose pages went back.
    std::size_t mappedBytes() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

/// A standard allocator over `allocate` and `deallocate`, for containers whose memory should
/// go back to the system with them.
template <class T>
class Allocator {
public:
    static_assert(alignof(T) <= alignment, "PageMemory blocks are aligned to 16 bytes");
    using value_type = T;

    Allocator() noexcept = default;
    template <class U>
    Allocator(const Allocator<U>&) noexcept {}

    T* allocate(std::size_t count) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(PageMemory::allocate(count * sizeof(T)));
    }
    void deallocate(T* block, std::size_t count) noexcept { PageMemory::deallocate(block, count * sizeof(T)); }

    template <class U>
    bool operator==(const Allocator<U>&) const noexcept {
        return true;
    }
};

}  // namespace TessivaneSensors::PageMemory
