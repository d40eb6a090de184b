/*
 * The server's thread polls the listener every 50 ms and accepts each connection, serving it
 * inline or, when concurrent, on a thread of its own. Serving parses one request and records it
 * under the mutex. The plain or streaming handler then writes the reply, and the socket is shut
 * down and closed. The destructor sets `stopping_` and joins the accept thread, which first joins
 * every connection thread, before it closes the listener. `listenOnLoopback` is the
 * bind-and-listen step, and it retries a busy port.
 */
#include "support/TestHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace TessivaneSensors::Testing {

namespace {

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Reads until the blank line, each recv waiting at most 5 s; bytes after it begin the body. False
// when the client goes quiet or closes before the head or the body is complete.
bool readRequest(int fd, HttpRequest& request) {
    std::string data;
    char buffer[4096];
    std::size_t headerEnd = std::string::npos;
    while (headerEnd == std::string::npos) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(n));
        headerEnd = data.find("\r\n\r\n");
    }
    std::string head = data.substr(0, headerEnd);
    std::string rest = data.substr(headerEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string requestLine = head.substr(0, lineEnd);
    // For "GET /a?b=1 HTTP/1.1": s1 = 3 and s2 = 10, so the method is "GET" and the target is
    // substr(4, 6) = "/a?b=1".
    std::size_t s1 = requestLine.find(' ');
    std::size_t s2 = requestLine.find(' ', s1 + 1);
    request.method = requestLine.substr(0, s1);
    request.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
    // A head with no CRLF holds only the request line, so the header loop is skipped.
    std::size_t position = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (position < head.size()) {
        std::size_t next = head.find("\r\n", position);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(position, next - position);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            request.headers.emplace_back(line.substr(0, colon), value);
        }
        position = next + 2;
    }
    std::size_t length = 0;
    std::string lengthText = request.header("Content-Length");
    // Without Content-Length the body is empty, whatever followed the head.
    if (!lengthText.empty()) length = std::stoul(lengthText);
    while (rest.size() < length) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        rest.append(buffer, static_cast<std::size_t>(n));
    }
    // Bytes beyond Content-Length are dropped, since each connection carries one request.
    request.body = rest.substr(0, length);
    return true;
}

bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        // False once the client has gone; MSG_NOSIGNAL avoids SIGPIPE.
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string HttpRequest::header(const std::string& name) const {
    for (auto& [key, value] : headers)
        if (equalsIgnoringCase(key, name)) return value;
    return {};
}

TestHttpServer::TestHttpServer(std::uint16_t port, Handler handler, bool concurrent)
    : port_(port), handler_(std::move(handler)), concurrent_(concurrent) {
    listen();
}

TestHttpServer::TestHttpServer(std::uint16_t port, StreamHandler handler)
    : port_(port), streamHandler_(std::move(handler)) {
    listen();
}

int listenOnLoopback(std::uint16_t port, int backlog) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) throw std::runtime_error("socket failed");
    int one = 1;
    // SO_REUSEADDR lets the port be bound again while connections of an earlier run linger in
    // TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Another program on this machine may hold the port for a moment (a parallel build's
    // tests): wait a little for it rather than fail at once.
    int bound = -1;
    // 100 attempts 100 ms apart give the roughly 10 s wait; any error other than EADDRINUSE stops
    // at once.
    for (int attempt = 0; attempt < 100; ++attempt) {
        bound = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (bound == 0 || errno != EADDRINUSE) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (bound != 0 || ::listen(listener, backlog) != 0) {
        // errno is saved before `close` can change it.
        const int error = errno;
        ::close(listener);
        throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(error));
    }
    return listener;
}

void TestHttpServer::listen() {
    listener_ = listenOnLoopback(port_, 16);
    // The thread starts only once `listener_` is set, since `serve` polls it.
    thread_ = std::thread([this] { serve(); });
}

TestHttpServer::~TestHttpServer() {
    stopping_ = true;
    // Joining before closing keeps `serve` from polling a closed descriptor; a handler that never
    // returns makes this wait forever.
    thread_.join();
    ::close(listener_);
}

std::vector<HttpRequest> TestHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void TestHttpServer::serve() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms poll lets `stopping_` be seen soon; a failed accept is ignored.
        if (poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (concurrent_)
            connections_.emplace_back([this, fd] { serveConnection(fd); });
        else
            serveConnection(fd);
    }
    // Connection threads are joined only on stop, so `connections_` grows by one per concurrent
    // connection.
    for (auto& connection : connections_) connection.join();
}

void TestHttpServer::serveConnection(int fd) {
    HttpRequest request;
    if (readRequest(fd, request)) {
        {
            std::lock_guard lock(mutex_);
            // Recorded before the handler runs, so a handler calling `requests()` already sees it.
            requests_.push_back(request);
        }
        if (streamHandler_) {
            // `send` turns false once stopping, so a streaming handler ends and the destructor's
            // joins can finish.
            streamHandler_(request, [&](const std::string& bytes) { return !stopping_ && sendAll(fd, bytes); });
        } else {
            std::string reply = handler_(request);
            if (!reply.empty()) sendAll(fd, reply);
        }
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

std::string TestHttpServer::head(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
    // No Content-Length here: a body written after this head ends when the connection closes. The
    // reason phrase is "Status" for every code.
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\nConnection: close\r\n";
    for (auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text + "\r\n";
}

std::string TestHttpServer::reply(int status, const std::string& body,
                                  const std::vector<std::pair<std::string, std::string>>& headers, bool withLength) {
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Status\r\nConnection: close\r\n";
    // With `withLength` false, the client must read to the connection's end to get the body.
    if (withLength) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    for (auto& [name, value] : headers) text += name + ": " + value + "\r\n";
    return text + "\r\n" + body;
}

}  // namespace TessivaneSensors::Testing
