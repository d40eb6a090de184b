/*
 * Thin wrappers over POSIX socket calls for tests: the setup and writing helpers throw
 * `std::system_error` (or `std::length_error` for an overlong path) on failure, while the reading
 * helpers report trouble only through what they return.
 */
#include "support/SocketTestSupport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace TessivaneSensors::Testing {

std::pair<UniqueFd, UniqueFd> socketPair() {
    int fds[2];
    // Both ends are close-on-exec, so programs the test spawns do not inherit them.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd listenAt(const std::filesystem::path& path, int backlog) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // The zeroed address supplies the terminating zero, so the path must leave room for it: a path
    // as long as `sun_path` throws.
    if (text.size() >= sizeof address.sun_path) throw std::length_error("socket path too long");
    std::memcpy(address.sun_path, text.data(), text.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::system_error(errno, std::generic_category(), "bind " + text);
    // A negative backlog leaves the socket bound but not listening.
    if (backlog >= 0 && ::listen(fd.get(), backlog) != 0)
        throw std::system_error(errno, std::generic_category(), "listen");
    return fd;
}

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte send is treated as a failure, as is any error other than a signal.
        if (n <= 0) throw std::system_error(errno, std::generic_category(), "send");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string readToEnd(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // An error ends the read like end of file: whatever was collected is returned.
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::string peekAvailable(int fd) {
    // The 2 MiB buffer bounds what one peek can show; MSG_DONTWAIT returns at once, and nothing
    // waiting or an error gives an empty string.
    std::string out(1 << 21, '\0');
    const ssize_t n = ::recv(fd, out.data(), out.size(), MSG_PEEK | MSG_DONTWAIT);
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::string askPeer(int connection, const std::string& line) {
    const std::string request = line + "\n";
    // A partial write also counts as "unsent".
    if (::write(connection, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "unsent";
    std::string answer;
    // The answer is read one byte at a time, so nothing past its newline is consumed. Each byte
    // waits at most 20 s, and the newline is dropped.
    for (char c = 0; c != '\n';) {
        pollfd entry{connection, POLLIN, 0};
        if (::poll(&entry, 1, 20000) != 1 || ::read(connection, &c, 1) != 1) return "no answer";
        if (c != '\n') answer.push_back(c);
    }
    return answer;
}

}  // namespace TessivaneSensors::Testing
