// The socket server of the companion: set-up of the rendezvous in the group container, the poll
// loop, one request per connection, and the orderly ending.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/companion/AppQuitHandler.h"
#include "TessivaneSensors/companion/SensorCompanion.h"
#include "TessivaneSensors/companion/SystemAppQuitOperatingSystem.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/platform/DescriptorExhaustion.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/WriteAll.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"
#include "TessivaneSensors/platform/process/SystemCallFilters.h"
#include "TessivaneSensors/wire/AppQuitResponse.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "TessivaneSensors/wire/SensorTransportSocket.h"

namespace TessivaneSensors::SensorCompanion {

namespace {

using nlohmann::json;
namespace Transport = SensorTransport;

/// How long accepting pauses when a connection could not be accepted for want of descriptors
/// or memory: the pending connection stays queued, and a descriptor may be free by then.
constexpr double acceptPauseSeconds = 1;

/// Standard output could not be written: the server ends with status 1.
struct OutputFailure {};

/// Ignores SIGPIPE while the server runs, so that writing to a closed standard output fails
/// with EPIPE (and ends the server with status 1) instead of killing it.
class IgnoredBrokenPipe {
public:
    IgnoredBrokenPipe() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        restore_ = ::sigaction(SIGPIPE, &ignore, &previous_) == 0;
    }
    ~IgnoredBrokenPipe() {
        if (restore_) ::sigaction(SIGPIPE, &previous_, nullptr);
    }
    IgnoredBrokenPipe(const IgnoredBrokenPipe&) = delete;
    IgnoredBrokenPipe& operator=(const IgnoredBrokenPipe&) = delete;

private:
    struct sigaction previous_ {};
    bool restore_ = false;
};

/// Sets the process's file-mode mask for one scope.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

json notTrusted() { return {{"sensorReadCount", 0}, {"trusted", false}}; }

json notAccepted() {
    return {{"processReadCount", 0}, {"requestAccepted", false}, {"sensorReadCount", 0}, {"trusted", true}};
}

/// The reply to "snapshot\n": version 1, only the celsius and rpm readings, none with a maximum.
SensorSnapshot versionOneCopy(const SensorSnapshot& snapshot) {
    SensorSnapshot copy = snapshot;
    copy.version = 1;
    copy.readings.clear();
    for (const SensorReading& reading : snapshot.readings)
        if (reading.unit == SensorReading::Unit::celsius || reading.unit == SensorReading::Unit::rpm)
            copy.readings.emplace_back(reading.key, reading.unit, reading.value);
    return copy;
}

/// `encode()` of a message, refused (absent) when it fails, is empty or is over `limit` bytes.
template <typename Message>
std::optional<std::string> encoded(const Message& message, std::int64_t limit) {
    std::string bytes;
    try {
        bytes = message.encode();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (bytes.empty() || static_cast<std::int64_t>(bytes.size()) > limit) return std::nullopt;
    return bytes;
}

/// A trust store meant for this program that it cannot use refuses, without a word on the
/// socket, the clients it would have trusted: a serving server says so on standard error, where
/// whoever started it sees it. Standard output keeps its diagnostic lines alone.
void sayTrustProblem() {
    const std::optional<std::string> problem = TrustStore::processDefaultProblem();
    if (!problem) return;
    // One line, written at once; a failure to write it changes nothing.
    (void)writeAll(STDERR_FILENO, "Tessivane Sensors: " + *problem +
                                      (TrustStore::processDefault().empty()
                                           ? "; every client is refused\n"
                                           : "; only clients sealed by its other keys are trusted\n"));
}

class Server {
public:
    Server(bool logging, bool persistent, bool controlled, Environment environment)
        : logging_(logging), persistent_(persistent), controlled_(controlled), environment_(std::move(environment)) {}

    int run() {
        try {
            return setUpAndServe();
        } catch (const OutputFailure&) {
            finish();
            return 1;
        }
    }

private:
    void emit(const json& object) {
        if (!report(object, logging_)) throw OutputFailure{};
    }

    int setUpAndServe() {
        // The sensor reader of the whole run comes first.
        sensors_ = environment_.sensors();
        if (!sensors_) return 1;
        const std::optional<std::filesystem::path> container = ownContainer();
        if (!container) return 1;

        // The socket address; a path that does not fit fails before the lock file is touched.
        socketPath_ = (*container / std::string(Transport::endpoint)).string();
        const std::optional<sockaddr_un> address = Transport::address(socketPath_);
        if (!address || !openLockFile(*container)) return 1;

        switch (takeLock()) {
        case Lock::failed:
            return 1;
        case Lock::heldElsewhere:
            emit({{"exit", "alreadyRunning"}});
            lock_.reset();
            return 0;
        case Lock::taken:
            break;
        }
        if (!replaceLeftSocket() || !listenAt(*address)) return 1;

        sayTrustProblem();
        return serve();
    }

    /// The container: a real folder of this user. Its permissions are the container helper's
    /// business: it takes away any group or other access before it hands the folder out, so a
    /// widened container is repaired, not refused.
    std::optional<std::filesystem::path> ownContainer() {
        std::optional<std::filesystem::path> container = environment_.container();
        if (!container) return std::nullopt;
        struct stat info {};
        if (::lstat(container->c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            return std::nullopt;
        return container;
    }

    /// Opens the lock file: a private, empty regular file with one link, never repaired.
    bool openLockFile(const std::filesystem::path& container) {
        const std::filesystem::path lockPath = container / std::string(Transport::lockFile);
        lock_.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock_) return false;
        struct stat info {};
        return ::fstat(lock_.get(), &info) == 0 && info.st_uid == ::geteuid() && info.st_size == 0 &&
               S_ISREG(info.st_mode) && info.st_nlink == 1 && (info.st_mode & 0777) == 0600;
    }

    enum class Lock { taken, heldElsewhere, failed };

    /// One server per container. Only a lock held elsewhere means another instance; any other
    /// failure of flock is a set-up failure, not a reason to step aside quietly.
    Lock takeLock() {
        int locked;
        do {
            locked = ::flock(lock_.get(), LOCK_EX | LOCK_NB);
        } while (locked != 0 && errno == EINTR);
        if (locked == 0) return Lock::taken;
        return errno == EWOULDBLOCK ? Lock::heldElsewhere : Lock::failed;
    }

    /// A socket left behind by an earlier run is replaced, but only this user's socket.
    bool replaceLeftSocket() {
        struct stat info {};
        if (::lstat(socketPath_.c_str(), &info) != 0) return errno == ENOENT;
        return info.st_uid == ::geteuid() && S_ISSOCK(info.st_mode) && ::unlink(socketPath_.c_str()) == 0;
    }

    /// The listening socket, private from the moment it exists: bound under a umask that leaves
    /// only the owner's read and write bits, then set to 0600 explicitly.
    bool listenAt(const sockaddr_un& address) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
        if (!listener_ || !Transport::configure(listener_.get())) return false;
        {
            const ScopedUmask privateMask(0177);
            if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_un)) != 0)
                return false;
        }
        bound_ = true;
        return ::chmod(socketPath_.c_str(), 0600) == 0 && ::listen(listener_.get(), listenBacklog) == 0;
    }

    /// Says the server is ready, serves, and ends with its last line: 0 when it ended idle or as
    /// its parent asked, 1 when the listening socket failed.
    int serve() {
        // The ready line: the first line, written only once the socket listens.
        if (!report({{"endpoint", socketPath_}, {"ready", true}, {"uid", static_cast<std::uint32_t>(::geteuid())}},
                    logging_ || controlled_))
            throw OutputFailure{};

        storage_ = environment_.storage();
        idleDeadline_ = Transport::systemUptime() + environment_.idleSeconds;
        // A quit signal ends the server at once by its default action: no further line, and
        // the socket file stays (the next server replaces it at set-up). The directory-size
        // job's `du` ends with the process.
        if (const int error = loop(); error != 0) {
            // The listening socket itself failed: the server cannot serve again, and says so
            // rather than end as if it had been idle.
            (void)writeAll(STDERR_FILENO, "Tessivane Sensors: the server cannot accept connections (" +
                                              std::string(std::strerror(error)) + "); it ends\n");
            emit({{"error", std::strerror(error)}, {"exit", "acceptFailed"}, {"requests", requests_}});
            finish();
            return 1;
        }
        emit({{"exit", controlled_ ? "parentStoppedOrIdle" : "idle"}, {"requests", requests_}});
        finish();
        return 0;
    }

    /// Serves until the idle deadline passes or the parent's pipe stirs (when `controlled`): 0
    /// then. A failure of the listening socket (or of the poll) that no waiting mends ends it
    /// too: its errno then.
    int loop() {
        for (;;) {
            // While accepting is paused the pending connection keeps the listener readable, so
            // it is left out of the poll (a negative descriptor is not watched) rather than spun on.
            const bool paused = Transport::systemUptime() < resumeAt_;
            pollfd entries[2] = {{paused ? -1 : listener_.get(), POLLIN | POLLRDHUP, 0}, {STDIN_FILENO, POLLIN, 0}};
            double until = persistent_ ? HUGE_VAL : idleDeadline_;
            if (paused) until = std::min(until, resumeAt_);
            int timeout = -1;
            if (until != HUGE_VAL) {
                const double left = until - Transport::systemUptime();
                timeout = left <= 0 ? 0 : static_cast<int>(std::min<double>(std::ceil(left * 1000), INT_MAX));
            }
            const int ready = ::poll(entries, controlled_ ? 2 : 1, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            if (controlled_ && entries[1].revents != 0) return 0;  // the parent stopped or wrote
            if (entries[0].revents == 0) {
                // The idle deadline, or the end of a pause.
                if (!persistent_ && Transport::systemUptime() >= idleDeadline_) return 0;
                continue;
            }
            if (const int failed = listenerFailure(entries[0].revents); failed != 0) return failed;
            // Close-on-exec from the start: the client refuses a companion whose end of the
            // connection would survive an exec, and may look at it at any moment.
            UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection) {
                const int error = errno;
                switch (error) {
                // A client that gave up before it was accepted is no reason to stop serving.
                case EINTR:
                case EAGAIN:
#if EWOULDBLOCK != EAGAIN
                case EWOULDBLOCK:
#endif
                case ECONNABORTED:
                case EPROTO:
                    continue;
                default:
                    if (!pauseFor(error)) return error;
                    continue;
                }
            }
            handle(connection.get());
        }
    }

    /// The errno of a listening socket that polled as failed (`revents`), else 0. One that was
    /// shut down stays readable, and a non-blocking accept on it says only EAGAIN, for ever: it is
    /// given the error that a blocking accept gives it (EINVAL).
    int listenerFailure(short revents) const {
        if ((revents & POLLNVAL) != 0) return EBADF;
        if ((revents & (POLLERR | POLLHUP | POLLRDHUP)) == 0) return 0;
        int pending = 0;
        socklen_t length = sizeof pending;
        if (::getsockopt(listener_.get(), SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending != 0) return pending;
        return EINVAL;
    }

    /// Pauses accepting for a second when `error` is a passing one (saying why on standard error
    /// the first time); false for any other error. A want of descriptors or memory passes; so may
    /// a security module's refusal (EPERM, EACCES), which on a Unix socket is asked before a
    /// connection is taken off the queue, so it judges the listener and not one peer: going on
    /// at once would spin on the same refusal.
    bool pauseFor(int error) {
        std::string why;
        if (isDescriptorExhaustion(error))
            why = "for want of descriptors: " + whyDescriptorsShort(error, "program", "to take a connection");
        else if (error == ENOBUFS || error == ENOMEM)
            why = "for want of memory";
        else if (error == EPERM || error == EACCES)
            why = "because a security module refuses it (" + std::string(std::strerror(error)) + ")";
        else
            return false;
        resumeAt_ = Transport::systemUptime() + acceptPauseSeconds;
        if (!saidAcceptPaused_) {
            saidAcceptPaused_ = true;
            // One line, written at once; a failure to write it changes nothing.
            (void)writeAll(STDERR_FILENO, "Tessivane Sensors: a connection could not be accepted " + why +
                                              "; accepting pauses and is tried again every second\n");
        }
        return true;
    }

    void handle(int connection) {
        double deadline = Transport::systemUptime() + connectionSeconds;
        if (!persistent_) deadline = std::min(deadline, idleDeadline_);
        if (!Transport::configure(connection)) return;
        // The peer as it is right after accept; it must still be exactly that process, running
        // that program, when the verdict is reached and when its request has been read.
        int unmadeFor = 0;
        CodeSigningError refusal = CodeSigningError::none;
        const std::optional<PeerIdentity> peer = Transport::peerIdentity(connection, &unmadeFor);
        if (!peer || !Transport::trustedPeer(connection, Transport::applicationID, *peer, &unmadeFor, &refusal)) {
            if (unmadeFor != 0) sayCheckUnmade(unmadeFor);
            if (refusal == CodeSigningError::peerFiltered) sayClientFiltered();
            emit(notTrusted());
            return;
        }
        const std::optional<std::string> word = Transport::receive(connection, Transport::requestWordLength, deadline);
        if (!word) {
            emit(notAccepted());
            return;
        }
        try {
            dispatch(connection, *word, deadline, *peer);
        } catch (const OutputFailure&) {
            throw;
        } catch (...) {
            // A reader or encoder that failed unexpectedly refuses this request only.
        }
    }

    /// The first time a client cannot be checked for want of descriptors or memory, one line on
    /// standard error: such a refusal says nothing of the client, and nothing else says why.
    void sayCheckUnmade(int error) {
        if (saidCheckUnmade_) return;
        saidCheckUnmade_ = true;
        // One line, written at once; a failure to write it changes nothing.
        (void)writeAll(STDERR_FILENO, "Tessivane Sensors: a client could not be checked " +
                                          (isDescriptorExhaustion(error)
                                               ? "for want of descriptors: " + whyDescriptorsShort(error, "program")
                                               : std::string("for want of memory")) +
                                          "; every client it cannot check is refused\n");
    }

    /// The first time a client is refused for running under a system-call filter, one line on
    /// standard error: whoever started the two programs in one sandbox learns why they do not speak.
    void sayClientFiltered() {
        if (saidClientFiltered_) return;
        saidClientFiltered_ = true;
        // One line, written at once; a failure to write it changes nothing.
        (void)writeAll(STDERR_FILENO, "Tessivane Sensors: a client was refused because it runs under a system-call "
                                      "filter (seccomp), which no client may: " +
                                          std::string(SystemCallFilters::usualSources) +
                                          "; every such client is refused\n");
    }

    /// Whether the peer is still the process that was trusted, asked once its whole request
    /// is read and before anything is done for it; a peer that exec'd since is refused.
    bool stillTrusted(const PeerIdentity& peer) {
        int unmadeFor = 0;
        if (Transport::samePeer(peer, &unmadeFor)) return true;
        if (unmadeFor != 0) sayCheckUnmade(unmadeFor);
        emit(notTrusted());
        return false;
    }

    void dispatch(int connection, const std::string& word, double deadline, const PeerIdentity& peer) {
        if (word == Transport::request || word == Transport::extendedRequest) {
            if (!stillTrusted(peer)) return;
            std::optional<SensorSnapshot> snapshot = sensors_->snapshot();
            if (snapshot && word == Transport::request) snapshot = versionOneCopy(*snapshot);
            emit({{"processReadCount", 0},
                  {"requestAccepted", true},
                  {"sensorReadCount", snapshot ? snapshot->readings.size() : 0},
                  {"trusted", true}});
            if (!snapshot) return;
            if (const auto bytes = encoded(*snapshot, Transport::maximumInventoryPacket))
                reply(connection, *bytes, deadline, Transport::maximumInventoryPacket);
        } else if (word == Transport::processRequest) {
            const std::optional<std::string> body = receiveBody(connection, Transport::maximumProcessRequest, deadline);
            const auto requests = body ? ProcessDetailRequest::decode(*body) : std::nullopt;
            if (!requests) {
                emit(notAccepted());
                return;
            }
            if (!stillTrusted(peer)) return;
            const ProcessDetailSnapshot snapshot = environment_.processDetails(*requests);
            emit({{"processReadCount", snapshot.readings.size()},
                  {"requestAccepted", true},
                  {"sensorReadCount", 0},
                  {"trusted", true}});
            if (const auto bytes = encoded(snapshot, Transport::maximumPacket))
                reply(connection, *bytes, deadline, Transport::maximumPacket);
        } else if (word == Transport::inventoryRequest) {
            if (!stillTrusted(peer)) return;
            ucred credentials {};
            socklen_t length = sizeof credentials;
            if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
                length != sizeof credentials || credentials.pid <= 0)
                return;
            const std::optional<ProcessInventorySnapshot> snapshot = environment_.inventory(credentials.pid);
            if (!snapshot) return;
            const auto bytes = encoded(*snapshot, Transport::maximumInventoryPacket);
            if (!bytes) return;
            emit({{"incomplete", snapshot->incomplete},
                  {"processInventoryReadCount", snapshot->readings.size()},
                  {"requestAccepted", true},
                  {"sensorReadCount", 0},
                  {"trusted", true}});
            reply(connection, *bytes, deadline, Transport::maximumInventoryPacket);
        } else if (word == Transport::accessoryBatteryRequest) {
            if (!stillTrusted(peer)) return;
            const std::optional<AccessoryBatterySnapshot> snapshot = environment_.accessoryBatteries();
            if (!snapshot) return;
            const auto bytes = encoded(*snapshot, Transport::maximumPacket);
            if (!bytes) return;
            emit({{"accessoryBatteryReadCount", snapshot->readings.size()},
                  {"incomplete", snapshot->incomplete},
                  {"requestAccepted", true},
                  {"sensorReadCount", 0},
                  {"trusted", true}});
            reply(connection, *bytes, deadline, Transport::maximumPacket);
        } else if (word == Transport::quitRequest) {
            const std::optional<std::string> body = receiveBody(connection, Transport::maximumProcessRequest, deadline);
            const std::optional<AppQuitRequest> request = body ? AppQuitRequest::decode(*body) : std::nullopt;
            if (!request || !stillTrusted(peer)) return;
            const bool requested = AppQuitHandler::request(*request, SystemAppQuitOperatingSystem());
            const AppQuitResponse response{1, *request, Transport::systemUptime(),
                                           requested ? AppQuitResponse::Outcome::requested
                                                     : AppQuitResponse::Outcome::refused};
            emit({{"processReadCount", 0},
                  {"quitRequested", requested},
                  {"requestAccepted", true},
                  {"sensorReadCount", 0},
                  {"trusted", true}});
            if (const auto bytes = encoded(response, Transport::maximumPacket))
                reply(connection, *bytes, deadline, Transport::maximumPacket);
        } else if (word == Transport::storageRequest) {
            const std::optional<std::string> body = receiveBody(connection, Transport::maximumStorageRequest, deadline);
            const std::optional<StorageDirectoryRequest> request =
                body ? StorageDirectoryRequest::decode(*body) : std::nullopt;
            if (!request || !stillTrusted(peer)) return;
            const std::optional<std::string> bytes = storage_->reply(*request);
            if (!bytes || bytes->empty() || static_cast<std::int64_t>(bytes->size()) > Transport::maximumStoragePacket)
                return;
            reply(connection, *bytes, deadline, Transport::maximumStoragePacket);
        } else {
            emit(notAccepted());
        }
    }

    /// A body: its 4-byte length (refused when 0 or above `limit`), then exactly that many bytes,
    /// all within the connection's deadline.
    static std::optional<std::string> receiveBody(int connection, std::int64_t limit, double deadline) {
        const std::optional<std::string> header = Transport::receive(connection, 4, deadline);
        const std::optional<std::uint32_t> length = header ? Transport::headerLength(*header) : std::nullopt;
        if (!length || *length == 0 || *length > limit) return std::nullopt;
        return Transport::receive(connection, *length, deadline);
    }

    void reply(int connection, const std::string& payload, double deadline, std::int64_t maximum) {
        const std::array<char, 4> header = Transport::lengthHeader(static_cast<std::uint32_t>(payload.size()));
        if (!Transport::send(connection, std::string_view(header.data(), header.size()), deadline)) return;
        if (!Transport::send(connection, payload, deadline, maximum)) return;
        ++requests_;
        idleDeadline_ = Transport::systemUptime() + environment_.idleSeconds;
    }

    /// The ending: no job and no child process outlives the server, the socket file goes, the
    /// lock is released (the lock file stays). Failures here change nothing.
    void finish() {
        if (storage_) storage_->stop();
        if (bound_) ::unlink(socketPath_.c_str());
        listener_.reset();
        lock_.reset();
    }

    const bool logging_;
    const bool persistent_;
    const bool controlled_;
    const Environment environment_;

    std::unique_ptr<SensorReader> sensors_;
    std::unique_ptr<StorageReader> storage_;
    std::string socketPath_;
    UniqueFd lock_;
    UniqueFd listener_;
    bool saidCheckUnmade_ = false;
    bool saidAcceptPaused_ = false;
    bool saidClientFiltered_ = false;
    /// Until when accepting is paused for want of descriptors or memory (uptime seconds).
    double resumeAt_ = 0;
    bool bound_ = false;
    double idleDeadline_ = 0;
    std::int64_t requests_ = 0;
};

}  // namespace

int serve(bool logging, bool persistent, bool controlled, const Environment& environment) {
    const IgnoredBrokenPipe brokenPipe;
    try {
        // Which keys decide who may talk to this server, for whoever reads the system log.
        SystemLog::write(TrustStore::processDefaultDescription());
        return Server(logging, persistent, controlled, environment.completed()).run();
    } catch (...) {
        return 1;  // e.g. out of memory during set-up
    }
}

}  // namespace TessivaneSensors::SensorCompanion
