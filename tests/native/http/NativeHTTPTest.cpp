// HTTP reading against a real server on 127.0.0.1: bounded bodies, refused redirects, error
// statuses with the service's code, transport failures and cancellation.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <variant>

#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using Testing::HttpRequest;
using Testing::TestHttpServer;

// The port the test server listens on; get() and the redirect Location headers write 20081 into
// their URLs, so a change here must be made there too.
constexpr std::uint16_t port = 20081;

// Builds a request for `path` on the test server; most handlers here ignore the target, so the
// default "data" only matters where a handler branches on it.
NativeHTTP::Request get(const std::string& path = "data") {
    return NativeHTTP::Request(Url::parse("http://127.0.0.1:20081/" + path).value());
}

// What a read ended with: the body and status, or one of its failures.
struct Outcome {
    // Exactly one of the three fields is set per read: success holds the body and status code,
    // failure holds the read's own verdict, and urlError holds the transport's code.
    std::optional<std::pair<std::string, int>> success;
    std::optional<NativeHTTP::Failure> failure;
    std::optional<NativeURLError::Code> urlError;
};

// Runs one read on the shared session and sorts its result or exception into an Outcome.
// Exceptions of other types escape to the caller, so the head-check tests call NativeHTTP::read
// directly to catch HeadRefused.
Outcome readOnce(const NativeHTTP::Request& request, std::int64_t limit, bool reject,
                 std::optional<std::stop_token> stop = std::nullopt) {
    Outcome outcome;
    try {
        auto [body, response] = NativeHTTP::read(request, NativeURLSession::shared(), limit, reject, stop);
        outcome.success = std::pair{body, response.statusCode};
    } catch (const NativeHTTP::Failure& failure) {
        outcome.failure = failure;
    } catch (const NativeURLError& error) {
        outcome.urlError = error.code();
    }
    return outcome;
}

// Pins the length of the user agent string and the default body cap, so a change to either one
// fails here.
TEST(NativeHTTP, UserAgentIsTheFixedBrowserString) {
    EXPECT_EQ(NativeHTTP::userAgent().size(), 117u);
    EXPECT_EQ(NativeHTTP::maximumResponseBytes, 16384);
}

// One server reply and what the read must make of it: exactly one of expectBody and expectFailure
// is set, and headers are extra reply headers.
struct ReadCase {
    const char* name;
    int status;
    std::string body;
    // False makes the server send the body without a Content-Length, so the read must count bytes
    // as they arrive rather than judge the announcement.
    bool announceLength;
    std::int64_t limit;
    bool reject;
    std::optional<std::string> expectBody;  // success with this body
    std::optional<NativeHTTP::Failure> expectFailure;
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// The cases bracket the limit. A 100-byte body at limit 100 passes, while 101 bytes fail whether
// announced or streamed. With reject set, 204 and 299 pass, but 300, 302, 404 and 500 are refused.
// The service code is kept only from a JSON object whose "code" is a string, so text, {"code":7}
// and an array all give none.
TEST(NativeHTTP, ReadsWithinTheLimitAndJudgesStatusesAsAsked) {
    const std::string limitBody(100, 'x');
    const std::string overBody(101, 'x');
    const auto unavailable = NativeHTTP::Failure::responseUnavailable();
    auto refused = [](int status, std::optional<std::string> code = std::nullopt) {
        return NativeHTTP::Failure::responseRefused(status, std::move(code));
    };
    // With reject set, a refused status wins over the size check: the 101-byte 500 replies give
    // refused(500), not responseUnavailable.
    const std::vector<ReadCase> cases = {
        {"exactly the limit", 200, limitBody, true, 100, false, limitBody, std::nullopt},
        {"announced one over the limit", 200, overBody, true, 100, false, std::nullopt, unavailable},
        {"streamed one over the limit", 200, overBody, false, 100, false, std::nullopt, unavailable},
        {"unannounced within the limit", 200, limitBody, false, 100, false, limitBody, std::nullopt},
        {"limit zero, empty body", 200, "", true, 0, false, std::string(), std::nullopt},
        {"limit zero, one byte", 200, "x", true, 0, false, std::nullopt, unavailable},
        {"404 returned when not rejecting", 404, "missing", true, 100, false, std::string("missing"), std::nullopt},
        {"404 with a service code", 404, R"({"code":"no-such-user"})", true, 100, true, std::nullopt,
         refused(404, "no-such-user")},
        {"404 with text", 404, "not json", true, 100, true, std::nullopt, refused(404)},
        {"404 with a numeric code", 404, R"({"code":7})", true, 100, true, std::nullopt, refused(404)},
        {"404 with an array", 404, R"(["code"])", true, 100, true, std::nullopt, refused(404)},
        {"rejected and too long", 500, overBody, true, 100, true, std::nullopt, refused(500)},
        {"rejected and streaming too long", 500, overBody, false, 100, true, std::nullopt, refused(500)},
        {"204 is not rejected", 204, "", true, 100, true, std::string(), std::nullopt},
        {"299 is not rejected", 299, "ok", true, 100, true, std::string("ok"), std::nullopt},
        {"300 is rejected", 300, "", true, 100, true, std::nullopt, refused(300)},
        {"302 is never followed", 302, "moved", true, 100, false, std::string("moved"), std::nullopt,
         {{"Location", "http://127.0.0.1:20081/elsewhere"}}},
        {"302 rejected", 302, "moved", true, 100, true, std::nullopt, refused(302),
         {{"Location", "http://127.0.0.1:20081/elsewhere"}}},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server per case, destroyed at the end of the iteration, so requests() counts only
        // this case's requests.
        TestHttpServer server(port, [&](const HttpRequest&) {
            return TestHttpServer::reply(c.status, c.body, c.headers, c.announceLength);
        });
        // Each read here uses the case's own limit and reject flag, with no stop token.
        Outcome outcome = readOnce(get(), c.limit, c.reject);
        if (c.expectBody) {
            // The message prints the failure's text, or says a transport error when read threw
            // NativeURLError instead.
            ASSERT_TRUE(outcome.success) << (outcome.failure ? outcome.failure->what() : "transport error");
            EXPECT_EQ(outcome.success->first, *c.expectBody);
            EXPECT_EQ(outcome.success->second, c.status);
        } else {
            ASSERT_TRUE(outcome.failure);
            // Failure compares by case, status and code, so refused(404, "no-such-user") differs
            // from refused(404).
            EXPECT_EQ(*outcome.failure, *c.expectFailure) << outcome.failure->what();
        }
        EXPECT_EQ(server.requests().size(), 1u);  // a redirect is never followed
    }
}

TEST(NativeHTTP, AnAnnouncedLengthOverTheLimitIsRefusedBeforeTheBody) {
    // The body is shorter than announced: only the announcement can have refused it.
    TestHttpServer server(port, [](const HttpRequest&) {
        return std::string("HTTP/1.1 200 OK\r\nContent-Length: 101\r\nConnection: close\r\n\r\nshort");
    });
    // Limit 100 against the announced 101 is one over. Waiting for the body would instead have met
    // a 5-byte body and the closed connection.
    Outcome outcome = readOnce(get(), 100, false);
    ASSERT_TRUE(outcome.failure);
    EXPECT_EQ(*outcome.failure, NativeHTTP::Failure::responseUnavailable());
}

// The read sends method, target, body and headers exactly as set and adds no User-Agent; header()
// gives "" when a header is absent, as the cookie echo also shows.
TEST(NativeHTTP, SendsTheRequestAsPreparedAndAddsNothing) {
    TestHttpServer server(port, [](const HttpRequest&) { return TestHttpServer::reply(200, "{}"); });
    NativeHTTP::Request request = get("access/client-error");
    request.method = "POST";
    request.body = R"({"a":1})";
    // setValue takes the value first and the header name second.
    request.setValue("application/json", "Content-Type");
    request.setValue("E-1", "X-Client-Error-Event-Id");
    // Limit 100 leaves room for the 2-byte "{}" reply.
    ASSERT_TRUE(readOnce(request, 100, false).success);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/access/client-error");
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("X-Client-Error-Event-Id"), "E-1");
    EXPECT_EQ(requests[0].header("User-Agent"), "");
}

// Each of these three failures surfaces as NativeURLError, never as a NativeHTTP::Failure.
TEST(NativeHTTP, TransportFailuresAreUrlErrors) {
    // Nothing listens on 3002 (the folder's lock keeps it free).
    NativeHTTP::Request request(Url::parse("http://127.0.0.1:3002/").value());
    Outcome outcome = readOnce(request, 100, false);
    ASSERT_TRUE(outcome.urlError);
    EXPECT_EQ(*outcome.urlError, NativeURLError::cannotConnectToHost);

    // No server is running on 20081 yet, so getting unsupportedURL rather than cannotConnectToHost
    // shows the scheme is refused before any connection is tried.
    NativeHTTP::Request other(Url::parse("ftp://127.0.0.1:20081/").value());
    outcome = readOnce(other, 100, false);
    ASSERT_TRUE(outcome.urlError);
    EXPECT_EQ(*outcome.urlError, NativeURLError::unsupportedURL);

    // A service that answers in another protocol: a bad reply, not a bad address.
    TestHttpServer server(port, [](const HttpRequest&) { return std::string("SSH-2.0-x\r\n"); });
    // The handler answers with a non-HTTP greeting line: the connection succeeds, but the reply
    // cannot be parsed.
    outcome = readOnce(get(), 100, false);
    ASSERT_TRUE(outcome.urlError);
    EXPECT_EQ(*outcome.urlError, NativeURLError::badServerResponse);
}

// The handler holds every request for up to 20 s unless released, so no reply can arrive before
// the cancel. Both reject modes run against the same server.
TEST(NativeHTTP, CancellingDuringTheBodyEndsTheRead) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    TestHttpServer server(port, [&](const HttpRequest&) {
        std::unique_lock lock(mutex);
        released.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        return TestHttpServer::reply(200, "late");
    });
    for (bool reject : {false, true}) {
        std::stop_source stop;
        // The count before each round lets waitUntil see this round's request, not one left from
        // the round before.
        const std::size_t asked = server.requests().size();
        // Runs the read on its own thread so this thread can cancel it through the stop source's
        // token.
        auto pending = std::async(std::launch::async, [&] { return readOnce(get(), 100, reject, stop.get_token()); });
        // Cancelled while the server holds the request.
        Testing::waitUntil([&] { return server.requests().size() != asked; });
        // Cancels only once the server holds the request. The read must then return within 10 s
        // rather than wait out the handler's 20 s.
        stop.request_stop();
        ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        Outcome outcome = pending.get();
        // The reply never arrived, so even a rejecting read ends with the transport's error.
        ASSERT_TRUE(outcome.urlError);
        EXPECT_EQ(*outcome.urlError, NativeURLError::cancelled);
    }
    {
        // Frees the held handlers so they reply at once instead of waiting their full 20 s while
        // the server is torn down.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
}

// "/slow" is held until release and "/quick" is answered at once. Two reads go through `session`
// and its copy, while `other` is a separate session whose cancelAll must not touch them.
TEST(NativeHTTP, CancelAllEndsEveryTransferInFlightOnThatSessionOnly) {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    TestHttpServer server(port, [&](const HttpRequest& request) {
        if (request.target == "/quick") return TestHttpServer::reply(200, "quick");
        std::unique_lock lock(mutex);
        released.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        return TestHttpServer::reply(200, "late");
    });
    NativeURLSession session;
    NativeURLSession copy = session;  // copies are the same session
    // Returns nullopt when the read succeeds and the error code when it throws NativeURLError,
    // using read's default reject and stop arguments.
    auto readOn = [](const NativeURLSession& on, NativeHTTP::Request request) {
        try {
            NativeHTTP::read(request, on, 100);
            return std::optional<NativeURLError::Code>();
        } catch (const NativeURLError& error) {
            return std::optional<NativeURLError::Code>(error.code());
        }
    };
    // The server answers one connection at a time: the first holds it, the second waits in
    // the backlog. Both are in flight.
    auto first = std::async(std::launch::async, [&] { return readOn(session, get("slow")); });
    auto second = std::async(std::launch::async, [&] { return readOn(copy, get("slow")); });
    // Another session's cancel reaches neither of them.
    NativeURLSession other;
    other.cancelAll();
    // Still pending after 300 ms shows other.cancelAll did not reach the first read.
    EXPECT_EQ(first.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // On a loaded machine a transfer may not have started yet: cancel until both have ended.
    for (int round = 0; round < 200 && second.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
         ++round)
        copy.cancelAll();
    for (int round = 0; round < 200 && first.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready;
         ++round)
        session.cancelAll();
    // A zero wait only checks readiness, so these fail at once if either loop gave up.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(first.get(), NativeURLError::cancelled);
    EXPECT_EQ(second.get(), NativeURLError::cancelled);
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    // The session stays usable afterwards.
    EXPECT_EQ(readOn(session, get("quick")), std::nullopt);
}

// "/set" replies with a cookie and every other path echoes the Cookie header it received. A
// session built with httpShouldSetCookies keeps the cookie and shares it with its copies. Another
// session from the same configuration starts with none, and the plain and shared sessions never
// send one.
TEST(NativeHTTP, CookiesAreKeptPerSessionOnlyWhenAsked) {
    TestHttpServer server(port, [](const HttpRequest& request) {
        if (request.target == "/set")
            return TestHttpServer::reply(200, "set", {{"Set-Cookie", "sid=abc123; Path=/; HttpOnly"}});
        return TestHttpServer::reply(200, "cookie=" + request.header("Cookie"));
    });
    // Limit 100 covers every reply this handler sends.
    auto body = [](const NativeURLSession& session, const std::string& path) {
        return NativeHTTP::read(get(path), session, 100).first;
    };
    NativeURLSessionConfiguration keeping;
    keeping.httpShouldSetCookies = true;
    NativeURLSession withCookies(keeping);
    NativeURLSession otherWithCookies(keeping);
    NativeURLSession plain;

    body(withCookies, "set");
    EXPECT_EQ(body(withCookies, "echo"), "cookie=sid=abc123");
    NativeURLSession copy = withCookies;
    EXPECT_EQ(body(copy, "echo"), "cookie=sid=abc123");
    EXPECT_EQ(body(otherWithCookies, "echo"), "cookie=");

    body(plain, "set");
    EXPECT_EQ(body(plain, "echo"), "cookie=");
    EXPECT_EQ(body(NativeURLSession::shared(), "echo"), "cookie=");
}

// What a head check saw, and the error it raises to stop a transfer.
struct HeadRefused : std::runtime_error {
    HeadRefused() : std::runtime_error("head refused") {}
};

// The 100 Continue reply comes first, so the check must skip interim heads and see only the final
// 200.
TEST(NativeHTTP, TheHeadCheckSeesTheFinalHeadOnceAndItsErrorEndsTheRead) {
    // An interim 100 reply first: the check sees only the final head, and it runs before the
    // read's own length test (the announced length is above the limit).
    TestHttpServer server(port, [](const HttpRequest&) {
        return "HTTP/1.1 100 Continue\r\n\r\n" +
               TestHttpServer::reply(200, std::string(50, 'x'), {{"Content-Type", "text/plain"}});
    });
    std::vector<NativeHTTP::Response> seen;
    NativeHTTP::Request request = get();
    // A check that returns normally lets the read go on to the body.
    request.responseHeadCheck = [&](const NativeHTTP::Response& response) { seen.push_back(response); };
    Outcome passed = readOnce(request, 100, false);
    ASSERT_TRUE(passed.success);
    EXPECT_EQ(passed.success->first, std::string(50, 'x'));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].statusCode, 200);
    EXPECT_EQ(seen[0].expectedContentLength, 50);
    // Headers are looked up without regard to case: "content-type" finds the "Content-Type" the
    // server sent.
    EXPECT_EQ(seen[0].value("content-type"), "text/plain");
    EXPECT_EQ(seen[0].url, request.url);

    seen.clear();
    request.responseHeadCheck = [&](const NativeHTTP::Response& response) {
        seen.push_back(response);
        throw HeadRefused();
    };
    // Limit 10 is below the announced 50, so the read's own length test would throw a Failure.
    // Getting HeadRefused shows the check ran first.
    EXPECT_THROW(NativeHTTP::read(request, NativeURLSession::shared(), 10), HeadRefused);
    EXPECT_EQ(seen.size(), 1u);
}

TEST(NativeHTTP, AHeadCheckErrorEndsTheTransferBeforeTheBodyIsSent) {
    // The server sends the head and holds the body back until the test ends: a read that
    // waited for any body byte would not return.
    std::atomic<bool> done{false};
    TestHttpServer server(port, [&](const HttpRequest&, const TestHttpServer::Send& send) {
        // send returns false once the client has gone, and the handler stops there. The empty
        // sends in the loop detect that while the body is held back.
        if (!send(TestHttpServer::head(200, {{"Content-Length", "5"}}))) return;
        while (!done && send("")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        send("late!");
    });
    NativeHTTP::Request request = get();
    // A 30 s timeout would outlast the 10 s wait below, so only the check's error can end the read
    // in time.
    request.timeoutInterval = 30;
    request.responseHeadCheck = [](const NativeHTTP::Response&) { throw HeadRefused(); };
    auto pending = std::async(std::launch::async, [&] {
        try {
            NativeHTTP::read(request, NativeURLSession::shared(), 100);
        } catch (const HeadRefused&) {
            return true;
        } catch (...) {
        }
        return false;
    });
    // Ready within 10 s means the read ended on the head alone.
    EXPECT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // Lets the handler leave its loop, send the body and return.
    done = true;
    // The task returns true only when the read threw HeadRefused. A normal return or any other
    // exception gives false.
    EXPECT_TRUE(pending.get());
}

TEST(NativeHTTP, TheResourceLimitEndsATransferThatKeepsTrickling) {
    // One byte every 20 ms never trips the idle limit; only the whole-transfer limit stops it.
    TestHttpServer server(port, [](const HttpRequest&, const TestHttpServer::Send& send) {
        // 40 bytes at 20 ms apart take about 0.8 s in all, with every gap far below the idle
        // limit.
        if (!send(TestHttpServer::head(200, {{"Content-Length", "40"}}))) return;
        for (int i = 0; i < 40 && send("x"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    NativeURLSessionConfiguration limited = NativeURLSessionConfiguration::ephemeral();
    // Pins the ephemeral configuration's default whole-transfer limit before it is lowered.
    EXPECT_EQ(limited.timeoutIntervalForResource, 604800.0);
    // 0.3 s is well under the roughly 0.8 s the trickle needs, so only this limit can end the
    // transfer.
    limited.timeoutIntervalForResource = 0.3;
    NativeURLSession session(limited);
    try {
        NativeHTTP::read(get(), session, 100);
        ADD_FAILURE() << "the trickle was read whole";
    } catch (const NativeURLError& error) {
        EXPECT_EQ(error.code(), NativeURLError::timedOut);
    }

    // The same trickle under the default limit is read whole.
    auto [body, response] = NativeHTTP::read(get(), NativeURLSession::shared(), 100);
    // The shared session's default limits let the same 40-byte trickle complete.
    EXPECT_EQ(body, std::string(40, 'x'));
}

// With the 2 s idle limit: 3500 ms of silence exceeds 2000 ms plus the up-to-1 s detection slack,
// while 500 ms does not. Six bytes 600 ms apart take 3 s in all but never pause for 2 s. A 3500 ms
// pause after two bytes times out midway.
TEST(NativeHTTP, TheIdleLimitCountsSilenceInEitherDirection) {
    // A reply that starts after a stretch of silence longer than the limit (by more than the
    // second the limit may take to notice) is never read; bytes that keep coming, each within
    // the limit, are read whole however long they take in all.
    struct Case {
        const char* name;
        std::chrono::milliseconds silenceBeforeReply;
        int trickledBytes;
        std::chrono::milliseconds pauseBetweenBytes;
        bool timesOut;
    };
    const Case cases[] = {
        {"silent beyond the limit", std::chrono::milliseconds(3500), 0, {}, true},
        {"silent within the limit", std::chrono::milliseconds(500), 0, {}, false},
        {"trickling past the limit in all", std::chrono::milliseconds(0), 6, std::chrono::milliseconds(600), false},
        {"silent midway through the body", std::chrono::milliseconds(0), 2, std::chrono::milliseconds(3500), true},
    };
    for (const Case& c : cases) {
        std::mutex mutex;
        std::condition_variable finished;
        bool clientDone = false;
        // Waits up to `pause` or until the client has gone, whichever comes first.
        const auto pauseFor = [&](std::chrono::milliseconds pause) {
            std::unique_lock lock(mutex);
            return !finished.wait_for(lock, pause, [&] { return clientDone; });
        };
        TestHttpServer server(port, [&](const HttpRequest&, const TestHttpServer::Send& send) {
            if (!pauseFor(c.silenceBeforeReply)) return;
            // A case with no trickle sends the 2-byte "ok" as its body.
            const int length = c.trickledBytes == 0 ? 2 : c.trickledBytes;
            if (!send(TestHttpServer::head(200, {{"Content-Length", std::to_string(length)}}))) return;
            if (c.trickledBytes == 0) {
                send("ok");
                return;
            }
            for (int i = 0; i < c.trickledBytes; ++i) {
                // There is no pause after the last byte, so a finished trickle returns at once.
                if (!send("x") || (i + 1 < c.trickledBytes && !pauseFor(c.pauseBetweenBytes))) return;
            }
        });
        NativeHTTP::Request request = get();
        request.method = "POST";
        request.body = std::string(1 << 20, 'u');  // sending it is no progress of the reply
        // This is the idle limit the cases measure against.
        request.timeoutInterval = 2.0;
        const auto started = std::chrono::steady_clock::now();
        const Outcome outcome = readOnce(request, 100, false);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        {
            // Setting clientDone under the lock and notifying wakes a handler still in pauseFor,
            // so it returns before the server for the next case binds the port.
            std::lock_guard lock(mutex);
            clientDone = true;
        }
        finished.notify_all();
        if (c.timesOut) {
            EXPECT_EQ(outcome.urlError, NativeURLError::timedOut) << c.name;
            // At least 2000 ms shows the idle limit ended the read, not an earlier failure.
            EXPECT_GE(elapsed, std::chrono::milliseconds(2000)) << c.name;
        } else {
            EXPECT_TRUE(outcome.success) << c.name;
        }
    }
}

// Pins the debug text of each Failure case, including how a present code is printed.
TEST(NativeHTTP, FailuresDescribeThemselvesAsTheirCase) {
    EXPECT_EQ(NativeHTTP::Failure::responseUnavailable().nativeError().debugDescription(),
              "TessivaneSensors.NativeHTTP.Failure.responseUnavailable");
    EXPECT_EQ(NativeHTTP::Failure::responseRefused(404, "x").nativeError().debugDescription(),
              "TessivaneSensors.NativeHTTP.Failure.responseRefused(status: 404, code: Optional(\"x\"))");
}

}  // namespace
}  // namespace TessivaneSensors
