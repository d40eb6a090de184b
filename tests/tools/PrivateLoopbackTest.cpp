// The launcher of the test programs that serve HTTP on fixed loopback ports
// (support/launcher/PrivateLoopback.cpp) where it gets no network of its own, as for an ordinary
// user (run as root, these tests run it as nobody): a port held by a program of the same user
// fails the run and names that program, which the user can stop; one held by a program of
// another user, which the user cannot stop, skips the run and says so. Each port is one the
// kernel chose, so nothing here needs a fixed port to be free.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace TessivaneSensors {
namespace {

constexpr uid_t nobody = 65534;

/// Switches a forked child to `user` (and that user's own group id); false when it cannot.
bool becomeUser(uid_t user) {
    if (user == ::geteuid()) return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0;
}

/// A program of `user` listening on 127.0.0.1 at a port the kernel chose; killed and reaped when
/// the object goes away.
class Listener {
public:
    explicit Listener(uid_t user) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            if (!becomeUser(user)) ::_exit(126);
            // A process that changed its user is no longer dumpable, and its descriptors are then
            // hidden from that user; a program the user started is not.
            ::prctl(PR_SET_DUMPABLE, 1);
            const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (socket < 0 || ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(socket, 1) != 0 || ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                ::_exit(1);
            const int port = ntohs(address.sin_port);
            if (::write(ready[1], &port, sizeof port) != sizeof port) ::_exit(1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        if (pid_ > 0 && ::read(ready[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        ::close(ready[0]);
    }
    ~Listener() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    pid_t pid() const { return pid_; }
    /// 0 when the listener could not be set up.
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

struct LauncherRun {
    int status = -1;
    std::string output;  ///< standard output and error together
};

/// The launcher, as `user`, for `port` around a program that prints "ran".
LauncherRun runLauncher(int port, uid_t user) {
    LauncherRun run;
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0) return run;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::dup2(output[1], STDOUT_FILENO) < 0 || ::dup2(output[1], STDERR_FILENO) < 0 || !becomeUser(user))
            ::_exit(126);
        const std::string ports = std::to_string(port);
        ::execl(TESSIVANE_PRIVATE_LOOPBACK, TESSIVANE_PRIVATE_LOOPBACK, ports.c_str(), "--", "/bin/echo", "ran",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(output[1]);
    char buffer[1024];
    for (ssize_t got; (got = ::read(output[0], buffer, sizeof buffer)) > 0;)
        run.output.append(buffer, static_cast<std::size_t>(got));
    ::close(output[0]);
    int status = 0;
    if (pid > 0 && ::waitpid(pid, &status, 0) == pid) run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

/// The user the launcher runs as here: this one, or nobody when this is root (which would get a
/// network namespace of its own).
uid_t ordinaryUser() { return ::geteuid() == 0 ? nobody : ::geteuid(); }

TEST(PrivateLoopback, APortHeldByAProgramOfTheSameUserFailsTheRunNamingTheProgram) {
    const Listener listener(ordinaryUser());
    ASSERT_NE(listener.port(), 0);
    const LauncherRun run = runLauncher(listener.port(), ordinaryUser());
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_EQ(run.output.rfind("127.0.0.1:" + std::to_string(listener.port()) + " is in use by a program of yours (pid " +
                                   std::to_string(listener.pid()) + ", ",
                               0),
              0u)
        << run.output;
    EXPECT_NE(run.output.find("stop that program and run them again\n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("ran"), std::string::npos) << run.output;
}

TEST(PrivateLoopback, APortHeldByAProgramOfAnotherUserSkipsTheRunSayingSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hold a port as one user and run the launcher as another";
    const Listener listener(0);
    ASSERT_NE(listener.port(), 0);
    const LauncherRun run = runLauncher(listener.port(), nobody);
    EXPECT_EQ(run.status, 77) << run.output;
    EXPECT_EQ(run.output, "127.0.0.1:" + std::to_string(listener.port()) +
                              " is held by a program of another user (root, uid 0), and these tests serve HTTP on "
                              "it: skipped. They run once the port is free again, or as root, which gives them a "
                              "private network namespace\n");
}

}  // namespace
}  // namespace TessivaneSensors
