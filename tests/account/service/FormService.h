#pragma once

// A loopback website for the form tests: the service address http://127.0.0.1:3002/access/,
// a csrf preparation that sets a cookie, a visitor session from "auth/check", and form replies
// the test chooses. The forms use the test's own account client; error reports stay local.

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "TessivaneSensors/account/WebsiteForms.h"
#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "support/TestHttpServer.h"
#include "tests/account/AccountFixture.h"

namespace TessivaneSensors::Testing {

inline const std::string formApi = "http://127.0.0.1:3002/access/";
inline const std::string goodCsrf =
    std::string(64, 'a') + "." + "1700000000000" + "." + std::string(32, '0') + std::string(32, 'f');

inline std::string jsonReply(int status, const std::string& body, const std::string& type = "application/json",
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", type);
    return TestHttpServer::reply(status, body, headers);
}

class FormServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        setClientConfig(NativeClientConfig(Url::parse(formApi)));
        WebsiteForms::setAccount(world.account);
    }
    void TearDown() override {
        server.reset();
        setClientConfig(NativeClientConfig(std::nullopt));
        WebsiteForms::setAccount(NativeAccount::shared());
    }

    /// Starts the website; `formReply` answers the form posts.
    void serve() {
        server = std::make_unique<TestHttpServer>(3002, [this](const HttpRequest& request) {
            std::lock_guard lock(mutex);
            if (request.target.rfind("/access/support/prepare", 0) == 0) return prepareReply;
            if (request.target.rfind("/access/auth/check", 0) == 0) return checkReply;
            return formReply;
        });
    }

    /// Every request but error reports, in arrival order.
    std::vector<HttpRequest> sent() const {
        std::vector<HttpRequest> found;
        for (auto& request : server->requests())
            if (request.target.rfind("/access/client-error", 0) != 0) found.push_back(request);
        return found;
    }
    std::vector<std::string> targets() const {
        std::vector<std::string> found;
        for (auto& request : sent()) found.push_back(request.target);
        return found;
    }

    Url address(const std::string& path) const { return Url::parse(formApi + path).value(); }

    AccountWorld world;
    std::mutex mutex;
    std::string prepareReply = jsonReply(200, R"({"ok":true,"csrf":")" + goodCsrf + R"("})", "application/json",
                                         {{"Set-Cookie", "website=cookie-1; Path=/"}});
    std::string checkReply = jsonReply(200, R"({"sessionId":"sess-1"})");
    std::string formReply = jsonReply(200, R"({"ok":true})");
    std::unique_ptr<TestHttpServer> server;
};

/// The kind of submission error `body` ends with; absent when it ends otherwise.
template <class Body>
std::optional<WebsiteForms::SubmissionError> submissionErrorOf(Body&& body) {
    try {
        body();
    } catch (const WebsiteForms::SubmissionError& error) {
        return error;
    }
    return std::nullopt;
}

}  // namespace TessivaneSensors::Testing
