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

namespace {

/// The resident bytes of `process`: "VmRSS" and statm hold the exact count; the stat line's
/// figure is only the fallback of a tree without either (and a kernel thread's, which has no
/// memory of its own).
std::uint64_t residentBytesOf(ProcessHandle& process, const ProcessStat& stat,
                              const std::optional<ProcessStatus>& status) {
    static const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    if (status && status->residentBytes) return *status->residentBytes;
    const std::optional<std::uint64_t> pages = stat.kernelThread() ? std::nullopt : process.residentPages();
    if (pages && *pages <= std::numeric_limits<std::uint64_t>::max() / pageSize) return *pages * pageSize;
    return stat.residentPages > 0 ? static_cast<std::uint64_t>(stat.residentPages) * pageSize : 0;
}

}  // namespace

/// What a reading takes from a process beside its status line, read through its open folder.
struct ProcessInventoryHardware::BeyondTheStatusLine {
    std::optional<ProcessStatus> status;
    std::optional<std::string> executablePath;
    /// The same executable path before and after the status.
    bool unchanged = true;
};

std::optional<ProcessInventoryHardware::BeyondTheStatusLine> ProcessInventoryHardware::readBeyondTheStatusLine(
    ProcessHandle& process, const ProcessStat& stat, uid_t uid, std::string& buffer, Found& found) {
    BeyondTheStatusLine beyond;
    if (stat.kernelThread()) {
        // A kernel thread is root's (a pid taken by one since its folder was looked at is not
        // the user's), and has neither memory of its own nor an executable file: its status
        // line says all there is.
        if (uid == 0) return beyond;
        found = Found::notOfUser;
        return std::nullopt;
    }
    // The path of the executable file is read before and after the status: an exec in between
    // shows as another path (a replaced file's ends in " (deleted)"), an exit as none, so the
    // memory and the path are known to come from one program.
    beyond.executablePath = process.executablePath();
    beyond.status = process.status(buffer);
    if (!beyond.status) {
        found = Found::lost;
        return std::nullopt;
    }
    // A set-user-ID program run since the folder was looked at: someone else's now.
    if (beyond.status->effectiveUid != uid) {
        found = Found::notOfUser;
        return std::nullopt;
    }
    beyond.unchanged = process.executablePath() == beyond.executablePath;
    if (beyond.executablePath && !Unicode::isValidUtf8(*beyond.executablePath)) beyond.executablePath.reset();
    return beyond;
}

ProcessInventoryHardware::Found ProcessInventoryHardware::readCandidate(int root, pid_t pid, uid_t uid,
                                                                      std::string& buffer,
                                                                      ProcessInventoryReading& reading) const {
    // The owner of its folder tells whose process it is; every read then goes through that one
    // open folder, so a reused pid fails rather than mixing two processes into one reading.
    std::optional<ProcessHandle> process = source_.openOfUser(root, pid, uid);
    if (!process) return Found::notOfUser;
    std::optional<ProcessStat> stat = process->stat(buffer);
    if (!stat) return Found::lost;
    Found found = Found::lost;
    const std::optional<BeyondTheStatusLine> beyond = readBeyondTheStatusLine(*process, *stat, uid, buffer, found);
    if (!beyond) return found;

    auto start = source_.startTime(*stat);
    if (!start || start->seconds == 0 || start->microseconds >= 1000000) return Found::lost;
    auto name = decodeName(stat->name);
    if (!name) return Found::lost;

    reading.pid = pid;
    reading.name = std::move(*name);
    reading.startSeconds = start->seconds;
    reading.startMicroseconds = start->microseconds;
    reading.userTicks = stat->userTicks;
    reading.systemTicks = stat->systemTicks;
    reading.residentBytes = residentBytesOf(*process, *stat, beyond->status);
    // The figures that need an unchanged process: a start time, neither the status line nor
    // the status of an exited process, the same executable path before and after the status.
    const bool trusted = stat->startTicks != 0 && !stat->exited() && !(beyond->status && beyond->status->exited()) &&
                         beyond->unchanged;
    if (trusted) {
        if (beyond->status) reading.physicalFootprint = beyond->status->physicalFootprint();
        reading.parentPID = stat->parentPid;
        if (beyond->executablePath)
            reading.iconBundlePath = ProcessInventoryReading::applicationBundlePath(*beyond->executablePath);
    }
    return reading.isValid() ? Found::read : Found::lost;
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
    bool incomplete = false;
    std::optional<std::vector<ProcessInventoryReading>> readings = walk(uid, preferredPID, start, incomplete);
    if (!readings) return std::nullopt;

    auto selection = select(ProcessInventoryReading::inheritingIcons(*readings), preferredPID, incomplete);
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

std::optional<std::vector<ProcessInventoryReading>> ProcessInventoryHardware::walk(uid_t uid, std::int32_t preferredPID,
                                                                                   double start, bool& incomplete) const {
    // One walk lists and reads: a process is listed once its folder shows it is the user's, and
    // is then read at once. The listing rules stay those of a separate listing: at most
    // `maximumListedPids` (a full list is incomplete), and once the reading time is up the first
    // further process of the user marks the inventory incomplete.
    auto pids = source_.allPids();
    UniqueFd root = source_.openRoot();
    if (!pids || !root) return std::nullopt;
    std::size_t listed = 0;
    std::vector<ProcessInventoryReading> readings;
    readings.reserve(std::min(pids->size(), maximumListedPids));
    // One buffer for every file of the walk.
    std::string buffer;
    auto readListed = [&](pid_t pid) {
        ProcessInventoryReading reading;
        const Found found = readCandidate(root.get(), pid, uid, buffer, reading);
        if (found == Found::notOfUser) return false;
        ++listed;
        if (found == Found::read) {
            readings.push_back(std::move(reading));
        } else {
            incomplete = true;
        }
        return true;
    };
    // The asking process is read first: the selection keeps it in every answer that has to be
    // cut, and the time budget must not end the walk before the walk reaches it.
    const bool preferredListed = preferredPID > 0 &&
                                 std::binary_search(pids->begin(), pids->end(), static_cast<pid_t>(preferredPID)) &&
                                 readListed(preferredPID);
    const pid_t alreadyListed = preferredListed ? static_cast<pid_t>(preferredPID) : 0;
    for (auto at = pids->begin(); at != pids->end(); ++at) {
        if (listed >= maximumListedPids) {
            incomplete = true;
            break;
        }
        if (*at == alreadyListed) continue;
        if (uptime_() - start > readingSeconds) {
            // Out of time: the first further process of the user is left out, and ends the walk.
            if (anyOfUser(root.get(), at, pids->end(), uid, alreadyListed)) {
                ++listed;
                incomplete = true;
            }
            break;
        }
        readListed(*at);
    }
    if (listed >= maximumListedPids) incomplete = true;
    if (listed == 0) return std::nullopt;
    return readings;
}

bool ProcessInventoryHardware::anyOfUser(int root, std::vector<pid_t>::const_iterator from,
                                         std::vector<pid_t>::const_iterator to, uid_t uid, pid_t except) const {
    return std::any_of(from, to, [&](pid_t pid) { return pid != except && source_.ofUser(root, pid, uid); });
}

}  // namespace TessivaneSensors
