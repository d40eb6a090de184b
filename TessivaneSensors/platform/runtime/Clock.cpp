#include "TessivaneSensors/platform/runtime/Clock.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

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

bool sleepContinuously(double seconds, std::stop_token cancellation) {
    const double end = read(CLOCK_BOOTTIME) + seconds;
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    for (;;) {
        if (cancellation.stop_requested()) return false;
        const double left = end - read(CLOCK_BOOTTIME);
        if (left <= 0) return true;
        // Slices of at most a second: the steady clock stops while the machine sleeps, the
        // boot-time clock does not, so the end is judged on the latter.
        wake.wait_for(lock, cancellation, std::chrono::duration<double>(std::min(left, 1.0)), [] { return false; });
    }
}

}  // namespace TessivaneSensors
