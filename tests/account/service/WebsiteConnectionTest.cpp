// The website connection against a loopback service: the website root and its own sessions, the
// pending logout sent before a session is asked for, cancellation, and the session loop that
// reports each distinct failure once and waits between attempts.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "TessivaneSensors/account/NativeWebsiteConnection.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "support/TestHttpServer.h"
#include "tests/account/AccountFixture.h"
#include "tests/account/service/ServiceRequests.h"

namespace TessivaneSensors {
namespace {

using Testing::AccountWorld;
using Testing::HttpRequest;
using Testing::TestHttpServer;
using Testing::json;
using Testing::port;

const Url site = Url::parse("http://127.0.0.1:3002/").value();

// Lists the targets of the account requests the server has seen, in arrival order, so a test can
// slice off those made before the step it checks.
std::vector<std::string> targets(const TestHttpServer& server) {
    std::vector<std::string> found;
    for (const auto& request : Testing::accountRequests(server)) found.push_back(request.target);
    return found;
}

// A connection trims its address to the bare root and derives the API address from it. It owns two
// sessions with their own timeouts, plus an account client of its own.
TEST(WebsiteConnection, KeepsTheBareRootAndSessionsOfItsOwn) {
    AccountWorld world;
    auto connection = std::make_shared<NativeWebsiteConnection>(
        Url::parse("http://127.0.0.1:3002/pricing/plans?ref=x#top").value(), world.store);
    EXPECT_EQ(connection->baseURL().absoluteString(), "http://127.0.0.1:3002/");
    EXPECT_EQ(connection->apiUrl().absoluteString(), "http://127.0.0.1:3002/access/");

    // The website session allows 15 s per request and 30 s per resource. The account client's
    // session allows 20 s and 40 s, and both keep cookies.
    const auto& website = connection->session().configuration();
    EXPECT_EQ(website.timeoutIntervalForRequest, 15);
    EXPECT_EQ(website.timeoutIntervalForResource, 30);
    EXPECT_TRUE(website.httpShouldSetCookies);
    const auto& account = connection->account().session().configuration();
    EXPECT_EQ(account.timeoutIntervalForRequest, 20);
    EXPECT_EQ(account.timeoutIntervalForResource, 40);
    EXPECT_TRUE(account.httpShouldSetCookies);
    // Each connection has its own account client, not the process-wide shared one.
    EXPECT_NE(&connection->account(), &NativeAccount::shared());

    // Two connections on one store share the saved session, not their account clients.
    world.set("sessionId", "saved-1");
    NativeWebsiteConnection other(site, world.store);
    // No test server runs in this test, so both calls are answered from the value saved in the
    // store.
    EXPECT_EQ(connection->ensureSessionId(), "saved-1");
    EXPECT_EQ(other.ensureSessionId(), "saved-1");
    EXPECT_NE(&other.account(), &connection->account());
}

TEST(WebsiteConnection, AnAddressThatCannotBeSplitIsKeptAndReportedWithoutItsQuery) {
    // The capture is in place before the connection is built so that a warning raised during
    // construction is caught.
    SystemLog::Capture capture;
    AccountWorld world;
    auto given = Url::parse("https://example.com/{form}?sessionId=secret-in-query");
    ASSERT_TRUE(given);
    NativeWebsiteConnection connection(*given, world.store);
    EXPECT_EQ(connection.baseURL(), *given);
    ASSERT_TRUE(capture.waitFor("NativeWebsiteConnection.init"));
    // Waits on error delivery before counting, so a second copy of the warning would show up in
    // the count.
    NativeErrorDelivery::shared().wait(10);
    auto lines = capture.linesContaining("NativeWebsiteConnection.init");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("The base URL could not be split into components; using it unchanged."),
              std::string::npos);
    // Every captured line is searched, not only the init ones, so the query value may appear
    // nowhere in the log.
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("secret-in-query"), std::string::npos) << line;
}

// After a sign-out that could not reach the service, the next session through the connection
// sends the kept logout first and the key goes once the service confirms it.
TEST(WebsiteConnection, SendsAPendingLogoutBeforeAskingForASession) {
    // Until this flips, every request gets a 500. The sign-out below therefore cannot reach the
    // service and keeps the old session as a pending logout.
    bool reachable = false;
    TestHttpServer server(port, [&](const HttpRequest& request) {
        if (!reachable) return json(500, "{}");
        // Once reachable, the logout is confirmed and any other target, here the session check,
        // hands out a new session.
        if (request.target == "/access/auth/logout") return json(200, R"({"ok":true})");
        return json(200, R"({"sessionId":"visitor-2"})");
    });
    AccountWorld world;
    world.set("sessionId", "old-session");
    world.set("email", "a@x");
    world.account.signOut(Url::parse("http://127.0.0.1:3002/access/").value());
    ASSERT_EQ(world.text("pendingLogout"), "old-session");
    // These are the requests the failed sign-out already made; the checks below count only what
    // the connection sends after them.
    const std::size_t before = Testing::accountRequests(server).size();

    reachable = true;
    NativeWebsiteConnection connection(site, world.store);
    EXPECT_EQ(connection.ensureSessionId(), "visitor-2");
    auto sent = targets(server);
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    // The kept logout goes out first, then the session check, and each is sent only once.
    EXPECT_EQ(sent, (std::vector<std::string>{"/access/auth/logout", "/access/auth/check"}));
    // The pending key is removed only after the confirmed logout, and the new session replaces the
    // old one in the store.
    EXPECT_FALSE(world.get("pendingLogout"));
    EXPECT_EQ(world.text("sessionId"), "visitor-2");

    // With nothing pending it goes straight to the (saved) session.
    EXPECT_EQ(connection.ensureSessionId(), "visitor-2");
    // The count is still the two requests from before, so the second call is answered from the
    // store.
    EXPECT_EQ(targets(server).size(), before + 2);
}

TEST(WebsiteConnection, ACancelledTaskGetsTheCancellationErrorWithoutARequest) {
    TestHttpServer server(port, [](const HttpRequest&) { return json(200, R"({"sessionId":"v"})"); });
    AccountWorld world;
    world.set("pendingLogout", "old");
    NativeWebsiteConnection connection(site, world.store);
    std::atomic<bool> cancelled{false};
    // The task spins until it sees its own cancellation, so the call below always runs with
    // cancellation already set.
    TaskHandle task = Task::detached([&] {
        while (!Task::isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        try {
            connection.ensureSessionId();
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    task.cancel();
    task.wait();
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(Testing::accountRequests(server).empty());
    // The pending logout stays because it was never sent.
    EXPECT_EQ(world.text("pendingLogout"), "old");
}

// What the test connection's loop did; it outlives the connection.
struct LoopRecord {
    // Guards every field here, since the loop's thread and the test thread both touch them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> waits;
    // Counted before each call runs, so failing attempts count too.
    int attempts = 0;
    // While set, each wait blocks until released is set or 20 seconds pass.
    bool holdWaits = false;
    bool released = false;
};

// Counts attempts and replaces the wait between them with one that records the requested seconds
// and can hold until the test releases it. The record is shared, so it outlives the connection.
class RecordingConnection : public NativeWebsiteConnection {
public:
    RecordingConnection(UserDefaults& defaults, std::shared_ptr<LoopRecord> record)
        : NativeWebsiteConnection(site, defaults), record_(std::move(record)) {}

    std::string ensureSessionId() override {
        {
            std::lock_guard lock(record_->mutex);
            ++record_->attempts;
        }
        return NativeWebsiteConnection::ensureSessionId();
    }

protected:
    // The stop token is not consulted; only release or the 20-second limit ends this wait.
    void waitBeforeRetry(double seconds, std::stop_token) override {
        std::unique_lock lock(record_->mutex);
        record_->waits.push_back(seconds);
        // Notifying before blocking lets the test see the first wait while the loop is still held
        // in it.
        record_->changed.notify_all();
        record_->changed.wait_for(lock, std::chrono::seconds(20),
                                  [&] { return !record_->holdWaits || record_->released; });
    }

private:
    std::shared_ptr<LoopRecord> record_;
};

// The server gives five answers: 500, 500, HTML, 500, then a session. The 500s are one kind of
// failure and the HTML another, so four failures log two lines, even though a 500 comes back after
// the HTML.
TEST(WebsiteConnectionLoop, ReportsEachDistinctFailureOnceAndRetriesUntilASession) {
    SystemLog::Capture capture;
    // Refused, refused, not JSON, refused, then a session.
    std::atomic<int> calls{0};
    TestHttpServer server(port, [&](const HttpRequest&) {
        switch (calls++) {
            case 0:
            case 1:
            case 3: return json(500, "{}");
            case 2: return json(200, "<html></html>", "text/html");
            default: return json(200, R"({"sessionId":"loop-1"})");
        }
    });
    AccountWorld world;
    auto record = std::make_shared<LoopRecord>();
    // Holding the first wait gives the test time to drop its own reference while the loop is known
    // to be running.
    record->holdWaits = true;
    auto connection = std::make_shared<RecordingConnection>(world.store, record);
    std::weak_ptr<NativeWebsiteConnection> weak = connection;
    TaskHandle loop = connection->startSession();
    connection.reset();  // the loop keeps the connection alive

    {
        std::unique_lock lock(record->mutex);
        ASSERT_TRUE(record->changed.wait_for(lock, std::chrono::seconds(20), [&] { return !record->waits.empty(); }));
    }
    EXPECT_FALSE(weak.expired());
    {
        std::lock_guard lock(record->mutex);
        // Releasing ends this wait and lets every later wait return at once, so the retries take
        // no real time.
        record->released = true;
        record->changed.notify_all();
    }
    ASSERT_TRUE(loop.waitFor(30));
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(record->attempts, 5);
    // Each of the four failures asks for 300 seconds, and the override returns without sleeping
    // that long.
    EXPECT_EQ(record->waits, std::vector<double>(4, 300.0));
    EXPECT_EQ(world.text("sessionId"), "loop-1");

    NativeErrorDelivery::shared().wait(10);
    auto lines = capture.linesContaining("NativeWebsiteConnection.startSession");
    ASSERT_EQ(lines.size(), 2u);
    std::size_t refused = 0, rejected = 0;
    for (const auto& line : lines) {
        // A 500 is logged as an HTTP failure and the HTML answer as an account failure.
        refused += line.find("NativeHTTP.Failure") != std::string::npos;
        rejected += line.find("NativeAccount.Failure") != std::string::npos;
    }
    EXPECT_EQ(refused, 1u);
    EXPECT_EQ(rejected, 1u);
}

TEST(WebsiteConnectionLoop, ItsWaitEndsWhenTheLoopIsCancelled) {
    TestHttpServer server(port, [](const HttpRequest&) { return json(500, "{}"); });
    AccountWorld world;
    auto connection = std::make_shared<NativeWebsiteConnection>(site, world.store);
    TaskHandle loop = connection->startSession();
    // Polls for up to four seconds, 400 steps of 10 ms, until the first request arrives.
    for (int i = 0; i < 400 && Testing::accountRequests(server).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Exactly one request means the loop has made its first attempt and has not retried yet.
    ASSERT_EQ(Testing::accountRequests(server).size(), 1u);
    loop.cancel();
    // Ten seconds is far shorter than the 300-second retry wait, so finishing in time shows that
    // cancellation cut the wait short.
    EXPECT_TRUE(loop.waitFor(10));
    EXPECT_EQ(Testing::accountRequests(server).size(), 1u);
}

}  // namespace
}  // namespace TessivaneSensors
