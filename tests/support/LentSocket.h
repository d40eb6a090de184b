#pragma once

// A socket that a child process creates and hands to the test, so that the kernel sees the
// child (its pid, its user, its executable) at the other end of every connection while the test
// drives the socket itself. Peer checks look at the process recorded on the socket, so a child
// started from a sealed bundle makes the test's own server look like that bundle's program.
//
// The child is a copy of the test program (or any program linking this helper) that calls
// `runSocketLenderIfRequested()` during static initialisation: started as a lender it creates
// the socket, passes the descriptor back over a descriptor-passing socket and waits until the
// test closes its control pipe, then exits without running the test program.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "support/SocketTestSupport.h"

namespace TessivaneSensors::Testing {

class LentSocket {
public:
    enum class Mode {
        listen,   ///< bind `socketPath`, listen (backlog 4): connections to it come from the child
        connect,  ///< connect to `socketPath`: the listener's accepted end sees the child
    };

    struct Options {
        std::filesystem::path executable;  ///< a program that calls runSocketLenderIfRequested()
        Mode mode = Mode::listen;
        std::filesystem::path socketPath;
        /// Run as this user from listen() (listen mode) or connect() (connect mode) on; the
        /// socket file is still created by the starting user.
        std::optional<uid_t> user;
    };

    /// Starts the child and waits (at most 20 s) for its descriptor; throws when it fails.
    explicit LentSocket(const Options& options);
    /// Ends the child (closes its control pipe) and reaps it.
    ~LentSocket();
    LentSocket(const LentSocket&) = delete;
    LentSocket& operator=(const LentSocket&) = delete;

    /// The lent descriptor (blocking): the listening socket, or the connected client end.
    int fd() const { return socket_.get(); }
    UniqueFd takeSocket() { return std::move(socket_); }
    pid_t pid() const { return pid_; }

private:
    UniqueFd socket_;
    UniqueFd control_;
    pid_t pid_ = -1;
};

/// When this process was started as a lender, lends its socket and exits; otherwise returns
/// false at once. Call it from a static initialiser of the test program.
bool runSocketLenderIfRequested();

}  // namespace TessivaneSensors::Testing
