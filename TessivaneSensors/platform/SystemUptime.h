#pragma once

// The clock of the sensor messages' freshness rules: seconds since boot on CLOCK_MONOTONIC, the
// same on both ends of the socket.

namespace TessivaneSensors::SystemUptime {

/// Seconds of system uptime, as a double.
double seconds();

}  // namespace TessivaneSensors::SystemUptime
