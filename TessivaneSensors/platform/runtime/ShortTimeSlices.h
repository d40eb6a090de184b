#pragma once

// Short time slices for a thread whose work comes in short steps between waits.
//
// A thread that reads a large frame from a local socket is woken each time the peer's send buffer
// (about 200 KB by default) fills, copies what came in a few tens of microseconds and sleeps again:
// some forty wakes a frame of 8 MiB. On a busy machine each wake waits behind the running tasks for
// what is left of their slices (about 3 ms by default), so the frame takes several times as long as
// its reading does. While a `ShortTimeSlices` lives, the calling thread asks the scheduler for
// slices of `sliceNanoseconds`, the least Linux allows: its share of the processor is the same (its
// weight is untouched), but a wake runs soon rather than behind a long slice. It asks only for a
// thread of the normal or batch policy; a kernel that keeps no slice of its own for a thread
// (before Linux 6.12) takes the attribute and ignores it, and one that refuses it (a system-call
// filter) leaves the thread as it was. Threads started meanwhile inherit the short slices, as they
// inherit every scheduling attribute, until they drop them (`dropInherited`), as the shared pool's
// workers and the command jobs' threads do once started; long work done on the thread itself
// runs in the usual slices while a `UsualTimeSlices` lives. The calling thread's slice is put
// back when the object ends; it must end on the thread that made it.

#include <cstdint>
#include <optional>

namespace TessivaneSensors {

class ShortTimeSlices {
public:
    /// 0.1 ms.
    static constexpr std::uint64_t sliceNanoseconds = 100'000;

    ShortTimeSlices() noexcept;
    ~ShortTimeSlices();
    ShortTimeSlices(const ShortTimeSlices&) = delete;
    ShortTimeSlices& operator=(const ShortTimeSlices&) = delete;

    /// Puts the scheduler's default slice back for the calling thread (of the normal or batch
    /// policy): for a thread that does long work of its own, started by one that holds short
    /// slices. The inherited short slices got it running at once; its work then runs in the
    /// usual slices, without a switch to another task at every tick.
    static void dropInherited() noexcept;

    /// The calling thread's slice as the scheduler reports it (`sched_getattr`'s runtime of a
    /// normal thread), in nanoseconds; absent when it cannot be read.
    static std::optional<std::uint64_t> currentSlice() noexcept;

private:
    bool changed_ = false;
    std::uint64_t previous_ = 0;
};

/// The scheduler's default slice for the calling thread while it lives, where the thread holds
/// short slices (its own `ShortTimeSlices`, or inherited ones): for a stretch of long work done
/// between the short steps, which then runs without a switch to another task at every tick. Its
/// end gives the short slices back; it must end on the thread that made it.
class UsualTimeSlices {
public:
    UsualTimeSlices() noexcept;
    ~UsualTimeSlices();
    UsualTimeSlices(const UsualTimeSlices&) = delete;
    UsualTimeSlices& operator=(const UsualTimeSlices&) = delete;

private:
    std::optional<std::uint64_t> shortSlice_;
};

}  // namespace TessivaneSensors
