#pragma once

// The socket operations that both ends of the sensor socket share: the address of the socket,
// preparing a descriptor, waiting for readiness against one absolute deadline, moving exact byte
// counts under a deadline and a size limit, and deciding whether the process at the other end
// may be trusted.
//
// On top of them both ends speak one framing: one exchange per connection, a 9-byte request
// word, for some words a body, and a reply, each body or reply preceded by its length as an
// unsigned 32-bit big-endian number (never 0, never above the part's limit).
//
// None of these operations throws, logs or closes the descriptor: the caller owns every
// descriptor and closes it, and every failure shows only in the result. Deadlines are absolute
// times in seconds of system uptime (`systemUptime()`).

#include <sys/un.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/platform/codesign/CodeSigningResult.h"
#include "TessivaneSensors/platform/codesign/PeerIdentity.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors::SensorTransport {

/// Seconds of system uptime: the monotonic clock (`Clock::uptime`) that socket deadlines and
/// snapshot uptimes share on both ends of the socket.
double systemUptime();

/// The longest socket path, in UTF-8 bytes: the portable `sun_path` field holds 104 bytes and
/// needs one for the terminating zero.
inline constexpr std::size_t maximumPathBytes = 103;

/// The longest single wait inside `wait`, in milliseconds: a deadline further ahead than this
/// is re-armed by the caller, never slept through in one poll.
inline constexpr int maximumWaitMilliseconds = 15000;

/// The address of the Unix-domain socket at `path`; absent when the path holds a zero byte or
/// is longer than `maximumPathBytes`. The structure is zero-filled past the path, so binding or
/// connecting with `sizeof(sockaddr_un)` names exactly this path.
std::optional<sockaddr_un> address(std::string_view path);

/// Makes `descriptor` non-blocking and close-on-exec (its descriptor flags become exactly
/// FD_CLOEXEC) and requires it to be a socket, stopping at the first failure (changes already
/// made stay). Linux has no per-socket "no SIGPIPE" option: every write of this layer passes
/// MSG_NOSIGNAL, so writing to a closed peer fails with EPIPE instead of raising a signal.
bool configure(int descriptor);

/// The poll timeout for `secondsLeft` before a deadline: ceil(secondsLeft * 1000) milliseconds,
/// never below 1 and never above `maximumWaitMilliseconds`. Only meaningful for finite values
/// above 0.
int pollTimeoutMilliseconds(double secondsLeft);

/// Waits until `descriptor` reports one of `events` (a poll event mask) or the deadline passes.
/// A deadline already passed, infinite or NaN fails at once without polling; an interrupted
/// poll continues for the time still left; a hang-up or error alone is not readiness. One call
/// never blocks longer than `maximumWaitMilliseconds`.
bool wait(int descriptor, short events, double deadline);

/// Whether `maximum` is one of the three packet limits (16384, 262144, 1048576) that send and
/// receive accept.
bool isPermittedMaximum(std::int64_t maximum);

/// Writes every byte of `data` before the deadline. False, with nothing written, for a maximum
/// that is not permitted, empty data or data longer than `maximum`; false when the deadline
/// passes, the peer is gone or the socket fails. Every pass waits for writability first.
bool send(int descriptor, std::string_view data, double deadline,
          std::int64_t maximum = maximumPacket);

/// Reads exactly `count` bytes before the deadline; bytes beyond `count` stay in the socket.
/// Absent, with nothing read, for a maximum that is not permitted or a count below 1 or above
/// `maximum`; absent when the peer closes early, the deadline passes or the socket fails.
std::optional<std::string> receive(int descriptor, std::int64_t count, double deadline,
                                   std::int64_t maximum = maximumPacket);

/// The 4-byte big-endian length header of a part of `length` bytes.
std::array<char, 4> lengthHeader(std::uint32_t length);

/// The length carried by a 4-byte big-endian header; absent unless `header` is exactly 4 bytes.
std::optional<std::uint32_t> headerLength(std::string_view header);

/// Reads one length-prefixed part: the 4-byte header with the default maximum, refusing a
/// length of 0 or above `limit` without reading on, then exactly that many bytes with
/// `maximum`. Absent on any failure; the caller cannot tell a bad header from a broken socket
/// (the client, which must, runs the steps itself).
std::optional<std::string> receiveLengthPrefixed(int descriptor, std::int64_t limit,
                                                 double deadline,
                                                 std::int64_t maximum = maximumPacket);

/// Writes one length-prefixed part: `payload` must be non-empty and at most `maximum` bytes
/// (else nothing is sent); the 4-byte header goes by itself with the default maximum, then the
/// payload with `maximum`.
bool sendLengthPrefixed(int descriptor, std::string_view payload, double deadline,
                        std::int64_t maximum = maximumPacket);

/// Whether the process at the other end of the connected socket `descriptor` may be trusted as
/// `identifier`: the identifier must be the main application's or the companion's bundle
/// identifier, the peer must run under this process's effective user, and its running code
/// must satisfy the signing requirement for that identifier. Any step that cannot be verified
/// refuses.
bool trustedPeer(int descriptor, std::string_view identifier);

/// The identity of the process at the other end of `descriptor` now: which process, which
/// program, which address space (`PeerIdentity`). Both ends record it as soon as the connection
/// exists (right after accept or connect); absent when it cannot be read, which refuses.
/// `unmadeFor` (when given) is set to the errno when it could not be read for want of
/// descriptors or memory, else to 0.
std::optional<PeerIdentity> peerIdentity(int descriptor, int* unmadeFor = nullptr);

/// `trustedPeer` for a connection whose peer was recorded as `recorded`: the peer must also
/// still be that very process, running the same program in the same address space, when the
/// check starts and when it ends. `unmadeFor` (when given) is set to the errno of a check that
/// could not be made for want of descriptors or memory (`CodeSigningResult::passing`; the peer is
/// not trusted), else to 0. `refusal` (when given) is set to what refused the peer otherwise
/// (`peerFiltered` for a peer under a system-call filter, say), else to `none`.
bool trustedPeer(int descriptor, std::string_view identifier, const PeerIdentity& recorded,
                 int* unmadeFor = nullptr, CodeSigningError* refusal = nullptr);

/// `trustedPeer` and the record in one, for a check made right after accept or connect: the
/// peer's identity as the check found it when it began, when the peer is trusted; absent
/// otherwise. The check itself makes sure the peer did not change while it ran.
std::optional<PeerIdentity> trustedPeerIdentity(int descriptor, std::string_view identifier);

/// `trustedPeerIdentity` for a client that has just connected (`CodeCheck::checkServerRecording`):
/// a server that is otherwise trusted but has not accepted the connection yet (so that it
/// cannot be seen holding it) is given until `deadline` to do so, and checked again. Absent with
/// `noVerdict` set when the check could not judge the server: the deadline passed before it
/// accepted (it is busy or stalled), or the server went away before any rule judged it (the
/// connection was reset or hung up, or its process exited). Absent without it when the server
/// is not trusted, however it behaved afterwards. `notAccepted` (when given) is set when the
/// check itself ended in time and the deadline then passed waiting for the server to accept.
/// `verdict` (when given) receives the check's result: the failure that refused the server, or
/// that left it unjudged (a check that could not be made for want of descriptors or memory is
/// `CodeSigningResult::passing`), so that a client can say why; success when it is trusted.
std::optional<PeerIdentity> trustedPeerIdentity(int descriptor, std::string_view identifier, double deadline,
                                                bool& noVerdict, bool* notAccepted = nullptr,
                                                CodeSigningResult* verdict = nullptr);

/// Where a test holds a check (platform/TestHooks.h). The checks are free functions that share
/// no state, so no object owns them: they are lent through `setTestHooks`.
struct TestHooks {
    /// Called at the end of every check of `trustedPeerIdentity` with a deadline, once the check
    /// has found its answer and before it is returned, with that deadline: a test makes the
    /// check outlast the exchange's time there.
    std::function<void(double deadline)> afterServerCheck = {};
};
void setTestHooks(const TestHooks* hooks);

/// Whether the recorded peer is still the same process running the same program (it has not
/// exited or exec'd), is not traced now, and runs no code the check would refuse (a library it
/// opened since the check is judged too): asked again once the request (or the reply) has been
/// read, before it is acted on. `unmadeFor` (when given) is set to the errno of a look that
/// could not be made for want of descriptors or memory (the answer is then no), else to 0.
bool samePeer(const PeerIdentity& recorded, int* unmadeFor = nullptr);

/// `samePeer`, with `noVerdict` set when the answer is no only because the peer has exited or is
/// exiting (`CodeCheck::checkPeerAgain`).
bool samePeer(const PeerIdentity& recorded, bool& noVerdict, int* unmadeFor = nullptr);

}  // namespace TessivaneSensors::SensorTransport
