#pragma once

// A socket whose other end belongs to a sealed test program that made that end itself, while
// the test drives the socket. Peer checks look at the process that made the connection or
// listens (its pid, its user and, through /proc, its running code), so the program must be
// tools/tessivane-socket-peer (or a copy of it in a bundle): a connection made first and then
// handed to a program by exec is what the checks refuse.
//
// Listen mode: the test binds the socket; the child gets it as descriptor 3 and the program
// calls listen() itself; connections to the path carry the program's identity. The program
// accepts them itself and keeps its end (a peer check requires the listening process to hold
// the connection), lending a copy of each to the test over a channel: `fd()` is that channel,
// and `receive` takes the next connection from it. Connect mode: the test listens; the program
// connects; `fd()` is the accepted end.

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
        /// A copy of tools/tessivane-socket-peer, usually in a sealed bundle.
        std::filesystem::path executable;
        Mode mode = Mode::listen;
        std::filesystem::path socketPath;
        /// The child switches to this user before it runs the program; the socket file is
        /// still made by the test's user.
        std::optional<uid_t> user;
        /// Entries added to the environment the program inherits ("NAME=value").
        std::vector<std::string> environment;
        /// The program leaves out the sealed programs' first step ("--as-any-program").
        bool asAnyProgram = false;
    };

    /// Starts the program and returns once its end of the socket exists; throws when that fails.
    explicit LentSocket(const Options& options);
    /// Kills and reaps the child.
    ~LentSocket();
    LentSocket(const LentSocket&) = delete;
    LentSocket& operator=(const LentSocket&) = delete;

    /// The channel of lent connections (listen mode) or the accepted connection (connect mode),
    /// blocking.
    int fd() const { return socket_.get(); }

    /// The next connection lent over the channel `channel` (close-on-exec), waiting at most
    /// `milliseconds`; empty when none came. `done` then tells the program that the test has
    /// finished with the oldest connection it lent, so that it closes its own end too.
    static UniqueFd receive(int channel, int milliseconds);
    static void done(int channel);
    pid_t pid() const { return pid_; }
    /// The test's copy of the socket it bound (listen mode: the one the program listens on).
    int listener() const { return listener_.get(); }

private:
    UniqueFd listener_;
    UniqueFd socket_;
    pid_t pid_ = -1;
};

}  // namespace TessivaneSensors::Testing
