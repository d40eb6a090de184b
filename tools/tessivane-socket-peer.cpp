// A program that makes its own end of a Unix socket and then keeps it, for tests and benchmarks
// that seal it in a bundle: a peer check judges the process that made the connection, so a
// sealed program must connect or listen by itself (a connection lent to it by the process it
// replaced is exactly what the check must refuse).
//
//   tessivane-socket-peer connect PATH [SECONDS]   connects to the socket at PATH
//   tessivane-socket-peer listen [SECONDS]          listens on the bound socket it got as descriptor 3
//   tessivane-socket-peer hold [SECONDS]            makes nothing, just stays
//
// It writes "ready" and a line feed to standard output once its end exists, then stays for
// SECONDS (default 60) or until it is killed.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tools/support/ToolCommandLine.h"

using namespace TessivaneSensors::ToolCommandLine;

namespace {

constexpr std::string_view usage =
    "usage: tessivane-socket-peer connect PATH [SECONDS]\n"
    "       tessivane-socket-peer listen [SECONDS]\n"
    "       tessivane-socket-peer hold [SECONDS]\n"
    "\n"
    "Makes its own end of a Unix socket (connects to PATH, or listens on the bound socket it got\n"
    "as descriptor 3, or makes nothing), writes \"ready\", then stays for SECONDS (default 60).\n";

int peer(std::vector<std::string>& arguments) {
    const std::string mode = arguments.empty() ? "" : arguments[0];
    std::size_t nextArgument = 1;
    if (mode == "connect") {
        if (arguments.size() < 2) throw UsageError("connect needs a socket path");
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (arguments[1].size() >= sizeof address.sun_path) throw UsageError("the socket path is too long");
        std::memcpy(address.sun_path, arguments[1].data(), arguments[1].size());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw Failure("cannot connect to " + arguments[1] + ": " + std::strerror(errno));
        nextArgument = 2;
    } else if (mode == "listen") {
        if (::listen(3, 16) != 0) throw Failure(std::string("cannot listen on descriptor 3: ") + std::strerror(errno));
    } else if (mode != "hold") {
        throw UsageError(mode.empty() ? "no mode" : "unknown mode '" + mode + "'");
    }
    if (arguments.size() > nextArgument + 1) throw UsageError("unexpected argument '" + arguments[nextArgument + 1] + "'");
    const unsigned seconds =
        arguments.size() > nextArgument ? number<unsigned>("SECONDS", arguments[nextArgument], 1, 86400) : 60;
    if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 1;
    ::sleep(seconds);
    return 0;
}

}  // namespace

int main(int argc, char** argv) { return run({"tessivane-socket-peer", usage}, argc, argv, peer); }
