#pragma once

// A stand-in of the tracking service on 127.0.0.1:3001: it records every request with its
// packets decoded (the line in the address and the lines of the body) and answers with what
// the test chooses; by default "p:P1" to a page line and an empty 200 reply to anything else.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "support/TestHttpServer.h"
#include "tracking/TrackingFixture.h"

namespace TessivaneSensors::Testing {

inline std::string decodePacket(const std::string& encoded) {
    return decodeBase64Url(encoded.substr(encoded.empty() ? 0 : 1));  // the first letter carries nothing
}

struct TrackingRequest {
    HttpRequest raw;
    std::string line;                   ///< the packet in the address, decoded
    std::vector<std::string> further;   ///< the packets of the body, decoded
};

/// The request of a line that goes alone: a POST of the packet in the address, a "null" body,
/// plain text and the program's user agent.
inline void expectLoneLineRequest(const TrackingRequest& request) {
    EXPECT_EQ(request.raw.method, "POST");
    EXPECT_TRUE(request.raw.target.starts_with("/ostrel/"));
    EXPECT_EQ(request.raw.body, "null");
    EXPECT_EQ(request.raw.header("Content-Type"), "text/plain;charset=UTF-8");
    EXPECT_EQ(request.raw.header("User-Agent"), NativeHTTP::userAgent());
}

class TrackingService {
public:
    static constexpr std::uint16_t port = 3001;
    static std::string address() { return "http://127.0.0.1:3001/"; }

    /// The raw reply to a request whose address packet is `line`.
    using Answer = std::function<std::string(const std::string& line)>;
    /// The raw reply to a whole request (its body included).
    using RequestAnswer = std::function<std::string(const TrackingRequest& request)>;

    static std::string acknowledgePages(const std::string& line) {
        return TestHttpServer::reply(200, line.starts_with("1|") ? "p:P1" : "");
    }

    explicit TrackingService(Answer answer = acknowledgePages)
        : TrackingService(RequestAnswer([answer = std::move(answer)](const TrackingRequest& request) {
              return answer ? answer(request.line) : acknowledgePages(request.line);
          })) {}

    explicit TrackingService(RequestAnswer answer)
        : state_(std::make_shared<State>()),
          server_(port, [state = state_](const HttpRequest& request) {
              TrackingRequest decoded{request, {}, {}};
              const std::string prefix = "/ostrel/";
              if (request.target.starts_with(prefix)) decoded.line = decodePacket(request.target.substr(prefix.size()));
              if (request.body != "null") {
                  auto body = nlohmann::json::parse(request.body, nullptr, false);
                  if (body.is_array())
                      for (auto& item : body)
                          if (item.is_string()) decoded.further.push_back(decodePacket(item.get<std::string>()));
              }
              std::lock_guard lock(state->mutex);
              state->requests.push_back(decoded);
              return state->answer ? state->answer(decoded) : acknowledgePages(decoded.line);
          }) {
        std::lock_guard lock(state_->mutex);
        state_->answer = std::move(answer);
    }

    std::vector<TrackingRequest> requests() const {
        std::lock_guard lock(state_->mutex);
        return state_->requests;
    }

    /// Every packet received, in the order they were sent (address first, then the body).
    std::vector<std::string> lines() const {
        std::vector<std::string> all;
        for (auto& request : requests()) {
            all.push_back(request.line);
            all.insert(all.end(), request.further.begin(), request.further.end());
        }
        return all;
    }

private:
    struct State {
        mutable std::mutex mutex;
        RequestAnswer answer;
        std::vector<TrackingRequest> requests;
    };
    std::shared_ptr<State> state_;
    TestHttpServer server_;
};

}  // namespace TessivaneSensors::Testing
