#include "support/LentSocket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace TessivaneSensors::Testing {

namespace {

constexpr const char* kModeVariable = "TESSIVANE_TEST_LEND_SOCKET";
constexpr const char* kPathVariable = "TESSIVANE_TEST_LEND_PATH";
constexpr const char* kUserVariable = "TESSIVANE_TEST_LEND_USER";
constexpr int kPassingFd = 3;

[[noreturn]] void fail(const char* what) {
    const int error = errno;
    std::string line = std::string("lender: ") + what + ": " + std::strerror(error) + "\n";
    (void)!::write(2, line.data(), line.size());
    ::_exit(3);
}

void dropTo(uid_t user) {
    const gid_t group = static_cast<gid_t>(user);
    if (::setgroups(0, nullptr) != 0) fail("setgroups");
    if (::setresgid(group, group, group) != 0) fail("setresgid");
    if (::setresuid(user, user, user) != 0) fail("setresuid");
}

bool sendDescriptor(int channel, int fd) {
    char byte = 'L';
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    return ::sendmsg(channel, &message, MSG_NOSIGNAL) == 1;
}

UniqueFd receiveDescriptor(int channel) {
    pollfd entry{channel, POLLIN, 0};
    if (::poll(&entry, 1, 20000) != 1) throw std::runtime_error("lender did not answer");
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1)
        throw std::runtime_error("lender exited without a socket");
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_type != SCM_RIGHTS)
        throw std::runtime_error("lender sent no descriptor");
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    return UniqueFd(fd);
}

}  // namespace

bool runSocketLenderIfRequested() {
    const char* mode = std::getenv(kModeVariable);
    if (!mode || !*mode) return false;
    const char* path = std::getenv(kPathVariable);
    const char* user = std::getenv(kUserVariable);
    if (!path) fail("no path");

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) fail("path too long");
    std::strcpy(address.sun_path, path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) fail("socket");
    const bool listening = std::strcmp(mode, "listen") == 0;
    if (listening) {
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            fail("bind");
        // The kernel records the credentials of whoever calls listen().
        if (user && *user) dropTo(static_cast<uid_t>(std::strtoul(user, nullptr, 10)));
        if (::listen(fd, 4) != 0) fail("listen");
    } else {
        if (user && *user) dropTo(static_cast<uid_t>(std::strtoul(user, nullptr, 10)));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            fail("connect");
    }
    if (!sendDescriptor(kPassingFd, fd)) fail("sendmsg");
    ::close(fd);
    ::close(kPassingFd);
    // Live until the test closes the control pipe (our standard input).
    char buffer[64];
    for (;;) {
        const ssize_t got = ::read(0, buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
    }
    ::_exit(0);
}

LentSocket::LentSocket(const Options& options) {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    UniqueFd ours(channel[0]), theirs(channel[1]);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    UniqueFd controlRead(pipeFds[0]);
    control_ = UniqueFd(pipeFds[1]);

    // Everything the child needs is prepared before fork: it only rearranges descriptors and
    // executes.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) {
        std::string_view text(*entry);
        if (text.rfind("TESSIVANE_TEST_LEND_", 0) != 0) environment.emplace_back(text);
    }
    environment.push_back(std::string(kModeVariable) + "=" +
                          (options.mode == Mode::listen ? "listen" : "connect"));
    environment.push_back(std::string(kPathVariable) + "=" + options.socketPath.string());
    if (options.user)
        environment.push_back(std::string(kUserVariable) + "=" + std::to_string(*options.user));
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = options.executable.string();
    char* argv[] = {program.data(), nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        if (::dup2(controlRead.get(), 0) < 0 || ::dup2(theirs.get(), kPassingFd) < 0) ::_exit(4);
        ::execve(argv[0], argv, envp.data());
        ::_exit(5);
    }
    pid_ = pid;
    theirs.reset();
    controlRead.reset();
    try {
        socket_ = receiveDescriptor(ours.get());
    } catch (...) {
        control_.reset();
        ::waitpid(pid_, nullptr, 0);
        throw;
    }
}

LentSocket::~LentSocket() {
    socket_.reset();
    control_.reset();
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace TessivaneSensors::Testing
