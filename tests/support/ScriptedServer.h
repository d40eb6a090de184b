#pragma once

// A server for client tests: it accepts the connections of a listening socket one after another
// on its own thread and runs the next handler of its script on each, recording every byte it
// read. Handlers play the companion's side (or a broken or hostile one); every blocking step is
// bounded, so a misbehaving client cannot hang a test.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace TessivaneSensors::Testing {

class ScriptedServer {
public:
    class Connection {
    public:
        explicit Connection(int fd) : fd_(fd) {}
        int fd() const { return fd_; }

        /// Reads exactly `count` bytes (waiting at most 10 s); absent when the client closes
        /// or stops sending first. Whatever arrived is recorded either way.
        std::optional<std::string> read(std::size_t count);
        /// Reads one request as the companion does: the 9-byte word and, after the words that
        /// carry one, the 4-byte big-endian length and the body. Gives every byte read.
        std::string readRequest();
        /// Writes bytes as they are (ignoring a client that has gone).
        void send(std::string_view bytes);
        /// Writes a 4-byte big-endian length and then `payload`.
        void sendPayload(std::string_view payload);
        /// Waits until the client closes its end (at most 10 s), recording anything it sends.
        void waitForClose();
        const std::string& received() const { return received_; }

    private:
        int fd_;
        std::string received_;
    };

    using Handler = std::function<void(Connection&)>;

    /// Starts serving `listener` (not owned; it must outlive the server): a listening socket, or
    /// the channel of a `LentSocket` whose sealed program accepts and lends each connection.
    ScriptedServer(int listener, std::vector<Handler> script);
    /// Stops and joins (as `finish`).
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    /// Stops after serving any connection already waiting, joins the thread and gives what
    /// each accepted connection read, in order. Connections beyond the script are accepted
    /// and closed at once.
    std::vector<std::string> finish();

    /// Waits (at most 10 s) until `count` connections have been served. A lent connection
    /// reaches the server only once the sealed program has accepted it, which a client that
    /// refuses the program at once does not wait for.
    bool waitForConnections(std::size_t count);

private:
    void run();

    int listener_;
    std::vector<Handler> script_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable servedOne_;
    std::vector<std::string> received_;
    std::thread thread_;
};

/// Handlers for common behaviours.
namespace Scripts {
/// Reads the request and answers with `payload` behind its length.
ScriptedServer::Handler reply(std::string payload);
/// Reads the request and answers with a payload built at that moment (for fresh uptimes).
ScriptedServer::Handler replyWith(std::function<std::string()> payload);
/// Reads the request and closes without a reply.
ScriptedServer::Handler closeAfterRequest();
/// Reads the request and then never answers, until the client gives up.
ScriptedServer::Handler neverAnswer();
}  // namespace Scripts

}  // namespace TessivaneSensors::Testing
