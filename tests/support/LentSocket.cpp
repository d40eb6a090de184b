#include "support/LentSocket.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "support/SocketTestSupport.h"

namespace TessivaneSensors::Testing {

namespace {

sockaddr_un addressOf(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) throw std::length_error("socket path too long");
    std::memcpy(address.sun_path, text.data(), text.size());
    return address;
}

}  // namespace

LentSocket::LentSocket(const Options& options) {
    const sockaddr_un address = addressOf(options.socketPath);
    // Listen mode: bound here, listened on by the child. Connect mode: listened on here.
    listener_ = listenAt(options.socketPath, options.mode == Mode::listen ? -1 : 4);
    if (options.user) ::chmod(options.socketPath.c_str(), 0777);

    // Everything the child needs is prepared before fork: it only makes system calls.
    std::vector<std::string> arguments{options.executable.string()};
    arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    UniqueFd reportRead(report[0]), reportWrite(report[1]);
    const int listener = listener_.get();
    const bool listening = options.mode == Mode::listen;

    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        char step = 'u';
        if (options.user) {
            const uid_t user = *options.user;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0)
                goto failed;
        }
        if (listening) {
            step = 'l';
            if (::listen(listener, 4) != 0) goto failed;
        } else {
            step = 'c';
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // kept open into the program
            if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                goto failed;
        }
        step = 'x';
        ::execv(argv[0], argv.data());
    failed:
        (void)!::write(reportWrite.get(), &step, 1);
        ::_exit(127);
    }
    pid_ = pid;
    reportWrite.reset();
    // The report pipe closes without a byte once the program has replaced the child.
    char step = 0;
    ssize_t got;
    while ((got = ::read(reportRead.get(), &step, 1)) < 0 && errno == EINTR) {
    }
    const auto abandon = [this](const std::string& why) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("lent socket: " + why);
    };
    if (got != 0) abandon(std::string("the child failed at step ") + step);
    if (listening) {
        socket_ = std::move(listener_);
    } else {
        pollfd entry{listener_.get(), POLLIN, 0};
        if (::poll(&entry, 1, 20000) != 1) abandon("the child never connected");
        socket_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket_) abandon("accept failed");
    }
}

LentSocket::~LentSocket() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace TessivaneSensors::Testing
