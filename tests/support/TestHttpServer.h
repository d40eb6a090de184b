#pragma once

// A small HTTP/1.1 server on 127.0.0.1 for tests that talk to a real server: it accepts one
// request per connection, hands it to the test's handler and writes back the raw bytes the
// handler returns (so a test can send any status, header or malformed reply), then closes.
// Plain http is only allowed to ports 20081, 3001 and 3002: test folders that use this server
// hold those ports through their RESOURCE_LOCK file.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace TessivaneSensors::Testing {

struct HttpRequest {
    std::string method;
    std::string target;  ///< path and query as sent
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    /// The first header of that name (case-insensitive), or empty.
    std::string header(const std::string& name) const;
};

/// A TCP socket listening on 127.0.0.1:`port` with `backlog` (SO_REUSEADDR, close-on-exec),
/// waiting up to 10 seconds for another program to let the port go; throws when it cannot
/// listen. The caller owns the descriptor. For tests that speak something other than HTTP there.
int listenOnLoopback(std::uint16_t port, int backlog);

class TestHttpServer {
public:
    /// Returns the raw reply bytes; an empty string closes without a reply.
    using Handler = std::function<std::string(const HttpRequest&)>;

    /// Writes raw reply bytes as the test chooses (in pieces, with pauses); `send` answers false
    /// once the client has gone or the server is stopping, and the handler should then return.
    using Send = std::function<bool(const std::string& bytes)>;
    using StreamHandler = std::function<void(const HttpRequest&, const Send& send)>;

    /// Binds 127.0.0.1:`port` (SO_REUSEADDR) and starts serving on a thread of its own. With
    /// `concurrent`, every connection is served on a thread of its own, so a handler may wait
    /// for another request (a test that acts from inside a reply while its client waits).
    TestHttpServer(std::uint16_t port, Handler handler, bool concurrent = false);
    /// The same, for replies written piece by piece.
    TestHttpServer(std::uint16_t port, StreamHandler handler);
    ~TestHttpServer();
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

    /// Every request received so far.
    std::vector<HttpRequest> requests() const;

    /// The head of a reply: status line, Connection: close, the headers and the blank line.
    static std::string head(int status, const std::vector<std::pair<std::string, std::string>>& headers = {});

    /// A complete reply: status line, Content-Length (unless `withLength` is false, in which
    /// case the connection's end marks the body's end), the extra headers, and the body.
    static std::string reply(int status, const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers = {},
                             bool withLength = true);

private:
    void listen();
    void serve();
    void serveConnection(int fd);

    std::uint16_t port_;
    Handler handler_;
    StreamHandler streamHandler_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<HttpRequest> requests_;
    bool concurrent_ = false;
    std::vector<std::thread> connections_;  // only touched by the serving thread
    std::thread thread_;
};

}  // namespace TessivaneSensors::Testing
