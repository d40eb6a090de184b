// Session allocation and the saved-account check against a loopback service: one allocation
// per generation, the token and visitor roads, confirmation of a pending identity session,
// and the staleness guards that let a newer check or a sign-in win over an older answer.

#include <gtest/gtest.h>

#include <sys/syscall.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "support/TestHttpServer.h"
#include "tests/account/service/ServiceRequests.h"
#include "tests/account/AccountFixture.h"

namespace TessivaneSensors {
namespace {

using namespace Testing;
using Kind = NativeAccount::Failure::Kind;
using Dict = PropertyList::Dictionary;


// A gate a handler waits at until the test opens it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
};

void waitForRequests(const TestHttpServer& server, std::size_t count) {
    for (int i = 0; i < 400 && Testing::accountRequests(server).size() < count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

TEST(SessionAllocation, AUsableSavedSessionIsReturnedWithoutARequest) {
    TestHttpServer server(port, [](const HttpRequest&) { return json(200, R"({"sessionId":"v1"})"); });
    AccountWorld world;
    world.set("sessionId", "s1");
    EXPECT_EQ(world.account.ensureSessionId(apiUrl), "s1");
    EXPECT_TRUE(Testing::accountRequests(server).empty());

    world.set("sessionId", "");  // the empty session counts as none
    EXPECT_EQ(world.account.ensureSessionId(apiUrl), "v1");
    EXPECT_EQ(world.text("sessionId"), "v1");
    ASSERT_EQ(Testing::accountRequests(server).size(), 1u);
    EXPECT_EQ(bodyOf(Testing::accountRequests(server)[0])["sessionId"], "");
}

TEST(SessionAllocation, ConcurrentCallersShareOneVisitorCheck) {
    Gate gate;
    TestHttpServer server(port, [&](const HttpRequest&) {
        gate.wait();
        return json(200, R"({"sessionId":"v1","email":"visitor@x"})");
    });
    AccountWorld world;
    world.set("email", "kept@x");
    auto first = std::async(std::launch::async, [&] { return world.account.ensureSessionId(apiUrl); });
    waitForRequests(server, 1);
    std::promise<pid_t> secondThread;
    auto second = std::async(std::launch::async, [&] {
        secondThread.set_value(currentThreadId());
        return world.account.ensureSessionId(apiUrl);
    });
    EXPECT_TRUE(waitUntilAsleepIn(secondThread.get_future().get(), {SYS_futex}));  // waiting for the first's check
    gate.release();
    EXPECT_EQ(first.get(), "v1");
    EXPECT_EQ(second.get(), "v1");
    EXPECT_EQ(Testing::accountRequests(server).size(), 1u);
    EXPECT_EQ(world.text("email"), "kept@x");  // the visitor reply's email is never saved
}

TEST(SessionAllocation, AStoredEmailLinkTokenSignsInInsteadOfAVisitor) {
    TestHttpServer server(port, [](const HttpRequest&) {
        return json(200, R"({"ok":true,"userId":4,"verified":true,"sessionId":"t1","email":"A@X"})");
    });
    AccountWorld world;
    world.set("emailLinkToken", PropertyList(Dict{{"email", PropertyList("a@x")}, {"token", PropertyList("tok")}}));
    EXPECT_EQ(world.account.ensureSessionId(apiUrl), "t1");
    ASSERT_EQ(Testing::accountRequests(server).size(), 1u);
    EXPECT_EQ(bodyOf(Testing::accountRequests(server)[0])["token"], "tok");
    EXPECT_EQ(world.text("email"), "A@X");
    EXPECT_EQ(world.get("userId"), PropertyList(4));  // saved as the saved user
}

TEST(SessionAllocation, ASaveDuringTheVisitorCheckMakesTheAllocationStale) {
    AccountWorld world;
    TestHttpServer server(port, [&](const HttpRequest&) {
        world.account.saveAccount("other@x", "signed-in", std::nullopt);  // while the check is in flight
        return json(200, R"({"sessionId":"v1"})");
    });
    EXPECT_EQ(failureOf([&] { world.account.ensureSessionId(apiUrl); }), Kind::staleAccount);
    EXPECT_EQ(world.text("sessionId"), "signed-in");
    EXPECT_EQ(world.account.ensureSessionId(apiUrl), "signed-in");  // never joins the old one
    EXPECT_EQ(Testing::accountRequests(server).size(), 1u);
}

TEST(SessionAllocation, ForgettingTheAccountCancelsTheAllocation) {
    Gate gate;
    TestHttpServer server(port, [&](const HttpRequest&) {
        gate.wait();
        return json(200, R"({"sessionId":"v1"})");
    });
    AccountWorld world;
    auto pending = std::async(std::launch::async, [&] {
        try {
            world.account.ensureSessionId(apiUrl);
            return std::string("returned");
        } catch (const NativeURLError& error) {
            return std::string(error.code() == NativeURLError::cancelled ? "cancelled" : "other");
        } catch (const std::exception&) {
            return std::string("other");
        }
    });
    waitForRequests(server, 1);
    world.account.forgetAccount();
    EXPECT_EQ(pending.get(), "cancelled");
    gate.release();
    EXPECT_FALSE(world.get("sessionId"));
}

TEST(SavedAccountCheck, APendingIdentitySessionIsConfirmedBeforeUse) {
    TestHttpServer server(port, [](const HttpRequest& request) {
        std::string session = bodyOf(request)["sessionId"];
        if (session == "s2") return json(200, R"({"code":"NO_SESSION","sessionId":"s2"})");
        return json(200, R"({"ok":true,"userId":8,"sessionId":"s1","email":"a@x","city":"Oslo",
                              "emailSubscriptions":{"news":true}})");
    });
    AccountWorld world;
    world.set("accountIdentity.v1", PropertyList(Dict{{"email", PropertyList("a@x")}, {"sessionId", PropertyList("s1")}}));
    world.set("sessionId", "s2");
    world.set("email", "a@x");
    world.set("user", "not json");  // a saved user that does not decode vouches for nothing
    EXPECT_EQ(world.account.ensureSessionId(apiUrl), "s1");
    auto requests = Testing::accountRequests(server);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(bodyOf(requests[0])["sessionId"], "s2");
    EXPECT_EQ(bodyOf(requests[1])["sessionId"], "s1");
    EXPECT_EQ(world.text("sessionId"), "s1");
    EXPECT_EQ(world.text("guessedCity"), "Oslo");  // stored by the check for a confirmed identity
    EXPECT_EQ(world.get("emailSubscription.news"), PropertyList(true));
    // Recovery copies of the superseded values were kept before the session changed.
    EXPECT_EQ(world.recoveryCopies("sessionId"), std::vector<PropertyList>{PropertyList("s2")});
    EXPECT_EQ(world.recoveryCopies("user"), std::vector<PropertyList>{PropertyList("not json")});
}

TEST(SavedAccountCheck, ANulInAReplysTextIsStoredAndPoisonsNoLaterSave) {
    // The store holds any text: a city with a NUL is kept as it came, and the verified saves
    // of the same check and of later ones go through.
    TestHttpServer server(port, [](const HttpRequest&) {
        return json(200, R"({"ok":true,"userId":8,"sessionId":"s1","email":"a@x","city":"Pa\u0000ris",
                              "country":"F\u0000R"})");
    });
    AccountWorld world;
    world.set("sessionId", "s1");
    world.set("email", "a@x");
    world.account.request("auth/check", {}, apiUrl, "s1");
    EXPECT_EQ(world.get("guessedCity"), PropertyList(std::string("Pa\0ris", 6)));
    EXPECT_EQ(failureOf([&] { world.account.checkSavedAccount(apiUrl); }), std::nullopt);
    EXPECT_EQ(world.text("sessionId"), "s1");
    EXPECT_TRUE(world.store.synchronize());
    EXPECT_EQ(UserDefaults(world.store.folder(), world.store.domain()).object("guessedCountry"),
              PropertyList(std::string("F\0R", 3)));
}

TEST(SavedAccountCheck, ARefusedSessionEndsInAFreshVisitorSession) {
    TestHttpServer server(port, [](const HttpRequest& request) {
        if (bodyOf(request)["sessionId"] == "old") return json(401, "{}");
        return json(200, R"({"sessionId":"v2","email":"visitor@x"})");
    });
    AccountWorld world;
    world.set("sessionId", "old");
    world.set("email", "a@x");
    NativeAccount::Receipt receipt = world.account.checkSavedAccount(apiUrl);
    EXPECT_EQ(receipt.sessionId, "v2");
    EXPECT_EQ(world.text("sessionId"), "v2");
    EXPECT_EQ(world.text("email"), "a@x");  // an unaccepted reply keeps the restored email
    EXPECT_EQ(world.recoveryCopies("sessionId"), std::vector<PropertyList>{PropertyList("old")});
    EXPECT_EQ(Testing::accountRequests(server).size(), 2u);
}

TEST(SavedAccountCheck, ANewerCheckMakesTheOlderOneStale) {
    AccountWorld world;
    world.set("sessionId", "s1");
    std::atomic<int> calls{0};
    TestHttpServer server(
        port,
        [&](const HttpRequest&) {
            if (calls++ == 0) {
                // While the first check waits for this reply, a second check runs to its end.
                EXPECT_NO_THROW(world.account.checkSavedAccount(apiUrl));
                return json(200, R"({"ok":true,"userId":3,"sessionId":"s1","emailSubscriptions":{"a":true},
                                     "email":"x@y"})");
            }
            return json(200, R"({"ok":true,"userId":3,"sessionId":"s1"})");
        },
        true);
    world.set("email", "x@y");
    EXPECT_EQ(failureOf([&] { world.account.checkSavedAccount(apiUrl); }), Kind::staleAccount);
    EXPECT_FALSE(world.get("emailSubscription.a"));  // only the newer check applies states
}

TEST(SavedAccountCheck, ASignInDuringTheCheckWinsOverItsStaleResult) {
    AccountWorld world;
    world.set("sessionId", "visitor");
    TestHttpServer server(
        port,
        [&](const HttpRequest& request) {
            if (request.target == "/access/auth/login")
                return json(200, R"({"ok":true,"userId":5,"verified":true,"sessionId":"signed","email":"a@x"})");
            // The check's reply is held back until a sign-in has been committed.
            EXPECT_NO_THROW(world.account.signInWithPassword("a@x", "pw", apiUrl));
            return json(200, R"({"ok":true,"userId":9,"sessionId":"other","email":"b@x"})");
        },
        true);
    EXPECT_EQ(failureOf([&] { world.account.checkSavedAccount(apiUrl); }), Kind::staleAccount);
    EXPECT_EQ(world.text("sessionId"), "signed");
    EXPECT_EQ(world.text("email"), "a@x");
}

}  // namespace
}  // namespace TessivaneSensors
