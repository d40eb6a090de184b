#pragma once

// The clock and one-shot timers of the application's run loop and of operation deadlines.
// The system clock measures CLOCK_MONOTONIC seconds and fires through the process's timer
// thread; `ManualApplicationClock` moves only when a test advances it, so behaviour that
// depends on seconds passing can be checked without waiting for them.

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace TessivaneSensors {

/// A pending one-shot timer. Cancelling it (from any thread) guarantees that its handler does
/// not start afterwards; cancelling an empty, fired or cancelled timer does nothing.
class ApplicationTimer {
public:
    struct State;

    ApplicationTimer() = default;
    explicit ApplicationTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void cancel() const;
    bool isCancelled() const;
    bool valid() const { return static_cast<bool>(state_); }

private:
    std::shared_ptr<State> state_;
};

class ApplicationClock {
public:
    virtual ~ApplicationClock() = default;

    /// The real monotonic clock and timer thread.
    static ApplicationClock& system();

    /// Seconds of system uptime (monotonic).
    virtual double uptime() const;
    /// After `seconds` (zero or negative: at once) calls `fire` on the timer thread, unless the
    /// timer was cancelled first. `fire` should only hand work on to the queue it belongs to.
    virtual ApplicationTimer after(double seconds, std::function<void()> fire);
};

/// A clock that moves only through `advance`; due timers fire inside `advance`, on the calling
/// thread, in the order of their due times.
class ManualApplicationClock final : public ApplicationClock {
public:
    explicit ManualApplicationClock(double uptime = 1000.0) : now_(uptime) {}

    double uptime() const override;
    ApplicationTimer after(double seconds, std::function<void()> fire) override;

    /// Moves the clock forward by `seconds`, firing every timer that falls due on the way at its
    /// own due time.
    void advance(double seconds);
    /// Moves the clock forward without firing anything, as if the timer thread were running
    /// late; the timers that fell due fire at the next `advance`.
    void moveWithoutFiring(double seconds);
    /// The number of armed timers not yet fired or cancelled.
    std::size_t pendingTimers() const;

private:
    struct Entry {
        double due;
        unsigned long order;
        std::function<void()> fire;
        ApplicationTimer handle;
    };
    mutable std::mutex mutex_;
    double now_;
    unsigned long nextOrder_ = 0;
    std::vector<Entry> entries_;
};

}  // namespace TessivaneSensors
