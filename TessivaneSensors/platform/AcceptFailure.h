#pragma once

// What a server does when `accept4` on its listening Unix socket fails: one rule for every
// server of the program.
//
// - Go on at once: the failure belonged to one connection (its client gave up before it was
//   taken: ECONNABORTED, EPROTO) or to no connection at all (EINTR, EAGAIN).
// - Pause for a second, without spinning on the connection that keeps the listener readable:
//   a want of descriptors (EMFILE, ENFILE) or of memory (ENOBUFS, ENOMEM), which passes; and a
//   security module's refusal (EPERM, EACCES), which on a Unix socket is asked before a
//   connection is taken off the queue, so it judges the listener and not one peer: going on at
//   once would spin on the same refusal. The pause is said once per shortage: once accepting
//   works again, the next shortage is said again (`AcceptPauseNotice`).
// - End: anything else (EINVAL for a listener that was shut down, EBADF, ENOTSOCK, EOPNOTSUPP,
//   EFAULT): the listener itself is broken, and no waiting mends it.

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "TessivaneSensors/platform/DescriptorExhaustion.h"

namespace TessivaneSensors {

enum class AcceptFailure { goOn, pause, end };

inline AcceptFailure acceptFailure(int error) {
    switch (error) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
        return AcceptFailure::goOn;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPERM:
    case EACCES:
        return AcceptFailure::pause;
    default:
        return AcceptFailure::end;
    }
}

/// The errno of a listening socket that polled as failed (`revents`), else 0. One that was shut
/// down stays readable, and a non-blocking accept on it says only EAGAIN, for ever: it is given
/// the error that a blocking accept gives it (EINVAL).
inline int listenerFailure(int listener, short revents) {
    if ((revents & POLLNVAL) != 0) return EBADF;
    if ((revents & (POLLERR | POLLHUP | POLLRDHUP)) == 0) return 0;
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(listener, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0) return pending;
    return EINVAL;
}

/// Why accepting pauses for `error` (one that `acceptFailure` pauses on), in words a person can
/// act on; `who` names the process ("program", "application").
inline std::string acceptPauseReason(int error, std::string_view who) {
    if (isDescriptorExhaustion(error))
        return "for want of descriptors: " + whyDescriptorsShort(error, who, "to take a connection");
    if (error == ENOBUFS || error == ENOMEM) return "for want of memory";
    return "because a security module refuses it (" + std::string(std::strerror(error)) + ")";
}

/// What a server says when accepting pauses (`why`: as `acceptPauseReason` words it), without
/// its prefix or newline.
inline std::string acceptPausedText(const std::string& why) {
    return "a connection could not be accepted " + why + "; accepting pauses and is tried again every second";
}

/// Says a pause once per shortage: `paused` is true the first time after the server started or
/// accepted again, and false while the shortage lasts.
class AcceptPauseNotice {
public:
    bool paused() { return !std::exchange(said_, true); }
    /// A connection was accepted (or the wait worked again): the shortage, if any, is over.
    void accepted() { said_ = false; }

private:
    bool said_ = false;
};

}  // namespace TessivaneSensors
