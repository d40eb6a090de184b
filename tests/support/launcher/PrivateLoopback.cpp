// tessivane-private-loopback PORT[,PORT...] -- PROGRAM [ARGUMENT...]
//
// Runs a test program that serves HTTP on fixed loopback ports (the client allows plain http
// only to 127.0.0.1 on 20081, 3001 and 3002) in a network namespace of its own, whose loopback
// interface it brings up first: the ports are always free there, tests of other programs and
// other users cannot collide with it, and nothing outside the namespace can answer its requests.
// Only the network is private: the program keeps the caller's user, files and processes, so peer
// and seal checks see what they see outside. A user namespace would give an ordinary user a
// network of its own too, but it shows root's files as owned by nobody: the late libraries
// (libcurl among them) are then not root's files and are refused, and so is every peer.
//
// A namespace needs CAP_SYS_ADMIN (root). Without it the program runs as it is, in the shared
// network, after a check that each port is free; a port that is not fails at once with one line
// instead of every test waiting for its own time-outs, and the line says who holds it:
//  - a program of the same user: the run fails, naming the program's pid, which this user can stop;
//  - a program of another user, which an ordinary user cannot stop: the run is skipped (status 77,
//    which the test programs' CTest tests take as skipped), saying so;
//  - a holder that cannot be seen (a socket bound without listening): the run fails.

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

/// The exit status of a run skipped because another user's program holds one of its ports.
constexpr int skippedStatus = 77;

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

struct Listener {
    uid_t owner;
    unsigned long inode;
};

// The listening socket that keeps 127.0.0.1:port from a test server, as /proc/net/tcp and tcp6
// list it: one on 127.0.0.1 or on every address of either family (an IPv6 socket on "::" takes
// IPv4 connections too). Addresses there are the kernel's network-order words in hexadecimal.
std::optional<Listener> listenerOn(int port) {
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    const std::uint32_t mapped = htonl(0xffffU);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);  // the heading
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits;
            unsigned long owner = 0, timeout = 0, inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner >> timeout >> inode))
                continue;
            const std::size_t colon = local.find(':');
            if (state != "0A" || colon == std::string::npos || std::strtol(local.c_str() + colon + 1, nullptr, 16) != port)
                continue;
            std::vector<std::uint32_t> words;
            for (std::size_t at = 0; at + 8 <= colon; at += 8)
                words.push_back(static_cast<std::uint32_t>(std::strtoul(local.substr(at, 8).c_str(), nullptr, 16)));
            const bool takesLoopback =
                (words.size() == 1 && (words[0] == loopback || words[0] == 0)) ||
                (words.size() == 4 && words[0] == 0 && words[1] == 0 &&
                 ((words[2] == 0 && words[3] == 0) || (words[2] == mapped && (words[3] == loopback || words[3] == 0))));
            if (takesLoopback) return Listener{static_cast<uid_t>(owner), inode};
        }
    }
    return std::nullopt;
}

// The process of this user that holds the socket `inode` open: "pid N, NAME", or empty when
// none can be seen.
std::string holderOf(unsigned long inode) {
    namespace fs = std::filesystem;
    const fs::path target = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (fs::directory_iterator process("/proc", error), end; !error && process != end; process.increment(error)) {
        const std::string pid = process->path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code hidden;  // another user's descriptors, or a process that has ended
        for (fs::directory_iterator descriptor(process->path() / "fd", hidden); !hidden && descriptor != end;
             descriptor.increment(hidden)) {
            std::error_code unreadable;
            if (fs::read_symlink(descriptor->path(), unreadable) != target) continue;
            std::string name;
            std::getline(std::ifstream(process->path() / "comm"), name);
            return "pid " + pid + (name.empty() ? "" : ", " + name);
        }
    }
    return {};
}

std::string userName(uid_t uid) {
    const passwd* entry = ::getpwuid(uid);
    const std::string number = "uid " + std::to_string(uid);
    return entry && entry->pw_name ? std::string(entry->pw_name) + ", " + number : number;
}

// Says why `port` cannot be served on and returns the status the run ends with.
int refuseBusyPort(int port) {
    const std::optional<Listener> listener = listenerOn(port);
    if (listener && listener->owner != ::getuid()) {
        std::fprintf(stderr, "127.0.0.1:%d is held by a program of another user (%s), and these tests serve HTTP "
                             "on it: skipped. They run once the port is free again, or as root, which gives them a "
                             "private network namespace\n",
                     port, userName(listener->owner).c_str());
        return skippedStatus;
    }
    if (listener) {
        const std::string holder = holderOf(listener->inode);
        std::fprintf(stderr, "127.0.0.1:%d is in use by a program of yours (%s), and these tests serve HTTP on it: "
                             "stop that program and run them again\n",
                     port, holder.empty() ? userName(listener->owner).c_str() : holder.c_str());
        return 1;
    }
    std::fprintf(stderr, "127.0.0.1:%d is in use by another program, and these tests serve HTTP on it: run them "
                         "again once it is free, or as root, which gives them a private network namespace\n", port);
    return 1;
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
            return refuseBusyPort(port);
        }
    } else {
        std::fprintf(stderr, "tessivane-private-loopback: unshare: %s\n", std::strerror(errno));
        return 1;
    }
    ::execv(program[0], program);
    std::fprintf(stderr, "tessivane-private-loopback: cannot run %s: %s\n", program[0], std::strerror(errno));
    return 127;
}
