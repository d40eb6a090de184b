#include "TessivaneSensors/platform/codesign/ConnectionEnd.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors::ConnectionEnd {

namespace {

/// Descriptors examined in one process at most: beyond this a peer is refused, not walked.
constexpr std::size_t maximumDescriptors = 1 << 16;

std::optional<std::uint64_t> number(std::string_view text, int base = 10) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

/// The value of the line "<key>:\t<value>" in a /proc fdinfo text.
std::optional<std::string_view> field(std::string_view text, std::string_view key) {
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(position, end - position);
        position = end + 1;
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == ':') {
            line.remove_prefix(key.size() + 1);
            while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
            return line;
        }
    }
    return std::nullopt;
}

/// Whether descriptor `name` of the process whose /proc folder is open at `procPidDirectory`,
/// which its link names as `inode`, has close-on-exec set; absent when its fdinfo cannot be
/// read or names another file (the descriptor was replaced in between).
std::optional<bool> closeOnExec(int procPidDirectory, const char* name, std::uint64_t inode) {
    const std::string path = std::string("fdinfo/") + name;
    UniqueFd fd(::openat(procPidDirectory, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    char buffer[512];
    std::size_t used = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer + used, sizeof buffer - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0 || (used += static_cast<std::size_t>(n)) == sizeof buffer) break;
    }
    const std::string_view text(buffer, used);
    const auto flags = field(text, "flags");
    const auto octal = flags ? number(*flags, 8) : std::nullopt;
    if (!octal) return std::nullopt;
    // Kernels that print the inode let a replaced descriptor show; older ones do not print it.
    if (const auto ino = field(text, "ino")) {
        const auto value = number(*ino);
        if (!value || *value != inode) return std::nullopt;
    }
    return (*octal & O_CLOEXEC) != 0;
}

}  // namespace

std::optional<std::uint64_t> peerSocketInode(int socket) {
    struct stat own {};
    if (::fstat(socket, &own) != 0 || !S_ISSOCK(own.st_mode)) return std::nullopt;
    const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return std::nullopt;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message {};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_ino = static_cast<std::uint32_t>(own.st_ino);
    message.request.udiag_show = UDIAG_SHOW_PEER;
    message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0u;  // no cookie
    if (message.request.udiag_ino != own.st_ino) return std::nullopt;  // socket inodes are 32-bit
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) return std::nullopt;

    alignas(nlmsghdr) char reply[8192];
    ssize_t n;
    do {
        n = ::recv(diag.get(), reply, sizeof reply, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return std::nullopt;
    // One answer is expected: the socket's own record, its attributes after it.
    const std::size_t received = static_cast<std::size_t>(n);
    if (received < sizeof(nlmsghdr)) return std::nullopt;
    nlmsghdr header;
    std::memcpy(&header, reply, sizeof header);
    const std::size_t headerLength = NLMSG_ALIGN(sizeof(nlmsghdr));
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || header.nlmsg_len > received ||
        header.nlmsg_len < headerLength + sizeof(unix_diag_msg))
        return std::nullopt;  // an error (no such socket) or something not asked for
    unix_diag_msg answer;
    std::memcpy(&answer, reply + headerLength, sizeof answer);
    if (answer.udiag_family != AF_UNIX || answer.udiag_ino != own.st_ino) return std::nullopt;
    std::size_t position = headerLength + NLMSG_ALIGN(sizeof(unix_diag_msg));
    while (position + sizeof(rtattr) <= header.nlmsg_len) {
        rtattr attribute;
        std::memcpy(&attribute, reply + position, sizeof attribute);
        if (attribute.rta_len < sizeof(rtattr) || position + attribute.rta_len > header.nlmsg_len) return std::nullopt;
        if (attribute.rta_type == UNIX_DIAG_PEER && attribute.rta_len >= RTA_LENGTH(sizeof(std::uint32_t))) {
            std::uint32_t peer = 0;
            std::memcpy(&peer, reply + position + RTA_LENGTH(0), sizeof peer);
            return peer;
        }
        position += RTA_ALIGN(attribute.rta_len);
    }
    return std::nullopt;
}

Holding holding(int procPidDirectory, std::uint64_t inode) {
    // The folder's entries are read straight from the kernel a few dozen at a time (no directory
    // stream to set up), and the links read relative to the same open folder; the matching
    // descriptor's fdinfo is opened by its name below the process's folder. The kernel lists
    // descriptors in ascending order, and the walk ends at the first one that is this socket:
    // a process that keeps its connections below its other descriptors (as the companion keeps
    // its attribute files above a floor) is judged after a handful of links, however many
    // files it holds.
    const UniqueFd fds(::openat(procPidDirectory, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds) return Holding::unavailable;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    alignas(dirent64) char entries[2048];
    char target[64];
    std::size_t seen = 0;
    std::optional<std::uint64_t> previous;
    for (;;) {
        const ssize_t got = ::getdents64(fds.get(), entries, sizeof entries);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Holding::unavailable;
        if (got == 0) break;
        for (std::size_t offset = 0; offset < static_cast<std::size_t>(got);) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            if (entry->d_reclen == 0 || offset + entry->d_reclen > static_cast<std::size_t>(got))
                return Holding::unavailable;
            offset += entry->d_reclen;
            if (entry->d_name[0] == '.') continue;
            if (++seen > maximumDescriptors) return Holding::unavailable;
            // The first match is the lowest-numbered copy only while the order holds.
            const auto descriptor = number(entry->d_name);
            if (!descriptor || (previous && *descriptor <= *previous)) return Holding::unavailable;
            previous = descriptor;
            const ssize_t n = ::readlinkat(fds.get(), entry->d_name, target, sizeof target);
            if (n != static_cast<ssize_t>(wanted.size()) ||
                std::string_view(target, static_cast<std::size_t>(n)) != wanted)
                continue;
            const auto cloexec = closeOnExec(procPidDirectory, entry->d_name, inode);
            if (!cloexec) return Holding::unavailable;
            return *cloexec ? Holding::heldCloseOnExec : Holding::heldAcrossExec;
        }
    }
    return Holding::notHeld;
}

Await awaitHolder(int socket, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds > 0 && seconds < 3600 ? seconds : 0));
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials || credentials.pid <= 0)
        return Await::look;
    const UniqueFd proc(::open(("/proc/" + std::to_string(credentials.pid)).c_str(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return Await::look;
    auto pause = std::chrono::microseconds(100);
    for (;;) {
        const auto inode = peerSocketInode(socket);
        if (!inode) return Await::look;
        if (*inode != 0 && holding(proc.get(), *inode) != Holding::notHeld) return Await::look;
        const auto now = std::chrono::steady_clock::now();
        // Accepted by now, but not (yet) in the named process: the check will say so.
        if (now >= deadline) return *inode != 0 ? Await::look : Await::notAccepted;
        // The pause ends early when the connection breaks: a server that is gone resets the
        // connections still waiting in its queue, and a closed end hangs up.
        const auto wait = std::min<std::chrono::steady_clock::duration>(pause, deadline - now);
        const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        const timespec timeout {static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
        pollfd entry {socket, 0, 0};
        const int ready = ::ppoll(&entry, 1, &timeout, nullptr);
        if (ready < 0 && errno != EINTR) return Await::look;
        if (ready > 0 && (entry.revents & (POLLHUP | POLLERR)) != 0) return Await::broken;
        pause = std::min(pause * 2, std::chrono::microseconds(4000));
    }
}

}  // namespace TessivaneSensors::ConnectionEnd
