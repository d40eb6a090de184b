/*
 * Serves a listening socket from a thread that runs `run`. It takes each connection, either by
 * accepting it or by receiving it through a `LentSocket` channel, wraps it in a `Connection` and
 * hands it to the next handler of the script. Every read a handler makes waits at most 10 s and
 * appends to the connection's record. Once the handler returns and the descriptor is closed, `run`
 * pushes that record under the mutex for `waitForConnections` and `finish` to read. Setting
 * `stop_` makes `run` serve only what is already readable and then return.
 */
#include "support/ScriptedServer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/LentSocket.h"
#include "support/SocketTestSupport.h"

namespace TessivaneSensors::Testing {

namespace {

// Bounds each single wait in `read` and `waitForClose`, so a silent client holds a handler for at
// most 10 s per wait.
constexpr int kReadTimeoutMs = 10000;

// True when poll reports the descriptor ready (data, end of file or an error) within `timeoutMs`.
// A signal restarts the wait with the full timeout; a timeout or a poll failure gives false.
bool waitReadable(int fd, int timeoutMs) {
    pollfd entry{fd, POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

// The request words followed by a 4-byte length and a body; each is 9 bytes with its newline,
// matching `read(9)` in `readRequest`.
bool hasBody(std::string_view word) {
    return word == "process1\n" || word == "quitapp1\n" || word == "diskview\n";
}

}  // namespace

// Each recv is capped at the bytes still missing, so no byte of a following request is consumed. A
// count of 0 gives an empty string at once.
std::optional<std::string> ScriptedServer::Connection::read(std::size_t count) {
    std::string out;
    while (out.size() < count) {
        if (!waitReadable(fd_, kReadTimeoutMs)) break;
        char buffer[65536];
        const std::size_t want = std::min(sizeof buffer, count - out.size());
        const ssize_t got = ::recv(fd_, buffer, want, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    // Recorded before the length check, so a short read still shows in `received()`.
    received_ += out;
    if (out.size() < count) return std::nullopt;
    return out;
}

// A short or bodiless word ends the request after its own bytes. The result is everything recorded
// since `before`, partial bytes included.
std::string ScriptedServer::Connection::readRequest() {
    const std::size_t before = received_.size();
    const std::optional<std::string> word = read(9);
    if (word && hasBody(*word)) {
        if (const std::optional<std::string> header = read(4)) {
            std::size_t length = 0;
            // Big-endian: header bytes 00 00 01 02 give 0x0102 = 258.
            for (char byte : *header) length = (length << 8) | static_cast<unsigned char>(byte);
            // A length above 1 MiB is not read, leaving that body in the socket.
            if (length <= (1u << 20)) read(length);
        }
    }
    return received_.substr(before);
}

void ScriptedServer::Connection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL keeps a closed client from raising SIGPIPE; a failed or zero send just
        // stops.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

void ScriptedServer::Connection::sendPayload(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    // A 300-byte payload gives header bytes 00 00 01 2C.
    const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                            static_cast<char>(n >> 8), static_cast<char>(n)};
    std::string frame(header, 4);
    frame.append(payload);
    send(frame);
}

void ScriptedServer::Connection::waitForClose() {
    for (;;) {
        // Returns on a 10 s silence, on end of file or on an error.
        if (!waitReadable(fd_, kReadTimeoutMs)) return;
        char buffer[4096];
        const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        received_.append(buffer, static_cast<std::size_t>(got));
    }
}

ScriptedServer::ScriptedServer(int listener, std::vector<Handler> script)
    : listener_(listener), script_(std::move(script)), thread_([this] { run(); }) {}

ScriptedServer::~ScriptedServer() { finish(); }

// A second call, as the destructor makes after an explicit `finish`, skips the join and returns
// the same list.
std::vector<std::string> ScriptedServer::finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return received_;
}

void ScriptedServer::run() {
    std::size_t next = 0;
    int listening = 0;
    socklen_t length = sizeof listening;
    // A socket that is not listening (SO_ACCEPTCONN reads 0) is treated as a `LentSocket` channel;
    // if getsockopt fails, it is served as a listener.
    const bool lent = ::getsockopt(listener_, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && !listening;
    for (;;) {
        // Once stopping, serve only what is already waiting.
        const bool stopping = stop_.load();
        // While running, the 20 ms poll lets a stop be noticed quickly; once stopping, a
        // zero-timeout poll serves only what is already waiting.
        if (!waitReadable(listener_, stopping ? 0 : 20)) {
            if (stopping) return;
            continue;
        }
        UniqueFd connection(lent ? LentSocket::receive(listener_, 0)
                                 : UniqueFd(::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC)));
        if (!connection) {
            // A lending program that is gone leaves its channel hung up: nothing more will come.
            pollfd entry{listener_, POLLIN, 0};
            if (lent && ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0) return;
            continue;
        }
        Connection served(connection.get());
        // A connection past the end of the script runs no handler, is closed at once and is
        // recorded as an empty string.
        if (next < script_.size()) script_[next++](served);
        // The connection is closed, and a lending program told, before the record is published, so
        // a test woken by `waitForConnections` finds it already ended.
        connection.reset();
        if (lent) LentSocket::done(listener_);
        std::lock_guard lock(mutex_);
        received_.push_back(served.received());
        servedOne_.notify_all();
    }
}

bool ScriptedServer::waitForConnections(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Compares the total number served since the start, not the number served since this call.
    return servedOne_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= count; });
}

namespace Scripts {

ScriptedServer::Handler reply(std::string payload) {
    return [payload = std::move(payload)](ScriptedServer::Connection& c) {
        c.readRequest();
        c.sendPayload(payload);
    };
}

ScriptedServer::Handler replyWith(std::function<std::string()> payload) {
    return [payload = std::move(payload)](ScriptedServer::Connection& c) {
        c.readRequest();
        // `payload()` is called only after the request has arrived.
        c.sendPayload(payload());
    };
}

ScriptedServer::Handler closeAfterRequest() {
    return [](ScriptedServer::Connection& c) { c.readRequest(); };
}

ScriptedServer::Handler neverAnswer() {
    return [](ScriptedServer::Connection& c) {
        c.readRequest();
        c.waitForClose();
    };
}

}  // namespace Scripts

}  // namespace TessivaneSensors::Testing
