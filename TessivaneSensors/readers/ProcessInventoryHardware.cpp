#include "TessivaneSensors/readers/ProcessInventoryHardware.h"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "TessivaneSensors/wire/SensorTransportSocket.h"

namespace TessivaneSensors {

std::optional<ProcessInventorySnapshot> ProcessInventoryHardware::snapshot(std::int32_t preferredPID) {
    return ProcessInventoryHardware().read(preferredPID);
}

ProcessInventoryHardware::ProcessInventoryHardware(ProcessSource source, std::function<double()> uptime)
    : source_(std::move(source)),
      uptime_(uptime ? std::move(uptime) : std::function<double()>(SensorTransport::systemUptime)) {}

std::optional<std::string> ProcessInventoryHardware::decodeName(std::string_view bytes) {
    for (std::size_t cut = 0; cut <= 3 && cut <= bytes.size(); ++cut) {
        std::string_view candidate = bytes.substr(0, bytes.size() - cut);
        if (Unicode::isValidUtf8(candidate)) {
            if (candidate.empty()) return std::nullopt;
            return std::string(candidate);
        }
    }
    return std::nullopt;
}

std::optional<ProcessInventoryReading> ProcessInventoryHardware::readProcess(pid_t pid, uid_t uid) const {
    // One open /proc/<pid> folder for every read, so a reused pid fails rather than mixing two
    // processes into one reading.
    auto process = source_.open(pid);
    if (!process) return std::nullopt;

    auto identity = process->record();
    if (!identity || identity->stat.pid != pid || identity->effectiveUid != uid) return std::nullopt;
    auto start = source_.startTime(identity->stat);
    if (!start || start->seconds == 0 || start->microseconds >= 1000000) return std::nullopt;

    auto first = process->usage(false);

    auto task = process->record();
    if (!task || task->stat.pid != pid || task->effectiveUid != uid ||
        task->stat.startTicks != identity->stat.startTicks) {
        return std::nullopt;
    }

    auto name = decodeName(task->stat.name);
    if (!name) return std::nullopt;

    std::optional<std::string> executablePath = process->executablePath();
    if (executablePath && !Unicode::isValidUtf8(*executablePath)) executablePath.reset();

    auto second = process->usage(false);
    const bool trusted = first && second && first->startTicks != 0 && first->startTicks == second->startTicks &&
                         !first->exited && !second->exited && first->executable == second->executable;

    ProcessInventoryReading reading;
    reading.pid = pid;
    reading.name = std::move(*name);
    reading.startSeconds = start->seconds;
    reading.startMicroseconds = start->microseconds;
    reading.userTicks = task->stat.userTicks;
    reading.systemTicks = task->stat.systemTicks;
    static const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // statm holds the exact count; the stat line's figure is only the fallback of a tree without it.
    std::optional<std::uint64_t> pages = process->residentPages();
    if (pages && *pages <= std::numeric_limits<std::uint64_t>::max() / pageSize) {
        reading.residentBytes = *pages * pageSize;
    } else {
        reading.residentBytes =
            task->stat.residentPages > 0 ? static_cast<std::uint64_t>(task->stat.residentPages) * pageSize : 0;
    }
    if (trusted) {
        reading.physicalFootprint = second->physicalFootprint;
        reading.parentPID = task->stat.parentPid;
        if (executablePath) reading.iconBundlePath = ProcessInventoryReading::applicationBundlePath(*executablePath);
    }
    if (!reading.isValid()) return std::nullopt;
    return reading;
}

std::vector<ProcessInventoryReading> ProcessInventoryHardware::select(std::vector<ProcessInventoryReading> readings,
                                                                      std::int32_t preferredPID, bool& incomplete) {
    auto byResident = [](const ProcessInventoryReading& a, const ProcessInventoryReading& b) {
        if (a.residentBytes != b.residentBytes) return a.residentBytes > b.residentBytes;
        return a.pid < b.pid;
    };
    std::sort(readings.begin(), readings.end(), byResident);
    if (readings.size() > maximumReadings) incomplete = true;

    std::vector<const ProcessInventoryReading*> footprintOrder;
    for (const auto& reading : readings) {
        if (reading.physicalFootprint) footprintOrder.push_back(&reading);
    }
    std::sort(footprintOrder.begin(), footprintOrder.end(), [](const auto* a, const auto* b) {
        if (*a->physicalFootprint != *b->physicalFootprint) return *a->physicalFootprint > *b->physicalFootprint;
        return a->pid < b->pid;
    });

    std::vector<ProcessInventoryReading> selection;
    std::unordered_set<std::int32_t> chosen;
    auto take = [&](const ProcessInventoryReading& reading) {
        if (selection.size() < maximumReadings && chosen.insert(reading.pid).second) selection.push_back(reading);
    };
    for (const auto& reading : readings) {
        if (reading.pid == preferredPID) take(reading);
    }
    for (std::size_t i = 0; i < readings.size() && i < residentQuota; ++i) take(readings[i]);
    for (std::size_t i = 0; i < footprintOrder.size() && i < footprintQuota; ++i) take(*footprintOrder[i]);
    for (const auto& reading : readings) take(reading);

    std::sort(selection.begin(), selection.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return selection;
}

ProcessInventorySnapshot ProcessInventoryHardware::fitting(ProcessInventorySnapshot snapshot, std::size_t limit) {
    std::size_t size = 0;
    try {
        size = snapshot.encode().size();
    } catch (const JsonEncodeError&) {
        return snapshot;
    }
    if (size > limit) {
        for (auto& reading : snapshot.readings) reading.iconBundlePath.reset();
    }
    return snapshot;
}

std::optional<ProcessInventorySnapshot> ProcessInventoryHardware::read(std::int32_t preferredPID) const {
    const double start = uptime_();
    const uid_t uid = ::geteuid();

    auto listing = source_.pidsOfUser(uid, maximumListedPids);
    if (!listing || listing->pids.empty()) return std::nullopt;
    bool incomplete = listing->full;

    std::vector<ProcessInventoryReading> readings;
    readings.reserve(listing->pids.size());
    for (pid_t pid : listing->pids) {
        if (uptime_() - start > readingSeconds) {
            incomplete = true;
            break;
        }
        if (auto reading = readProcess(pid, uid)) {
            readings.push_back(std::move(*reading));
        } else {
            incomplete = true;
        }
    }

    readings = ProcessInventoryReading::inheritingIcons(readings);
    auto selection = select(std::move(readings), preferredPID, incomplete);

    ProcessInventorySnapshot snapshot;
    snapshot.version = 1;
    snapshot.uptime = uptime_();
    snapshot.uid = uid;
    snapshot.incomplete = incomplete;
    snapshot.readings = std::move(selection);
    snapshot = fitting(std::move(snapshot), static_cast<std::size_t>(SensorTransport::maximumInventoryPacket));

    if (!snapshot.isValid(uptime_())) return std::nullopt;
    return snapshot;
}

}  // namespace TessivaneSensors
