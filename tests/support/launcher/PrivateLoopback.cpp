// tessivane-private-loopback PORT[,PORT...] -- PROGRAM [ARGUMENT...]
//
// Runs a test program that serves HTTP on fixed loopback ports (the client allows plain http
// only to 127.0.0.1 on 20081, 3001 and 3002) in a network namespace of its own, whose loopback
// interface it brings up first: the ports are always free there, tests of other programs and
// other users cannot collide with it, and nothing outside the namespace can answer its requests.
// Only the network is private: the program keeps the caller's user, files and processes, so peer
// and seal checks see what they see outside (a user namespace would show root's files as
// another owner's, and the running-code check would refuse every peer).
//
// A namespace needs CAP_SYS_ADMIN (root). Without it the program runs as it is, in the shared
// network, after a check that each port is free: a port held by another program fails the run
// at once with one line naming it, instead of every test waiting for its own time-outs.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: tessivane-private-loopback PORT[,PORT...] -- PROGRAM [ARGUMENT...]\n");
    std::exit(2);
}

std::vector<int> parsePorts(std::string_view text) {
    std::vector<int> ports;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string item(text.substr(0, comma));
        char* end = nullptr;
        errno = 0;
        const long port = std::strtol(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || errno != 0 || port < 1 || port > 65535) usage();
        ports.push_back(static_cast<int>(port));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return ports;
}

class Socket {
public:
    Socket(int domain, int type) : fd_(::socket(domain, type | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Brings the namespace's own loopback interface up (it starts down); false with errno set.
bool bringLoopbackUp() {
    Socket control(AF_INET, SOCK_DGRAM);
    if (control.get() < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (::ioctl(control.get(), SIOCGIFFLAGS, &request) != 0) return false;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    return ::ioctl(control.get(), SIOCSIFFLAGS, &request) == 0;
}

// Whether a listener could take 127.0.0.1:port now (as the test servers bind it).
bool portIsFree(int port) {
    Socket probe(AF_INET, SOCK_STREAM);
    if (probe.get() < 0) return true;  // nothing to learn; the tests will say what fails
    const int yes = 1;
    ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::bind(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
           errno != EADDRINUSE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || std::string_view(argv[2]) != "--") usage();
    const std::vector<int> ports = parsePorts(argv[1]);
    char** program = argv + 3;

    if (::unshare(CLONE_NEWNET) == 0) {
        if (!bringLoopbackUp()) {
            std::fprintf(stderr, "tessivane-private-loopback: cannot bring up the loopback interface of the "
                                 "private network namespace: %s\n", std::strerror(errno));
            return 1;
        }
    } else if (errno == EPERM || errno == EINVAL || errno == ENOSYS || errno == EUSERS || errno == ENOSPC) {
        // No namespace to be had: share the machine's ports. Listing the tests needs none.
        const bool listing = argc > 4 && std::string_view(argv[4]) == "--gtest_list_tests";
        for (const int port : ports) {
            if (listing || portIsFree(port)) continue;
            std::fprintf(stderr, "127.0.0.1:%d is in use by another program, and these tests serve HTTP on it: "
                                 "stop that program, or run the tests as root to give them a private network "
                                 "namespace\n", port);
            return 1;
        }
    } else {
        std::fprintf(stderr, "tessivane-private-loopback: unshare: %s\n", std::strerror(errno));
        return 1;
    }
    ::execv(program[0], program);
    std::fprintf(stderr, "tessivane-private-loopback: cannot run %s: %s\n", program[0], std::strerror(errno));
    return 127;
}
