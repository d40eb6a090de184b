// A sensor snapshot in steady state (key discovery finished) over a fixture tree of 200
// hardware-monitor sensors laid out as the kernel does (class entries are links to the chips'
// folders, each chip holding every kind of sensor with its label and limits), the companion's
// whole work for one sensor request (the snapshot and its reply text), and the cost of the SMC
// key list alone.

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

/// Ten chips of 20 sensors (10 temperatures with label, maximum and critical limit, 5 voltages
/// with label and limits, 2 currents and 2 power meters with labels, a fan with label and
/// limits), and a two-core /proc.
class Fixture {
public:
    Fixture() {
        char pattern[] = "/tmp/tsv-bench-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        root_ = pattern;
        for (int chip = 0; chip < 10; ++chip) {
            // As the kernel lays it out: the chip's folder under devices/, a link to it in class/.
            const std::string entry = "hwmon" + std::to_string(chip);
            const std::string device = "devices/platform/chip" + std::to_string(chip) + "/hwmon/" + entry;
            std::filesystem::path folder = root_ / "sys" / device;
            write(folder / "name", "chip" + std::to_string(chip));
            std::filesystem::create_directories(root_ / "sys/class/hwmon");
            std::filesystem::create_directory_symlink("../../" + device, root_ / "sys/class/hwmon" / entry);
            const auto attribute = [&](const std::string& name, int value) { write(folder / name, std::to_string(value)); };
            for (int i = 1; i <= 10; ++i) {
                const std::string temp = "temp" + std::to_string(i);
                attribute(temp + "_input", 30000 + chip * 100 + i * 1000);
                write(folder / (temp + "_label"), "Core " + std::to_string(i));
                attribute(temp + "_max", 90000);
                attribute(temp + "_crit", 100000);
            }
            for (int i = 0; i < 5; ++i) {
                const std::string in = "in" + std::to_string(i);
                attribute(in + "_input", 900 + i * 400 + chip);
                write(folder / (in + "_label"), "Rail " + std::to_string(i));
                attribute(in + "_min", 500);
                attribute(in + "_max", 13000);
            }
            for (int i = 1; i <= 2; ++i) {
                attribute("curr" + std::to_string(i) + "_input", 1500 + i * 250);
                write(folder / ("curr" + std::to_string(i) + "_label"), "Current " + std::to_string(i));
                attribute("power" + std::to_string(i) + "_input", 12000000 + i * 500000);
                write(folder / ("power" + std::to_string(i) + "_label"), "Package " + std::to_string(i));
            }
            attribute("fan1_input", 1200 + chip * 10);
            write(folder / "fan1_label", "Fan");
            attribute("fan1_min", 300);
            attribute("fan1_max", 5000);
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

/// Snapshots until key discovery has finished, as in a companion that has served for a while.
bool discover(SensorHardware& sensors) {
    for (int i = 0; i < 20 && (sensors.keyCount() == 0 || sensors.nextIndex() < sensors.keyCount()); ++i)
        sensors.snapshot();
    return sensors.keyCount() != 0 && sensors.nextIndex() == sensors.keyCount();
}

void SteadyStateSnapshot(benchmark::State& state) {
    Fixture fixture;
    SensorHardware sensors(fixture.sys(), fixture.proc());
    if (!discover(sensors)) state.SkipWithError("discovery did not finish");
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

/// What the companion does for one "sensors2" request once its peer is trusted: the snapshot and
/// the reply's text.
void SensorRequestReply(benchmark::State& state) {
    Fixture fixture;
    SensorHardware sensors(fixture.sys(), fixture.proc());
    if (!discover(sensors)) state.SkipWithError("discovery did not finish");
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::optional<SensorSnapshot> snapshot = sensors.snapshot();
        if (!snapshot) {
            state.SkipWithError("snapshot failed");
            break;
        }
        std::string reply = snapshot->encode();
        bytes = reply.size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(SensorRequestReply)->Unit(benchmark::kMicrosecond);

void KeyListScan(benchmark::State& state) {
    Fixture fixture;
    for (auto _ : state) {
        SmcKeyTable table = SmcKeyTable::scan(fixture.sys());
        benchmark::DoNotOptimize(table);
    }
}
BENCHMARK(KeyListScan)->Unit(benchmark::kMicrosecond);

}  // namespace
