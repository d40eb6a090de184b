// A sensor snapshot in steady state (key discovery finished) over a fixture tree of about 200
// hardware-monitor sensors laid out as the kernel does (class entries are links to the chips'
// folders), next to the cost of the SMC key list alone.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "TessivaneSensors/platform/hardware/SmcKeyTable.h"
#include "TessivaneSensors/readers/SensorHardware.h"

namespace {

using namespace TessivaneSensors;

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

/// Four chips of 40 temperatures, 8 voltages and 2 fans each, and a two-core /proc.
class Fixture {
public:
    Fixture() {
        char pattern[] = "/tmp/tsv-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        root_ = pattern;
        for (int chip = 0; chip < 4; ++chip) {
            // As the kernel lays it out: the chip's folder under devices/, a link to it in class/.
            const std::string entry = "hwmon" + std::to_string(chip);
            const std::string device = "devices/platform/chip" + std::to_string(chip) + "/hwmon/" + entry;
            std::filesystem::path folder = root_ / "sys" / device;
            write(folder / "name", "chip" + std::to_string(chip));
            std::filesystem::create_directories(root_ / "sys/class/hwmon");
            std::filesystem::create_directory_symlink("../../" + device, root_ / "sys/class/hwmon" / entry);
            for (int i = 1; i <= 40; ++i) write(folder / ("temp" + std::to_string(i) + "_input"), std::to_string(30000 + i * 100));
            for (int i = 0; i < 8; ++i) write(folder / ("in" + std::to_string(i) + "_input"), std::to_string(1000 + i));
            for (int i = 1; i <= 2; ++i) {
                write(folder / ("fan" + std::to_string(i) + "_input"), "1200");
                write(folder / ("fan" + std::to_string(i) + "_max"), "4000");
            }
        }
        write(root_ / "proc/cpuinfo", "model name\t: Bench CPU");
        write(root_ / "proc/stat", "cpu0 10 0 10 80 0 0 0 0 0 0\ncpu1 10 0 10 80 0 0 0 0 0 0");
    }
    ~Fixture() {
        std::error_code error;
        std::filesystem::remove_all(root_, error);
    }
    std::filesystem::path sys() const { return root_ / "sys"; }
    std::filesystem::path proc() const { return root_ / "proc"; }

private:
    std::filesystem::path root_;
};

void SteadyStateSnapshot(benchmark::State& state) {
    Fixture fixture;
    SensorHardware sensors(fixture.sys(), fixture.proc());
    for (int i = 0; i < 20 && (sensors.keyCount() == 0 || sensors.nextIndex() < sensors.keyCount()); ++i)
        sensors.snapshot();
    if (sensors.nextIndex() != sensors.keyCount()) state.SkipWithError("discovery did not finish");
    std::size_t readings = 0;
    for (auto _ : state) {
        std::optional<SensorSnapshot> snapshot = sensors.snapshot();
        if (!snapshot) {
            state.SkipWithError("snapshot failed");
            break;
        }
        readings = snapshot->readings.size();
        benchmark::DoNotOptimize(snapshot);
    }
    state.counters["readings"] = static_cast<double>(readings);
}
BENCHMARK(SteadyStateSnapshot)->Unit(benchmark::kMicrosecond);

void KeyListScan(benchmark::State& state) {
    Fixture fixture;
    for (auto _ : state) {
        SmcKeyTable table = SmcKeyTable::scan(fixture.sys());
        benchmark::DoNotOptimize(table);
    }
}
BENCHMARK(KeyListScan)->Unit(benchmark::kMicrosecond);

}  // namespace
