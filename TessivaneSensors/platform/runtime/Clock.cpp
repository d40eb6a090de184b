#include "TessivaneSensors/platform/runtime/Clock.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <condition_variable>
#include <mutex>

#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors {

namespace {
double read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

double ClockSource::uptime() const { return read(CLOCK_MONOTONIC); }
double ClockSource::epochSeconds() const { return read(CLOCK_REALTIME); }

const ClockSource& ClockSource::system() {
    static const ClockSource instance;
    return instance;
}

namespace Clock {
double uptime() { return read(CLOCK_MONOTONIC); }
double epochSeconds() { return read(CLOCK_REALTIME); }
std::int64_t epochMilliseconds() {
    // Whole milliseconds from the integer clock, so no rounding of a large double can move it.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
}  // namespace Clock

namespace {

/// The sleep in slices of at most a second, judged on the boot-time clock after each: the
/// road when no timer descriptor can be had (the process or the system is out of them).
bool sleepInSlices(double end, const std::stop_token& cancellation) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    for (;;) {
        if (cancellation.stop_requested()) return false;
        const double left = end - read(CLOCK_BOOTTIME);
        if (left <= 0) return true;
        wake.wait_for(lock, cancellation, std::chrono::duration<double>(std::min(left, 1.0)), [] { return false; });
    }
}

}  // namespace

bool sleepContinuously(double seconds, std::stop_token cancellation) {
    if (cancellation.stop_requested()) return false;
    if (!(seconds > 0)) return true;
    // A century stands for any longer sleep, so that the end fits the timer's fields.
    constexpr double longest = 100.0 * 365 * 86400;
    const double end = read(CLOCK_BOOTTIME) + std::min(seconds, longest);

    // One timer on the boot-time clock, which runs on while the machine sleeps: the thread
    // wakes once, at the end. Cancellation moves the timer's end to now, which wakes it at once.
    const UniqueFd timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC));
    if (!timer) return sleepInSlices(end, cancellation);
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(end);
    due.it_value.tv_nsec = static_cast<long>((end - std::floor(end)) * 1e9);
    if (due.it_value.tv_nsec >= 1000000000L) due.it_value.tv_nsec = 999999999L;
    if (::timerfd_settime(timer.get(), TFD_TIMER_ABSTIME, &due, nullptr) != 0) return sleepInSlices(end, cancellation);
    {
        const std::stop_callback wakeOnCancel(cancellation, [&timer] {
            itimerspec now{};
            now.it_value.tv_nsec = 1;  // relative: due at once
            ::timerfd_settime(timer.get(), 0, &now, nullptr);
        });
        std::uint64_t expirations = 0;
        while (::read(timer.get(), &expirations, sizeof expirations) < 0) {
            if (errno != EINTR) return sleepInSlices(end, cancellation);
        }
    }  // the callback is gone (or has finished) before the descriptor closes
    if (cancellation.stop_requested()) return false;
    // The timer ends at its absolute time, so an early end can only be a change of the clock
    // (none for CLOCK_BOOTTIME); finish on the slices should it ever happen.
    return read(CLOCK_BOOTTIME) >= end || sleepInSlices(end, cancellation);
}

}  // namespace TessivaneSensors
