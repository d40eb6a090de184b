#pragma once

// A fixture /proc tree: a "stat" file with the boot time and one folder per process holding
// "stat", "status", "io" and an "exe" link to a real file, written exactly as the kernel would.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "support/TestSupport.h"

namespace TessivaneSensors::Testing {

struct FakeProcess {
    pid_t pid = 0;
    std::string name = "worker";
    char state = 'S';
    pid_t parent = 1;
    std::uint64_t flags = 0x400000;
    std::uint64_t userTicks = 10;
    std::uint64_t systemTicks = 5;
    std::int64_t threads = 3;
    std::uint64_t startTicks = 12345;
    std::int64_t residentPages = 100;
    /// The exact resident pages of "statm"; no statm file when absent.
    std::optional<std::uint64_t> statmPages = 100;
    uid_t uid = ::geteuid();
    std::optional<std::uint64_t> anonymousKilobytes = 2048;
    std::optional<std::uint64_t> swapKilobytes = 16;
    /// The "VmRSS" line of status; none when absent.
    std::optional<std::uint64_t> residentKilobytes{};
    std::optional<std::pair<std::uint64_t, std::uint64_t>> io = std::pair<std::uint64_t, std::uint64_t>{4096, 8192};
    /// Target of the "exe" link; created as a regular file unless empty.
    std::string executable = "/usr/bin/worker";
};

class FakeProc {
public:
    static constexpr std::uint64_t bootTime = 1700000000;

    FakeProc() { writeFile(dir_ / "proc" / "stat", "cpu  1 2 3 4\nbtime " + std::to_string(bootTime) + "\n"); }

    std::string root() const { return (dir_ / "proc").string(); }
    std::filesystem::path files() const { return dir_ / "files"; }

    void add(const FakeProcess& p) {
        auto folder = dir_ / "proc" / std::to_string(p.pid);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        writeFile(folder / "stat", std::to_string(p.pid) + " (" + p.name + ") " + p.state + " " +
                                       std::to_string(p.parent) + " 1 1 0 -1 " + std::to_string(p.flags) +
                                       " 0 0 0 0 " + std::to_string(p.userTicks) + " " +
                                       std::to_string(p.systemTicks) + " 0 0 20 0 " + std::to_string(p.threads) +
                                       " 0 " + std::to_string(p.startTicks) + " 1000000 " +
                                       std::to_string(p.residentPages) + " 18446744073709551615 0 0\n");
        std::string status = "Name:\t" + p.name + "\nState:\t" + p.state + " (sleeping)\nUid:\t" +
                             std::to_string(p.uid) + "\t" + std::to_string(p.uid) + "\t" + std::to_string(p.uid) +
                             "\t" + std::to_string(p.uid) + "\n";
        if (p.anonymousKilobytes) status += "RssAnon:\t" + std::to_string(*p.anonymousKilobytes) + " kB\n";
        if (p.swapKilobytes) status += "VmSwap:\t" + std::to_string(*p.swapKilobytes) + " kB\n";
        if (p.residentKilobytes) status += "VmRSS:\t" + std::to_string(*p.residentKilobytes) + " kB\n";
        writeFile(folder / "status", status);
        if (p.statmPages) writeFile(folder / "statm", "4000 " + std::to_string(*p.statmPages) + " 300 20 0 900 0\n");
        if (p.io) {
            writeFile(folder / "io", "rchar: 1\nwchar: 2\nsyscr: 3\nsyscw: 4\nread_bytes: " +
                                         std::to_string(p.io->first) + "\nwrite_bytes: " +
                                         std::to_string(p.io->second) + "\ncancelled_write_bytes: 0\n");
        }
        if (!p.executable.empty()) {
            auto target = files() / p.executable.substr(1);
            if (!std::filesystem::exists(target)) writeFile(target, "binary of " + p.executable);
            std::filesystem::create_symlink(target, folder / "exe");
        }
    }

    /// Start time of a fixture process as the conversion gives it (100 ticks per second).
    static std::pair<std::uint64_t, std::uint64_t> start(std::uint64_t ticks) {
        const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
        return {bootTime + ticks / hz, (ticks % hz) * 1000000 / hz};
    }

private:
    TempDir dir_;
};

}  // namespace TessivaneSensors::Testing
