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

std::optional<ProcessInventoryReading> ProcessInventoryHardware::readProcess(const ProcessHandle& process,
                                                                            const ProcessStatus& status) const {
    // Every read goes through the one open /proc/<pid> folder, so a reused pid fails rather than
    // mixing two processes into one reading. The status (owner, memory) was read once, while the
    // process was listed; the cheap status line is read before and after everything else, and
    // the start time it carries must not change between the two.
    auto first = process.stat();
    if (!first) return std::nullopt;
    auto start = source_.startTime(*first);
    if (!start || start->seconds == 0 || start->microseconds >= 1000000) return std::nullopt;
    // A kernel thread runs no executable file: its "exe" is never there, so it is not asked for.
    const bool kernelThread = first->kernelThread();
    std::optional<ExecutableFile> firstExecutable = kernelThread ? std::nullopt : process.executableFile();

    std::optional<std::string> executablePath = kernelThread ? std::nullopt : process.executablePath();
    if (executablePath && !Unicode::isValidUtf8(*executablePath)) executablePath.reset();

    std::optional<ExecutableFile> secondExecutable = kernelThread ? std::nullopt : process.executableFile();
    auto task = process.stat();
    if (!task || task->startTicks != first->startTicks) return std::nullopt;

    auto name = decodeName(task->name);
    if (!name) return std::nullopt;

    // The figures that need an unchanged process: same start, neither sample of an exited
    // process, the same executable file around the reads.
    const bool trusted = first->startTicks != 0 && !first->exited() && !task->exited() &&
                         firstExecutable == secondExecutable;

    ProcessInventoryReading reading;
    reading.pid = process.pid();
    reading.name = std::move(*name);
    reading.startSeconds = start->seconds;
    reading.startMicroseconds = start->microseconds;
    reading.userTicks = task->userTicks;
    reading.systemTicks = task->systemTicks;
    static const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // "VmRSS" and statm hold the exact count; the stat line's figure is only the fallback of a
    // tree without either. A kernel thread has no memory of its own: nothing to ask statm.
    std::optional<std::uint64_t> pages =
        status.residentBytes || task->kernelThread() ? std::nullopt : process.residentPages();
    if (status.residentBytes) {
        reading.residentBytes = *status.residentBytes;
    } else if (pages && *pages <= std::numeric_limits<std::uint64_t>::max() / pageSize) {
        reading.residentBytes = *pages * pageSize;
    } else {
        reading.residentBytes = task->residentPages > 0 ? static_cast<std::uint64_t>(task->residentPages) * pageSize : 0;
    }
    if (trusted) {
        reading.physicalFootprint = status.physicalFootprint();
        reading.parentPID = task->parentPid;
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

    // One walk lists and reads: a process is listed once its status shows the user, and is then
    // read at once with that status. The listing rules stay those of a separate listing: at most
    // `maximumListedPids` (a full list is incomplete), and once the reading time is up the first
    // further process of the user marks the inventory incomplete.
    auto pids = source_.allPids();
    UniqueFd root = source_.openRoot();
    if (!pids || !root) return std::nullopt;
    bool incomplete = false;
    bool outOfTime = false;
    std::size_t listed = 0;
    std::vector<ProcessInventoryReading> readings;
    auto readListed = [&](const ProcessHandle& process, const ProcessStatus& status) {
        if (auto reading = readProcess(process, status)) {
            readings.push_back(std::move(*reading));
        } else {
            incomplete = true;
        }
    };
    // The asking process is read first: the selection keeps it in every answer that has to be
    // cut, and the time budget must not end the walk before the walk reaches it.
    bool preferredListed = false;
    if (preferredPID > 0 && std::binary_search(pids->begin(), pids->end(), static_cast<pid_t>(preferredPID))) {
        ProcessStatus status;
        if (std::optional<ProcessHandle> process = source_.openOfUser(root.get(), preferredPID, uid, status)) {
            preferredListed = true;
            ++listed;
            readListed(*process, status);
        }
    }
    for (pid_t pid : *pids) {
        if (preferredListed && pid == preferredPID) continue;
        if (!outOfTime && uptime_() - start > readingSeconds) outOfTime = true;
        ProcessStatus status;
        std::optional<ProcessHandle> process = source_.openOfUser(root.get(), pid, uid, status);
        if (!process) continue;
        ++listed;
        if (outOfTime || listed == maximumListedPids) incomplete = true;
        if (outOfTime) break;
        readListed(*process, status);
        if (listed == maximumListedPids) break;
    }
    if (listed == 0) return std::nullopt;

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
