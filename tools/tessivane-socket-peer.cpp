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

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    int nextArgument = 2;
    if (mode == "connect") {
        if (argc < 3) return 2;
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        if (std::strlen(argv[2]) >= sizeof address.sun_path) return 2;
        std::strcpy(address.sun_path, argv[2]);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 1;
        nextArgument = 3;
    } else if (mode == "listen") {
        if (::listen(3, 16) != 0) return 1;
    } else if (mode != "hold") {
        return 2;
    }
    const int seconds = argc > nextArgument ? std::atoi(argv[nextArgument]) : 60;
    if (::write(STDOUT_FILENO, "ready\n", 6) != 6) return 1;
    ::sleep(static_cast<unsigned>(seconds > 0 ? seconds : 60));
    return 0;
}
