#pragma once

// Answers "process1\n": for each process identity the main application names (pid plus start
// time), the process's memory footprint, storage traffic, thread count, executable identity and
// kernel start time — but only when the process now holding the pid is provably the one asked
// about (same pid, same effective user as this program, same start time to the microsecond),
// tested before the figures are read and again after. Otherwise the reading carries the request
// alone. Never fails as a whole, keeps no state, logs nothing.

#include <functional>
#include <vector>

#include "TessivaneSensors/platform/process/ProcessSource.h"
#include "TessivaneSensors/wire/ProcessDetailReading.h"
#include "TessivaneSensors/wire/ProcessDetailRequest.h"
#include "TessivaneSensors/wire/ProcessDetailSnapshot.h"

namespace TessivaneSensors {

class ProcessDetailHardware {
public:
    /// Reads the processes of the real machine ("/proc", the system uptime clock).
    static ProcessDetailSnapshot snapshot(const std::vector<ProcessDetailRequest>& requests);

    /// A reader over `source` (a fixture tree in tests) with `uptime` as the clock (the system
    /// uptime when empty).
    explicit ProcessDetailHardware(ProcessSource source = ProcessSource(), std::function<double()> uptime = {});

    /// Version 1, one reading per request in request order, `uptime` read after the last
    /// reading. Requests are expected to be valid (the server's decoder guarantees it).
    ProcessDetailSnapshot read(const std::vector<ProcessDetailRequest>& requests) const;

    /// One request: every figure, or the request alone.
    ProcessDetailReading reading(const ProcessDetailRequest& request) const;

private:
    ProcessSource source_;
    std::function<double()> uptime_;
};

}  // namespace TessivaneSensors
