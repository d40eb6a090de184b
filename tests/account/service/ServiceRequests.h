#pragma once

// What the account tests share about their loopback service: its port and address, its JSON
// replies and the requests it received.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/account/NativeAccount.h"
#include "TessivaneSensors/platform/Url.h"
#include "support/TestHttpServer.h"
#include "tests/account/AccountFixture.h"

namespace TessivaneSensors::Testing {

constexpr std::uint16_t port = 3002;
inline const Url apiUrl = Url::parse("http://127.0.0.1:3002/access/").value();

inline std::string json(int status, const std::string& body, const std::string& type = "application/json") {
    return TestHttpServer::reply(status, body, {{"Content-Type", type}});
}

inline nlohmann::json bodyOf(const HttpRequest& request) { return nlohmann::json::parse(request.body); }

inline std::string hexSha256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    char out[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
    return out;
}

// Other test programs on this machine may send to the same port while it is held here (a report
// upload that expects nobody to listen), so only the account service's own paths are counted.

inline std::vector<HttpRequest> accountRequests(const TestHttpServer& server) {
    std::vector<HttpRequest> found;
    for (auto& request : server.requests())
        if (request.target.rfind("/access/auth/", 0) == 0) found.push_back(request);
    return found;
}

}  // namespace TessivaneSensors::Testing
