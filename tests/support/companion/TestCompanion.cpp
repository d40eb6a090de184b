// tessivane-test-companion: the program the server tests seal as the companion and as raw clients
// of the main application. It is the library and the fixture readers without any test case, so
// that what a peer check hashes is the size of a real companion, not of a test program: every
// client hashes every sealed byte of the companion it checks within its exchange's time.
//
// The environment variable TESSIVANE_TEST_ROLE chooses what it does:
//   server       `SensorCompanion::main` with the command line, with fixture readers: the sysfs
//                and procfs trees TESSIVANE_TEST_SYS and TESSIVANE_TEST_PROC for the sensors and
//                accessory batteries, the home TESSIVANE_TEST_HOME (and the `du` TESSIVANE_TEST_DU,
//                when set) for the directory jobs, the idle time TESSIVANE_TEST_IDLE (seconds,
//                when set); process details, the inventory and app quits read the real machine
//                (the inventory fails for want of memory when TESSIVANE_TEST_INVENTORY is
//                "no-memory")
//   raw-client   HEX SECONDS: connects to the companion's socket (TESSIVANE_TEST_SOCKET, else the
//                group container's), waits SECONDS, sends the bytes HEX, and prints in hex what
//                comes back until the server closes
//   exec-racer   HEX PROGRAM: connects as itself, sends the bytes HEX, forks a reader that keeps
//                the connection and prints in hex what comes back, says "connected", and once a
//                byte arrives on standard input execs PROGRAM ("hold 60")
// Like every sealed program it first takes the step of `SealedProgramStart`. The supervisor of
// a server child, which no peer checks, is a program of its own (TestSupervisor.cpp).

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "TessivaneSensors/companion/SensorCompanion.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/process/SealedProgramStart.h"
#include "TessivaneSensors/readers/AccessoryBatteryHardware.h"
#include "TessivaneSensors/readers/SensorHardware.h"
#include "TessivaneSensors/readers/StorageDirectoryJobs.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "TessivaneSensors/wire/SensorTransportSocket.h"
#include "tests/support/companion/HexText.h"

using namespace TessivaneSensors;

namespace {

namespace fs = std::filesystem;

std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

using Testing::fromHex;
using Testing::toHex;

int runServer(int argc, char** argv) {
    SensorCompanion::Environment environment;
    const fs::path sys = environmentValue("TESSIVANE_TEST_SYS");
    const fs::path proc = environmentValue("TESSIVANE_TEST_PROC");
    const std::string home = environmentValue("TESSIVANE_TEST_HOME");
    environment.sensors = [sys, proc] { return SensorCompanion::makeSensorReader(SensorHardware(sys, proc)); };
    environment.accessoryBatteries = [sys] { return AccessoryBatteryHardware::snapshot(sys); };
    environment.storage = [home] {
        StorageDirectoryJobs::Settings settings;
        settings.homePath = home;
        if (const std::string du = environmentValue("TESSIVANE_TEST_DU"); !du.empty()) settings.duProgram = du;
        return SensorCompanion::makeStorageReader(std::make_unique<StorageDirectoryJobs>(settings));
    };
    // An inventory that cannot be made for want of memory, as a process at its address-space
    // limit meets it.
    if (environmentValue("TESSIVANE_TEST_INVENTORY") == "no-memory")
        environment.inventory = [](std::int32_t) -> std::optional<ProcessInventorySnapshot> { throw std::bad_alloc(); };
    if (const std::string idle = environmentValue("TESSIVANE_TEST_IDLE"); !idle.empty())
        environment.idleSeconds = std::stod(idle);
    return SensorCompanion::main(std::vector<std::string>(argv + 1, argv + argc), environment);
}

/// A connection to the companion's socket ("TESSIVANE_TEST_SOCKET", else the group container's).
UniqueFd connectToCompanion() {
    std::string socketPath = environmentValue("TESSIVANE_TEST_SOCKET");
    if (socketPath.empty()) {
        const std::optional<fs::path> container = SensorTransport::groupContainer();
        if (!container) return UniqueFd();
        socketPath = (*container / "sensors-v1.sock").string();
    }
    const auto address = SensorTransport::address(socketPath);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd || !address || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_un)) != 0)
        return UniqueFd();
    return fd;
}

/// Prints in hex what comes back on `fd` until the server closes (or stays silent for 10 s).
bool printReply(int fd) {
    std::string reply;
    char buffer[65536];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 10000) <= 0) break;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            const std::string why = std::string("cannot read the reply: ") + std::strerror(errno) + "\n";
            (void)!::write(STDERR_FILENO, why.data(), why.size());
        }
        if (n <= 0) break;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string line = toHex(reply) + "\n";
    return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

int runRawClient(int argc, char** argv) {
    if (argc < 3) return 3;
    const UniqueFd fd = connectToCompanion();
    if (!fd) {
        const std::string why = std::string("cannot connect: ") + std::strerror(errno) + "\n";
        (void)!::write(STDERR_FILENO, why.data(), why.size());
        return 3;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(argv[2])));
    const std::string bytes = fromHex(argv[1]);
    // The server may refuse and close before everything is sent; what it sent back still counts.
    if (!bytes.empty()) (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    return printReply(fd.get()) ? 0 : 3;
}

int runExecRacer(int argc, char** argv) {
    if (argc < 3) return 3;
    const UniqueFd fd = connectToCompanion();
    if (!fd) return 3;
    const std::string bytes = fromHex(argv[1]);
    if (::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return 3;
    const pid_t reader = ::fork();
    if (reader < 0) return 3;
    if (reader == 0) ::_exit(printReply(fd.get()) ? 0 : 3);
    if (::write(STDOUT_FILENO, "connected\n", 10) != 10) return 3;
    char go;
    if (::read(STDIN_FILENO, &go, 1) != 1) return 3;
    std::string program = argv[2], mode = "hold", seconds = "60";
    char* arguments[] = {program.data(), mode.data(), seconds.data(), nullptr};
    ::execv(arguments[0], arguments);
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else, as the companion and the main application do: a descriptor table no
    // other process shares.
    SealedProgramStart::begin(argv);
    const std::string role = environmentValue("TESSIVANE_TEST_ROLE");
    if (role == "server") return runServer(argc, argv);
    if (role == "raw-client") return runRawClient(argc, argv);
    if (role == "exec-racer") return runExecRacer(argc, argv);
    return 3;
}
