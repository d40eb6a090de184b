#pragma once

// A socket whose other end the kernel attributes to a child process, while the test drives the
// socket itself. Peer checks look at the process recorded on the socket (its pid, its user and,
// through /proc, its running executable), so a child that goes on to run the executable of a
// sealed bundle makes the test's own server (or client) look like that bundle's program.
//
// Listen mode: the test binds the socket; the child calls listen() (the kernel records the
// listener's credentials then), and runs the program; connections to the path carry the child's
// identity and the test accepts them on `fd()`. Connect mode: the test listens; the child
// connects and runs the program; `fd()` is the accepted end.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors::Testing {

class LentSocket {
public:
    enum class Mode { listen, connect };

    struct Options {
        /// The program the child runs once the socket is set up (it must keep running, e.g. a
        /// copy of /bin/sleep given a long duration).
        std::filesystem::path executable;
        std::vector<std::string> arguments;
        Mode mode = Mode::listen;
        std::filesystem::path socketPath;
        /// The child switches to this user before listen() or connect(); the socket file is
        /// still made by the test's user.
        std::optional<uid_t> user;
    };

    /// Starts the child and returns once it runs `executable`; throws when that fails.
    explicit LentSocket(const Options& options);
    /// Kills and reaps the child.
    ~LentSocket();
    LentSocket(const LentSocket&) = delete;
    LentSocket& operator=(const LentSocket&) = delete;

    /// The listening socket (listen mode) or the accepted connection (connect mode), blocking.
    int fd() const { return socket_.get(); }
    pid_t pid() const { return pid_; }

private:
    UniqueFd listener_;
    UniqueFd socket_;
    pid_t pid_ = -1;
};

}  // namespace TessivaneSensors::Testing
