/*
 * Reads CLOCK_MONOTONIC and folds seconds and nanoseconds into one double: 12 s and 500000000 ns
 * give 12.5.
 */
#include "TessivaneSensors/platform/SystemUptime.h"

#include <time.h>

namespace TessivaneSensors::SystemUptime {

double seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace TessivaneSensors::SystemUptime
