// Authentication against a real server and real proxies on 127.0.0.1: with a user and password
// at hand, a server or proxy that asks for Negotiate or NTLM gets no such attempt, only Basic;
// Kerberos, GSSAPI and NTLM code, and what it would read, never starts.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "support/TestHttpServer.h"

namespace TessivaneSensors {
namespace {

using Testing::HttpRequest;
using Testing::TestHttpServer;

constexpr std::uint16_t port = 20081;

/// The proxy variables libcurl reads, cleared while it lives but for the one it sets.
class ProxyEnvironment {
public:
    ProxyEnvironment(const char* name, const std::string& value) {
        for (const char* variable : {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                                     "NO_PROXY", "no_proxy"}) {
            if (const char* previous = std::getenv(variable)) saved_[variable] = previous;
            ::unsetenv(variable);
        }
        ::setenv(name, value.c_str(), 1);
        set_ = name;
    }
    ~ProxyEnvironment() {
        ::unsetenv(set_.c_str());
        for (const auto& [variable, value] : saved_) ::setenv(variable.c_str(), value.c_str(), 1);
    }
    ProxyEnvironment(const ProxyEnvironment&) = delete;
    ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

private:
    std::map<std::string, std::string> saved_;
    std::string set_;
};

/// Reads `address` once, for what it makes the server or proxy see; the outcome does not matter.
void readOnce(const std::string& address) {
    try {
        NativeHTTP::read(NativeHTTP::Request(Url::parse(address).value()), NativeURLSession::shared(), 1024);
    } catch (const std::exception&) {
    }
}

/// The authorization schemes named in `header` of each request ("" when it carried none).
std::vector<std::string> schemes(const std::vector<HttpRequest>& requests, const std::string& header) {
    std::vector<std::string> found;
    for (const HttpRequest& request : requests) {
        const std::string value = request.header(header);
        found.push_back(value.substr(0, value.find(' ')));
    }
    return found;
}

std::vector<std::pair<std::string, std::string>> negotiateOrNtlm(const std::string& header) {
    return {{header, "Negotiate"}, {header, "NTLM"}};
}

TEST(NativeHTTPAuthentication, AServerAskingForNegotiateOrNtlmGetsBasicOnly) {
    TestHttpServer server(port, [](const HttpRequest&) {
        return TestHttpServer::reply(401, "", negotiateOrNtlm("WWW-Authenticate"));
    });
    readOnce("http://user:secret@127.0.0.1:20081/data");
    EXPECT_EQ(schemes(server.requests(), "Authorization"), std::vector<std::string>{"Basic"});
}

TEST(NativeHTTPAuthentication, AProxyAskingForNegotiateOrNtlmGetsBasicOnly) {
    TestHttpServer proxy(port, [](const HttpRequest&) {
        return TestHttpServer::reply(407, "", negotiateOrNtlm("Proxy-Authenticate"));
    });
    const ProxyEnvironment environment("http_proxy", "http://user:secret@127.0.0.1:20081");
    readOnce("http://sensors.invalid/data");
    const std::vector<HttpRequest> requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u) << "the proxy was not used, or asked again";
    EXPECT_EQ(requests[0].target, "http://sensors.invalid/data");
    EXPECT_EQ(schemes(requests, "Proxy-Authorization"), std::vector<std::string>{"Basic"});
}

TEST(NativeHTTPAuthentication, ASocks5ProxyIsOfferedNoGssapi) {
    // A SOCKS5 proxy hears the methods the client can use first; it refuses them all and hangs up.
    const UniqueFd listener(Testing::listenOnLoopback(port, 4));

    std::optional<std::string> greeting;
    std::thread proxy([&] {
        pollfd pending{listener.get(), POLLIN, 0};
        if (::poll(&pending, 1, 30000) != 1) return;
        const UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) return;
        std::string bytes;
        // Version 5, the number of methods, then that many method numbers.
        while (bytes.size() < 2 || bytes.size() < std::size_t{2} + static_cast<unsigned char>(bytes[1])) {
            pollfd readable{connection.get(), POLLIN, 0};
            char buffer[64];
            if (::poll(&readable, 1, 30000) != 1) return;
            const ssize_t got = ::recv(connection.get(), buffer, sizeof buffer, 0);
            if (got <= 0) return;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        greeting = bytes;
        (void)::send(connection.get(), "\x05\xff", 2, MSG_NOSIGNAL);  // no acceptable method
    });
    {
        const ProxyEnvironment environment("all_proxy", "socks5h://user:secret@127.0.0.1:20081");
        readOnce("http://sensors.invalid/data");
    }
    proxy.join();
    ASSERT_TRUE(greeting) << "the proxy was not used";
    // No authentication, and user name and password: nothing else (GSSAPI is method 1).
    EXPECT_EQ(*greeting, std::string("\x05\x02\x00\x02", 4));
}

}  // namespace
}  // namespace TessivaneSensors
