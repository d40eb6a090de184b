// The cost of validating decoders on the largest legal message of each family, next to a bare
// JSON parse of the same bytes: the ratio shows what the strict checks add.
#include <unistd.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "TessivaneSensors/wire/AccessoryBatterySnapshot.h"
#include "TessivaneSensors/wire/AppQuitResponse.h"
#include "TessivaneSensors/wire/ProcessDetailSnapshot.h"
#include "TessivaneSensors/wire/ProcessInventorySnapshot.h"
#include "TessivaneSensors/wire/SensorSnapshot.h"
#include "TessivaneSensors/wire/StorageDirectorySnapshot.h"

using namespace TessivaneSensors;

namespace {

// One fixed clock value serves as the uptime written into each snapshot and as the current time
// given to each decoder, so time checks see a message taken at that moment.
constexpr double now = 1000.0;

/// Pads an encoding with trailing spaces (still one JSON document) up to `size` bytes.
std::string padded(std::string bytes, std::size_t size) {
    // Trailing whitespace is allowed after a JSON value, so the padded bytes still parse as one
    // document; an encoding already at or above size is returned unchanged.
    if (bytes.size() < size) bytes.append(size - bytes.size(), ' ');
    return bytes;
}

std::string largestSensorSnapshot() {
    SensorSnapshot s;
    s.version = 2;
    s.uptime = now;
    s.registryID = 4294968123ULL;
    s.model = "Apple M3 Max";
    // Exactly maximumReadings readings with long keys, so the count sits at its limit; unlike the
    // other families this one is not padded to a byte limit.
    for (std::size_t i = 0; i < SensorSnapshot::maximumReadings; ++i)
        s.readings.emplace_back("frequency:cluster-" + std::to_string(i), SensorReading::Unit::megahertz, 1000.5 + i);
    s.batteryCapacity = BatteryCapacity{5000, 4500};
    return s.encode();
}

ProcessInventorySnapshot inventoryWithIconLength(std::size_t length) {
    ProcessInventorySnapshot s;
    s.uptime = now;
    s.uid = static_cast<std::uint32_t>(::geteuid());
    // Pids run from 2 up to 1 + maximumReadings, and each reading's parent is the pid just before
    // it, so every reading after the first has its parent among the readings.
    for (std::int32_t pid = 2; pid < 2 + static_cast<std::int32_t>(ProcessInventorySnapshot::maximumReadings); ++pid) {
        ProcessInventoryReading r;
        r.pid = pid;
        r.name = std::string(120, 'n') + std::to_string(pid);
        r.startSeconds = 1700000000ULL + pid;
        r.startMicroseconds = 123456;
        r.userTicks = 987654321;
        r.systemTicks = 123456789;
        r.residentBytes = 1ULL << 33;
        r.physicalFootprint = 1ULL << 32;
        r.parentPID = pid - 1;
        r.iconBundlePath = "/Applications/" + std::string(length, 'a') + ".app";
        s.readings.push_back(std::move(r));
    }
    return s;
}

std::string largestInventory() {
    // Encodes once with an empty icon name to learn the fixed cost, then shares the rest of the
    // budget evenly: with, say, a budget of 1000 bytes, a base of 600 and 4 readings, each icon
    // name gets 100 characters.
    const std::size_t base = inventoryWithIconLength(0).encode().size();
    const std::size_t perReading = (ProcessInventorySnapshot::maximumBytes - base) / ProcessInventorySnapshot::maximumReadings;
    // Integer division leaves a remainder smaller than the number of readings, which the trailing
    // spaces fill, bringing the result up to maximumBytes.
    return padded(inventoryWithIconLength(perReading).encode(), ProcessInventorySnapshot::maximumBytes);
}

// One random job ID is written into the snapshot and given in the request the decoder checks
// against, so the two match on every run.
const UUID job = UUID::random();
const StorageDirectoryRequest storageRequest{1, StorageDirectoryRequest::Action::poll, job, "Library", true};

std::string storageWithNameLength(std::size_t length) {
    StorageDirectorySnapshot s;
    s.jobID = job;
    s.homePath = "/home/ada";
    s.relativePath = "Library";
    s.phase = StorageDirectorySnapshot::Phase::sizing;
    for (std::size_t i = 0; i < StorageDirectorySnapshot::maximumEntries; ++i) {
        // The index prefix keeps names distinct; each name appears twice in an entry, once alone
        // and once inside its path, which is why the per-entry share below is halved.
        const std::string name = std::to_string(i) + std::string(length, 'f');
        const bool directory = i % 2 == 0;
        s.entries.push_back({name, directory ? "Library/" + name : "Library/Caches/" + name, directory, 1ULL << 30, false});
    }
    return s.encode();
}

std::string largestStorageSnapshot() {
    const std::size_t base = storageWithNameLength(0).size();
    // With, say, 1000 bytes left over 10 entries, each entry gets 100 bytes and so each name 50
    // extra characters, since the name is counted twice.
    const std::size_t perEntry = (StorageDirectorySnapshot::maximumBytes - base) / StorageDirectorySnapshot::maximumEntries / 2;
    return padded(storageWithNameLength(perEntry), StorageDirectorySnapshot::maximumBytes);
}

std::string largestAccessorySnapshot() {
    AccessoryBatterySnapshot s;
    s.uptime = now;
    // Ids run from 1 to maximumReadings, each with a 100-character name, and the encoding is then
    // padded to the byte limit.
    for (std::uint64_t id = 1; id <= AccessoryBatterySnapshot::maximumReadings; ++id)
        s.readings.push_back({id, std::string(100, 'k'), AccessoryBatteryReading::Transport::bluetoothLowEnergy, 50,
                              "power:" + std::to_string(id)});
    return padded(s.encode(), AccessoryBatterySnapshot::maximumBytes);
}

// Eight requests for pids 1 to 8; the snapshot answers each one and the decoder gets the same
// list, so every reading matches a request it asked for.
const std::vector<ProcessDetailRequest> detailRequests = [] {
    std::vector<ProcessDetailRequest> out;
    for (std::int32_t pid = 1; pid <= 8; ++pid) out.push_back({pid, 1700000000ULL + pid, 999999});
    return out;
}();

std::string largestProcessDetail() {
    ProcessDetailSnapshot s;
    s.uptime = now;
    for (const ProcessDetailRequest& request : detailRequests)
        s.readings.push_back({request, 1ULL << 60, "0123456789abcdef0123456789abcdef", 1ULL << 40, 1ULL << 41, 1ULL << 42, 64});
    return padded(s.encode(), ProcessDetailSnapshot::maximumBytes);
}

template <class Decode>
void run(benchmark::State& state, const std::string& bytes, Decode decode) {
    for (auto _ : state) {
        auto result = decode(bytes);
        // A message the decoder rejects marks the run as failed, so a rejection cannot pass as a
        // fast decode.
        if (!result) state.SkipWithError("the message did not decode");
        benchmark::DoNotOptimize(result);
    }
    // Bytes per iteration times iterations gives the throughput from which the ratio between
    // strict decode and bare parse is read.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void bareParse(benchmark::State& state, const std::string& bytes) {
    for (auto _ : state) {
        // Builds a generic JSON tree with no checks on fields or limits, the baseline against
        // which each strict decoder is compared.
        auto json = nlohmann::json::parse(bytes);
        benchmark::DoNotOptimize(json);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Built during static initialization, before any benchmark runs, so building the messages is never
// timed; they come after now, job and detailRequests, which this translation unit initializes
// first.
const std::string sensorBytes = largestSensorSnapshot();
const std::string inventoryBytes = largestInventory();
const std::string storageBytes = largestStorageSnapshot();
const std::string accessoryBytes = largestAccessorySnapshot();
const std::string detailBytes = largestProcessDetail();

void SensorSnapshotDecode(benchmark::State& state) {
    run(state, sensorBytes, [](const std::string& b) { return SensorSnapshot::decode(b, now); });
}
void SensorSnapshotBareParse(benchmark::State& state) { bareParse(state, sensorBytes); }
void InventoryDecode(benchmark::State& state) {
    run(state, inventoryBytes, [](const std::string& b) { return ProcessInventorySnapshot::decode(b, now); });
}
void InventoryBareParse(benchmark::State& state) { bareParse(state, inventoryBytes); }
void InventoryIconInheritance(benchmark::State& state) {
    // Decodes once outside the loop so only inheritingIcons is timed, on the readings of the
    // largest inventory.
    const auto readings = ProcessInventorySnapshot::decode(inventoryBytes, now)->readings;
    for (auto _ : state) benchmark::DoNotOptimize(ProcessInventoryReading::inheritingIcons(readings));
}
void StorageSnapshotDecode(benchmark::State& state) {
    run(state, storageBytes, [](const std::string& b) { return StorageDirectorySnapshot::decode(b, storageRequest); });
}
void StorageSnapshotBareParse(benchmark::State& state) { bareParse(state, storageBytes); }
void AccessoryBatteryDecode(benchmark::State& state) {
    run(state, accessoryBytes, [](const std::string& b) { return AccessoryBatterySnapshot::decode(b, now); });
}
void AccessoryBatteryBareParse(benchmark::State& state) { bareParse(state, accessoryBytes); }
void ProcessDetailDecode(benchmark::State& state) {
    run(state, detailBytes, [](const std::string& b) { return ProcessDetailSnapshot::decode(b, now, detailRequests); });
}
void ProcessDetailBareParse(benchmark::State& state) { bareParse(state, detailBytes); }

}  // namespace

// Each family registers its strict decode right next to its bare parse, so the two figures of a
// pair appear side by side in the output.
BENCHMARK(SensorSnapshotDecode);
BENCHMARK(SensorSnapshotBareParse);
BENCHMARK(InventoryDecode);
BENCHMARK(InventoryBareParse);
BENCHMARK(InventoryIconInheritance);
BENCHMARK(StorageSnapshotDecode);
BENCHMARK(StorageSnapshotBareParse);
BENCHMARK(AccessoryBatteryDecode);
BENCHMARK(AccessoryBatteryBareParse);
BENCHMARK(ProcessDetailDecode);
BENCHMARK(ProcessDetailBareParse);
