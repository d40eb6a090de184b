/*
 * Implements the shared socket layer. `address` builds a Unix-domain address and `configure`
 * prepares a descriptor. `send` and `receive` move exact byte counts, and before each pass they
 * call `wait`, which polls against one absolute deadline read from `systemUptime`. The
 * length-prefixed helpers build on them: a 4-byte big-endian header, always moved under
 * `maximumPacket`, comes before a body whose limit the caller picks. The trust checks go through
 * `checkRecorded` or `CodeCheck` directly, using signing requirements that `requirementFor`
 * compiles once and keeps; that cache and the hooks lent through `setTestHooks` are the only state
 * the functions share.
 */
#include "TessivaneSensors/wire/SensorTransportSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/TestHooks.h"
#include "TessivaneSensors/platform/runtime/Clock.h"
#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"

namespace TessivaneSensors::SensorTransport {

namespace {

// `EAGAIN` and `EWOULDBLOCK` may be the same value, and both are listed so the test holds where
// they differ. A retryable error sends `send` and `receive` back to `wait`, so the deadline still
// bounds the loop.
bool isRetryable(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// `constinit` requires constant initialization, so the holder is usable before any dynamic
// initializer runs.
constinit GlobalTestHooks<TestHooks> testHooks;

}  // namespace

double systemUptime() { return Clock::uptime(); }

std::optional<sockaddr_un> address(std::string_view path) {
    // An embedded zero would end the path early when the kernel reads `sun_path` as a C string, so
    // the address would name a different socket.
    if (path.find('\0') != std::string_view::npos) return std::nullopt;
    if (path.size() > maximumPathBytes) return std::nullopt;
    sockaddr_un result;
    // Zero-filling first leaves every byte past the path at 0, and that byte terminates the path,
    // since the copy below writes no terminator of its own.
    std::memset(&result, 0, sizeof result);
    result.sun_family = AF_UNIX;
    // Checks at compile time that at least one zero byte always remains after the longest accepted
    // path.
    static_assert(sizeof result.sun_path > maximumPathBytes);
    std::memcpy(result.sun_path, path.data(), path.size());
    return result;
}

bool configure(int descriptor) {
    // The current status flags are read so that `O_NONBLOCK` is added without clearing any flag
    // already set.
    const int statusFlags = ::fcntl(descriptor, F_GETFL);
    if (statusFlags < 0) return false;
    if (::fcntl(descriptor, F_SETFL, statusFlags | O_NONBLOCK) != 0) return false;
    // Close-on-exec keeps the socket from passing into any program this process later executes.
    if (::fcntl(descriptor, F_SETFD, FD_CLOEXEC) != 0) return false;
    // Where the platform has a per-socket "no SIGPIPE" option this step sets it and fails for
    // anything but a socket. Linux protects every write through MSG_NOSIGNAL instead, so the
    // step only keeps the contract that configure accepts sockets alone.
    int type = 0;
    socklen_t length = sizeof type;
    // `getsockopt` with `SO_TYPE` fails for a descriptor that is not a socket, so its success is
    // the socket test; the type it reads is not used.
    return ::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0;
}

int pollTimeoutMilliseconds(double secondsLeft) {
    // Rounds up so a wait never ends before the deadline: 0.0012 seconds gives ceil(1.2) = 2
    // milliseconds.
    const double milliseconds = std::ceil(secondsLeft * 1000.0);
    // The comparison is negated so that NaN, which fails every comparison, lands here and gets the
    // cap, as infinity does; 20 seconds gives 20000, capped to 15000.
    if (!(milliseconds < maximumWaitMilliseconds)) return maximumWaitMilliseconds;
    // A result of 0 or below, reached only when `secondsLeft` is at or below 0, becomes 1: a
    // timeout of 0 would make `poll` return at once, and a negative one would make it wait without
    // end.
    if (!(milliseconds > 1)) return 1;
    return static_cast<int>(milliseconds);
}

bool wait(int descriptor, short events, double deadline) {
    for (;;) {
        // The time left is recomputed on every pass, so a poll interrupted by a signal retries
        // only for what remains of the same deadline.
        const double left = deadline - systemUptime();
        // The negated test also rejects NaN, and an infinite deadline gives an infinite `left`,
        // which fails here instead of waiting forever.
        if (!std::isfinite(left) || !(left > 0)) return false;
        pollfd entry{descriptor, events, 0};
        const int ready = ::poll(&entry, 1, pollTimeoutMilliseconds(left));
        // Only `EINTR` loops back. Any other poll error, or a timeout (`ready` of 0), fails on the
        // next line.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        // `poll` reports hang-up and error conditions even when they are not requested; they are
        // not in `events`, so they alone give false.
        return (entry.revents & events) != 0;
    }
}

bool isPermittedMaximum(std::int64_t maximum) {
    return maximum == maximumPacket || maximum == maximumInventoryPacket ||
           maximum == maximumStoragePacket;
}

bool send(int descriptor, std::string_view data, double deadline, std::int64_t maximum) {
    // An unrecognized maximum is refused outright, so every caller must name one of the permitted
    // packet limits.
    if (!isPermittedMaximum(maximum)) return false;
    // Empty data is refused along with oversized data, so an empty part never goes onto the wire.
    if (data.empty() || static_cast<std::int64_t>(data.size()) > maximum) return false;
    std::size_t written = 0;
    while (written < data.size()) {
        // Waiting before each attempt bounds every pass by the deadline; on a non-blocking socket,
        // a send made without readiness would only fail with `EAGAIN` and spin.
        if (!wait(descriptor, POLLOUT, deadline)) return false;
        const ssize_t sent =
            ::send(descriptor, data.data() + written, data.size() - written, MSG_NOSIGNAL);
        if (sent < 0) {
            if (isRetryable(errno)) continue;
            return false;
        }
        // A zero-byte result for a non-empty remainder is no progress, so it fails instead of
        // looping until the deadline.
        if (sent == 0) return false;
        // Partial writes are normal on stream sockets: when 6 of 10 bytes go first, the next pass
        // sends the last 4 from offset 6.
        written += static_cast<std::size_t>(sent);
    }
    return true;
}

std::optional<std::string> receive(int descriptor, std::int64_t count, double deadline,
                                   std::int64_t maximum) {
    if (!isPermittedMaximum(maximum)) return std::nullopt;
    if (count < 1 || count > maximum) return std::nullopt;
    // The buffer is sized to `count` up front, and the check against a permitted maximum bounds
    // this allocation.
    std::string buffer(static_cast<std::size_t>(count), '\0');
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        if (!wait(descriptor, POLLIN, deadline)) return std::nullopt;
        // Asks only for the bytes still missing, so anything the peer sent beyond `count` stays
        // queued for the next read.
        const ssize_t got = ::recv(descriptor, buffer.data() + filled, buffer.size() - filled, 0);
        if (got < 0) {
            if (isRetryable(errno)) continue;
            return std::nullopt;
        }
        // `recv` returning 0 means the peer closed its end before `count` bytes arrived.
        if (got == 0) return std::nullopt;
        filled += static_cast<std::size_t>(got);
    }
    return buffer;
}

std::array<char, 4> lengthHeader(std::uint32_t length) {
    // Most significant byte first: 300 (0x0000012C) becomes the bytes 0x00, 0x00, 0x01, 0x2C.
    return {static_cast<char>((length >> 24) & 0xFF), static_cast<char>((length >> 16) & 0xFF),
            static_cast<char>((length >> 8) & 0xFF), static_cast<char>(length & 0xFF)};
}

std::optional<std::uint32_t> headerLength(std::string_view header) {
    if (header.size() != 4) return std::nullopt;
    std::uint32_t length = 0;
    // Each byte goes through `unsigned char`, so a byte above 0x7F is not sign-extended where
    // `char` is signed. Bytes 0x00 0x00 0x01 0x2C give ((0<<8|0)<<8|1)<<8|0x2C = 300.
    for (char byte : header) length = (length << 8) | static_cast<unsigned char>(byte);
    return length;
}

std::optional<std::string> receiveLengthPrefixed(int descriptor, std::int64_t limit,
                                                 double deadline, std::int64_t maximum) {
    // The header always travels under `maximumPacket`, whatever body limit the caller passes.
    const std::optional<std::string> header = receive(descriptor, 4, deadline, maximumPacket);
    if (!header) return std::nullopt;
    const std::optional<std::uint32_t> length = headerLength(*header);
    // `limit` is tested before the body is read, so a zero or oversized length is refused without
    // reading or allocating the body. A length within `limit` but above `maximum` still fails, in
    // `receive`.
    if (!length || *length == 0 || static_cast<std::int64_t>(*length) > limit) return std::nullopt;
    return receive(descriptor, *length, deadline, maximum);
}

bool sendLengthPrefixed(int descriptor, std::string_view payload, double deadline,
                        std::int64_t maximum) {
    if (!isPermittedMaximum(maximum)) return false;
    // These checks repeat what `send` would do for the payload, so a bad payload or maximum leaves
    // the socket untouched instead of sending a header without its body.
    if (payload.empty() || static_cast<std::int64_t>(payload.size()) > maximum) return false;
    // The cast keeps the value: `payload.size()` was just checked against `maximum`, one of the
    // permitted packet limits.
    const std::array<char, 4> header = lengthHeader(static_cast<std::uint32_t>(payload.size()));
    if (!send(descriptor, std::string_view(header.data(), header.size()), deadline,
              maximumPacket))
        return false;
    return send(descriptor, payload, deadline, maximum);
}

namespace {

/// The compiled requirement for one of the two trusted identifiers, compiled once; absent when
/// the text does not compile (then no peer is ever trusted as that identifier).
const std::optional<SigningRequirement>& requirementFor(std::string_view identifier) {
    // A function-local static is initialized once, on the first call, and that initialization is
    // thread-safe; both requirements are compiled then, whichever identifier is asked for.
    static const NeverDestroyed<std::optional<SigningRequirement>> application(createSigningRequirement(applicationID));
    static const NeverDestroyed<std::optional<SigningRequirement>> companion(createSigningRequirement(companionID));
    // Any identifier other than `applicationID` gets the companion's requirement, so every caller
    // first checks that the identifier is one of the two, as `checkRecorded` and
    // `trustedPeerIdentity` do.
    return identifier == applicationID ? *application : *companion;
}

}  // namespace

namespace {

// Chooses among three `CodeCheck` calls: one that records the peer into `observed`, one that
// compares the peer with `recorded`, or one that checks the peer alone. When both pointers are
// set, `observed` wins.
CodeSigningResult checkRecorded(int descriptor, std::string_view identifier, const PeerIdentity* recorded,
                                PeerIdentity* observed) {
    if (identifier != applicationID && identifier != companionID)
        return CodeSigningResult::failure(CodeSigningError::requirementUnsatisfied, "not a trusted identifier");
    // The peer's user (this process's effective user), then the running code of the peer
    // process (not merely a file on disk): it must carry a valid seal that meets the
    // identifier's requirement, and hold its end of this connection itself. The check refuses
    // whatever it cannot verify.
    const std::optional<SigningRequirement>& requirement = requirementFor(identifier);
    // A requirement that failed to compile refuses every peer instead of skipping the code check.
    if (!requirement)
        return CodeSigningResult::failure(CodeSigningError::requirementUnsatisfied, "no requirement");
    if (observed) return CodeCheck::checkPeerRecording(descriptor, *requirement, *observed);
    if (recorded) return CodeCheck::checkPeer(descriptor, *requirement, *recorded);
    return CodeCheck::checkPeer(descriptor, *requirement);
}

bool trustedPeerRecorded(int descriptor, std::string_view identifier, const PeerIdentity* recorded,
                         PeerIdentity* observed = nullptr) {
    return checkRecorded(descriptor, identifier, recorded, observed).ok();
}

}  // namespace

bool trustedPeer(int descriptor, std::string_view identifier) {
    return trustedPeerRecorded(descriptor, identifier, nullptr);
}

std::optional<PeerIdentity> peerIdentity(int descriptor, int* unmadeFor) {
    int error = 0;
    std::optional<PeerIdentity> identity = PeerIdentity::of(descriptor, &error);
    // The errno is reported only when no identity was made and the error counts as resource
    // exhaustion; otherwise 0 is reported.
    if (unmadeFor) *unmadeFor = !identity && isResourceExhaustion(error) ? error : 0;
    return identity;
}

bool trustedPeer(int descriptor, std::string_view identifier, const PeerIdentity& recorded, int* unmadeFor,
                 CodeSigningError* refusal) {
    const CodeSigningResult result = checkRecorded(descriptor, identifier, &recorded, nullptr);
    // Only a result marked `passing` hands on its `systemError`, and for that result `refusal` is
    // set to `none`, since the peer was not judged.
    if (unmadeFor) *unmadeFor = result.passing() ? result.systemError : 0;
    if (refusal) *refusal = result.passing() ? CodeSigningError::none : result.error;
    return result.ok();
}

std::optional<PeerIdentity> trustedPeerIdentity(int descriptor, std::string_view identifier) {
    // `checkRecorded` fills `observed` through `CodeCheck::checkPeerRecording`, and it is returned
    // only when the check succeeds.
    PeerIdentity observed;
    if (!trustedPeerRecorded(descriptor, identifier, nullptr, &observed)) return std::nullopt;
    return observed;
}

std::optional<PeerIdentity> trustedPeerIdentity(int descriptor, std::string_view identifier, double deadline,
                                                bool& noVerdict, bool* notAccepted, CodeSigningResult* verdict) {
    // Every output is reset first, so whichever path returns, the caller never reads a value left
    // over from an earlier call.
    noVerdict = false;
    if (notAccepted) *notAccepted = false;
    if (verdict) *verdict = {};
    // `refuse` covers the checks made here before `CodeCheck` runs: each fails as
    // `requirementUnsatisfied` and leaves `noVerdict` false.
    const auto refuse = [&](std::string why) -> std::optional<PeerIdentity> {
        if (verdict) *verdict = CodeSigningResult::failure(CodeSigningError::requirementUnsatisfied, std::move(why));
        return std::nullopt;
    };
    if (identifier != applicationID && identifier != companionID) return refuse("not a trusted identifier");
    const std::optional<SigningRequirement>& requirement = requirementFor(identifier);
    if (!requirement) return refuse("no requirement");
    // Turns the absolute deadline into seconds remaining: a deadline of 105.0 at uptime 103.5
    // gives 1.5, and a passed, infinite or NaN deadline gives 0.
    const double left = deadline - systemUptime();
    PeerIdentity observed;
    const CodeSigningResult result =
        CodeCheck::checkServerRecording(descriptor, *requirement, std::isfinite(left) && left > 0 ? left : 0,
                                        observed, notAccepted);
    // The hook runs after the check has its answer and before that answer is reported, so a test
    // can let the deadline pass at exactly this point.
    if (const TestHooks* hooks = testHooks.get(); hooks && hooks->afterServerCheck) hooks->afterServerCheck(deadline);
    if (verdict) *verdict = result;
    if (!result) {
        // `noVerdict` follows `peerLost` only on failure; a refusal whose `peerLost` is false
        // leaves it false.
        noVerdict = result.peerLost;
        return std::nullopt;
    }
    return observed;
}

void setTestHooks(const TestHooks* hooks) { testHooks.set(hooks); }

bool samePeer(const PeerIdentity& recorded, int* unmadeFor) {
    bool noVerdict = false;
    // The verdict flag is computed and dropped; only the yes or no and `unmadeFor` reach the
    // caller.
    return samePeer(recorded, noVerdict, unmadeFor);
}

bool samePeer(const PeerIdentity& recorded, bool& noVerdict, int* unmadeFor) {
    const CodeSigningResult result = CodeCheck::checkPeerAgain(recorded);
    // A lost peer counts as no verdict only when the check also failed.
    noVerdict = !result && result.peerLost;
    if (unmadeFor) *unmadeFor = result.passing() ? result.systemError : 0;
    return result.ok();
}

}  // namespace TessivaneSensors::SensorTransport
