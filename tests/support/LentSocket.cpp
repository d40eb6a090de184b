/*
 * Starts the socket-peer program in a forked child that owns its end of a Unix socket, waits for
 * it to write "ready" on its standard output, and keeps the descriptor the test then drives. In
 * listen mode the test binds the path, and a SEQPACKET pair carries the program's lent connections
 * back. In connect mode the test listens and accepts the program's connection. `receive` and
 * `done` work on that channel afterwards. The destructor kills and reaps the child whenever pid_
 * is positive.
 */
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
#include <vector>

#include "support/SocketTestSupport.h"
#include "tools/support/DescriptorPassing.h"

namespace TessivaneSensors::Testing {

namespace {

// Throws unless the path leaves at least one byte of sun_path free. Since the struct starts
// zeroed, that byte keeps the copied text terminated.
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
    addressOf(options.socketPath);  // throws for a path that does not fit
    // Listen mode: bound here, listened on by the program. Connect mode: listened on here.
    listener_ = listenAt(options.socketPath, options.mode == Mode::listen ? -1 : 4);
    // Opening the socket file to every user lets a child that has switched to another user still
    // connect to the path.
    if (options.user) ::chmod(options.socketPath.c_str(), 0777);

    // Everything the child needs is prepared before fork: it only makes system calls.
    const bool listening = options.mode == Mode::listen;
    std::vector<std::string> arguments{options.executable.string()};
    if (options.asAnyProgram) arguments.emplace_back("--as-any-program");
    if (listening) arguments.insert(arguments.end(), {"listen", "60"});
    else arguments.insert(arguments.end(), {"connect", options.socketPath.string(), "60"});
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // Copied so that envp can point at writable strings; the `environment` entries come after the
    // inherited ones.
    std::vector<std::string> environment = options.environment;
    std::vector<char*> envp;
    for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    // Both ends are close-on-exec, so the program sees only the copy placed on its standard
    // output.
    UniqueFd readyRead(ready[0]), readyWrite(ready[1]);
    // The channel of lent connections; both descriptors the child needs are moved above 10
    // first, so that putting them at 3 and 4 cannot overwrite one with the other.
    int pair[2] = {-1, -1};
    if (listening && ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        throw std::system_error(errno, std::generic_category(), "socketpair");
    // In connect mode no pair is made and both stay empty.
    UniqueFd channel(pair[0]), lent(pair[1]);
    UniqueFd highListener(::fcntl(listener_.get(), F_DUPFD_CLOEXEC, 10));
    UniqueFd highLent(listening ? ::fcntl(lent.get(), F_DUPFD_CLOEXEC, 10) : -1);
    if (!highListener || (listening && !highLent))
        throw std::system_error(errno, std::generic_category(), "fcntl");
    const int listener = highListener.get(), lentChannel = highLent.get();

    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (pid == 0) {
        if (options.user) {
            const uid_t user = *options.user;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 ||
                ::setresuid(user, user, user) != 0)
                ::_exit(126);
        }
        // Exit code 126 marks a failure while preparing the child, and 127 a failed execve.
        if (::dup2(readyWrite.get(), STDOUT_FILENO) < 0) ::_exit(126);
        // dup2 clears close-on-exec on the copy.
        if (listening && (::dup2(listener, 3) < 0 || ::dup2(lentChannel, 4) < 0)) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    pid_ = pid;
    // Dropping the parent's copies of the child's ends lets a dead child show up as end-of-file on
    // the ready pipe.
    readyWrite.reset();
    lent.reset();
    highLent.reset();
    // Always throws, after killing and reaping the child. A destructor does not run after a
    // constructor throws, so this is the only place that reaps it.
    const auto abandon = [this](const std::string& why) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("lent socket: " + why);
    };
    // The program says "ready" once its end of the socket exists.
    std::string line;
    char c = 0;
    // Reads one byte at a time up to the newline, and gives up after 20 quiet seconds or an early
    // end. For example, "ready\n" leaves line as "ready".
    for (;;) {
        pollfd entry{readyRead.get(), POLLIN, 0};
        if (::poll(&entry, 1, 20000) != 1) abandon("the program never got ready");
        const ssize_t got = ::read(readyRead.get(), &c, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got != 1) abandon("the program ended before it was ready");
        if (c == '\n') break;
        line.push_back(c);
    }
    if (line != "ready") abandon("the program said " + line);
    if (listening) {
        socket_ = std::move(channel);
    } else {
        // Waits up to 20 seconds for the program to connect to the test's listener.
        pollfd entry{listener_.get(), POLLIN, 0};
        if (::poll(&entry, 1, 20000) != 1) abandon("the program never connected");
        socket_ = UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket_) abandon("accept failed");
    }
}

// Each retry after a signal restarts the full timeout. A timeout or poll error gives an empty
// UniqueFd.
UniqueFd LentSocket::receive(int channel, int milliseconds) {
    pollfd entry{channel, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&entry, 1, milliseconds);
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return UniqueFd();
    return receiveDescriptor(channel);
}

// MSG_NOSIGNAL turns a send to a program that already ended into an ignored error rather than
// SIGPIPE.
void LentSocket::done(int channel) {
    const char byte = 'd';
    (void)!::send(channel, &byte, 1, MSG_NOSIGNAL);
}

LentSocket::~LentSocket() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // Retries when a signal interrupts the wait, so the killed child is reaped.
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace TessivaneSensors::Testing
