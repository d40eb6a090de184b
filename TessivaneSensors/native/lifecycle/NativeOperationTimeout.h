#pragma once

// The shared layer's standard time limits.

#include <chrono>

namespace TessivaneSensors::NativeOperationTimeout {

/// A limit in seconds; whole and fractional seconds alike.
using Duration = std::chrono::duration<double>;

/// The default limit of `runOperation`.
inline constexpr Duration standard{5.0};
/// The default limit of a coordinated shutdown before the slow-quit alert.
inline constexpr Duration shutdown{5.0};
/// How long a successful shutdown waits for error reports still in flight.
inline constexpr Duration shutdownReport{5.0};
/// The limit for media downloads.
inline constexpr Duration mediaDownload{30.0};

}  // namespace TessivaneSensors::NativeOperationTimeout
