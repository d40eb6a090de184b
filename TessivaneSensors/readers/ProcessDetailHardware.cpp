#include "TessivaneSensors/readers/ProcessDetailHardware.h"

#include <unistd.h>

#include <cstdint>

#include "TessivaneSensors/wire/SensorTransportSocket.h"

namespace TessivaneSensors {

ProcessDetailSnapshot ProcessDetailHardware::snapshot(const std::vector<ProcessDetailRequest>& requests) {
    return ProcessDetailHardware().read(requests);
}

ProcessDetailHardware::ProcessDetailHardware(ProcessSource source, std::function<double()> uptime)
    : source_(std::move(source)),
      uptime_(uptime ? std::move(uptime) : std::function<double()>(SensorTransport::systemUptime)) {}

ProcessDetailSnapshot ProcessDetailHardware::read(const std::vector<ProcessDetailRequest>& requests) const {
    ProcessDetailSnapshot snapshot;
    snapshot.version = 1;
    snapshot.readings.reserve(requests.size());
    for (const auto& request : requests) snapshot.readings.push_back(reading(request));
    snapshot.uptime = uptime_();
    return snapshot;
}

ProcessDetailReading ProcessDetailHardware::reading(const ProcessDetailRequest& request) const {
    ProcessDetailReading fallback;
    fallback.request = request;
    const ProcessStartTime wanted{request.startSeconds, request.startMicroseconds};

    auto isTheOneAsked = [&](const ProcessRecord& record) {
        return record.stat.pid == request.pid && record.effectiveUid == ::geteuid() &&
               source_.startTime(record.stat) == wanted;
    };

    // Everything below reads through one open /proc/<pid> directory: once the process is gone
    // every read fails, so a later process with the same pid is never read in its place.
    auto process = source_.open(request.pid);
    if (!process) return fallback;

    // Identity before.
    auto before = process->record();
    if (!before || !isTheOneAsked(*before)) return fallback;

    // Two usage samples around the task record: an exit, an exec or a pid change between them
    // shows as a failed read or a mismatch.
    auto first = process->usage(true);
    auto task = process->record();
    auto second = process->usage(true);

    if (!first || !task || !second) return fallback;
    if (!isTheOneAsked(*task)) return fallback;  // identity after
    if (first->startTicks == 0 || first->startTicks != second->startTicks) return fallback;
    if (first->exited || second->exited || task->stat.exited()) return fallback;
    if (!first->executable || first->executable != second->executable) return fallback;
    if (task->stat.threads < 0 || task->stat.threads > INT32_MAX) return fallback;
    // Every figure or none.
    if (!second->physicalFootprint || !second->io) return fallback;

    ProcessDetailReading reading = fallback;
    reading.startAbsolute = second->startTicks;
    reading.executableUUID = second->executable->hex();
    reading.physicalFootprint = second->physicalFootprint;
    reading.diskReadBytes = second->io->readBytes;
    reading.diskWriteBytes = second->io->writeBytes;
    reading.threads = static_cast<std::int32_t>(task->stat.threads);
    return reading;
}

}  // namespace TessivaneSensors
