// tessivane-test-supervisor PROGRAM: supervises PROGRAM as a persistent server child
// ("--managed-server"), as the companion application does, prints "started" (or
// "failed: <error>") once the child is ready, and waits to be killed. The server tests kill it to
// see the child end with its supervisor.

#include <unistd.h>

#include <exception>
#include <future>
#include <memory>
#include <string>

#include "TessivaneSensors/companion/SystemSensorCompanionProcess.h"

int main(int argc, char** argv) {
    if (argc < 2) return 3;
    auto process = std::make_shared<TessivaneSensors::SystemSensorCompanionProcess>(argv[1]);
    std::promise<std::exception_ptr> started;
    process->start(true, [] {}, [&](std::exception_ptr failure) { started.set_value(failure); });
    std::string line = "started\n";
    if (std::exception_ptr failure = started.get_future().get()) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            line = std::string("failed: ") + error.what() + "\n";
        }
    }
    if (::write(STDOUT_FILENO, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 3;
    for (;;) ::pause();
}
