#pragma once

// Clocks. System uptime is CLOCK_MONOTONIC in seconds (a double), the same clock on both ends
// of the sensor socket; the wall clock is Unix time in seconds. Components whose behaviour
// depends on elapsed time take a `ClockSource` so tests can drive time by hand.

#include <atomic>
#include <cstdint>
#include <stop_token>

namespace TessivaneSensors {

class ClockSource {
public:
    virtual ~ClockSource() = default;
    /// Seconds of system uptime (monotonic).
    virtual double uptime() const;
    /// Seconds since 1970-01-01 00:00 UTC, with the fraction.
    virtual double epochSeconds() const;

    /// The real clocks.
    static const ClockSource& system();
};

/// A clock that moves only when told to (tests).
class ManualClock : public ClockSource {
public:
    explicit ManualClock(double uptime = 1000.0, double epochSeconds = 1.7e9)
        : uptime_(uptime), epoch_(epochSeconds) {}
    double uptime() const override { return uptime_.load(); }
    double epochSeconds() const override { return epoch_.load(); }
    void advance(double seconds) {
        uptime_ = uptime_.load() + seconds;
        epoch_ = epoch_.load() + seconds;
    }

private:
    std::atomic<double> uptime_;
    std::atomic<double> epoch_;
};

namespace Clock {
double uptime();
double epochSeconds();
/// The wall clock as whole milliseconds since 1970, truncated toward zero.
std::int64_t epochMilliseconds();
}  // namespace Clock

/// Sleeps `seconds` on CLOCK_BOOTTIME (time the machine spends asleep counts, as with the
/// platform's continuous clock); false as soon as `cancellation` is requested. The thread waits
/// on one boot-time timer and wakes only at the end or on cancellation (in one-second slices
/// only when no timer descriptor can be had).
bool sleepContinuously(double seconds, std::stop_token cancellation);

}  // namespace TessivaneSensors
