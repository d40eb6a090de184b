// The account exchange and the email-link token against a real HTTP service on 127.0.0.1:
// what every request carries, how each kind of reply is judged, and a token saved while a
// restore is in flight.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "support/TestHttpServer.h"
#include "tests/account/service/ServiceRequests.h"
#include "tests/account/AccountFixture.h"

namespace TessivaneSensors {
namespace {

using namespace Testing;
using Kind = NativeAccount::Failure::Kind;
using Dict = PropertyList::Dictionary;


// What an exchange ended with.
struct Outcome {
    std::optional<NativeAccount::Receipt> receipt;
    std::optional<Kind> failure;
    std::optional<NativeHTTP::Failure> http;
    std::optional<NativeURLError::Code> url;
    bool decodeError = false;
};

// Runs one request with an empty member map, session "s1" and true as the fifth argument, then
// records how it ended. Each catch fills one member, so exactly one is set unless some other
// exception escapes, which then fails the calling test.
Outcome exchange(NativeAccount& account, const std::string& path, const Url& address = apiUrl,
                 bool rejectErrorStatus = false) {
    Outcome outcome;
    try {
        outcome.receipt = account.request(path, {}, address, "s1", true, rejectErrorStatus);
    } catch (const NativeAccount::Failure& failure) {
        outcome.failure = failure.kind();
    } catch (const NativeHTTP::Failure& failure) {
        outcome.http = failure;
    } catch (const NativeURLError& error) {
        outcome.url = error.code();
    } catch (const JsonDecodeError&) {
        outcome.decodeError = true;
    }
    return outcome;
}

TEST(AccountExchange, JudgesEveryKindOfReply) {
    std::string reply;
    // The handler captures `reply` by reference. Whatever it holds when a request arrives is sent
    // back, so each case only has to assign it before calling exchange.
    TestHttpServer server(port, [&](const HttpRequest&) { return reply; });
    AccountWorld world;
    // Builds the refused failure a case expects, so EXPECT_EQ can compare it with the whole
    // failure that was caught, status and optional code together.
    auto refused = [](int status, std::optional<std::string> code = std::nullopt) {
        return NativeHTTP::Failure::responseRefused(status, std::move(code));
    };
    // Unset expectations default to nullopt or false, so a case names only the one way it should
    // end. Every case expects no receipt.
    struct Case {
        const char* name;
        std::string reply;
        std::string path;
        bool reject;
        std::optional<Kind> failure = std::nullopt;
        std::optional<NativeHTTP::Failure> http = std::nullopt;
        bool decodeError = false;
    };
    // A 401 becomes sessionRejected only for auth/check with rejectErrorStatus false. A non-JSON
    // or missing content type, or invalid UTF-8, gives rejectedReceipt. Valid JSON that is not a
    // receipt gives a decode error. The large body is 262144 x's plus the 11 bytes of {"city":"
    // and "}, so 262155 bytes in all, and it ends as responseUnavailable.
    const Case cases[] = {
        {"401 to auth/check", json(401, "{}"), "auth/check", false, Kind::sessionRejected},
        {"401 to auth/login", json(401, "{}"), "auth/login", false, std::nullopt, refused(401)},
        {"401 to auth/check, rejected by the reader", json(401, "{}"), "auth/check", true, std::nullopt, refused(401)},
        {"403 with a code", json(403, R"({"code":"notLoggedIn"})"), "auth/check", false, std::nullopt,
         refused(403, "notLoggedIn")},
        {"500 with HTML", json(500, "<html>oops</html>", "text/html"), "auth/check", false, std::nullopt, refused(500)},
        {"plain text", json(200, "{}", "text/plain"), "auth/check", false, Kind::rejectedReceipt},
        {"no content type", TestHttpServer::reply(200, "{}"), "auth/check", false, Kind::rejectedReceipt},
        {"bad UTF-8", json(200, "{\"city\":\"\xff\xfe\"}"), "auth/check", false, Kind::rejectedReceipt},
        {"not a receipt", json(200, R"({"ok":"yes"})"), "auth/check", false, std::nullopt, std::nullopt, true},
        {"over 262144 bytes", json(200, "{\"city\":\"" + std::string(262144, 'x') + "\"}"), "auth/check", false,
         std::nullopt, NativeHTTP::Failure::responseUnavailable()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reply = c.reply;
        // Each case uses the default address and its own path and reject flag.
        Outcome outcome = exchange(world.account, c.path, apiUrl, c.reject);
        EXPECT_FALSE(outcome.receipt);
        EXPECT_EQ(outcome.failure, c.failure);
        EXPECT_EQ(outcome.http, c.http);
        EXPECT_EQ(outcome.decodeError, c.decodeError);
    }

    // The content type is matched regardless of case and with a parameter after it. An empty
    // object still yields a receipt: its user compares equal to "{}" and ok reads false.
    reply = json(200, "{}", "Application/JSON; charset=utf-8");
    Outcome accepted = exchange(world.account, "auth/check");
    ASSERT_TRUE(accepted.receipt);
    EXPECT_EQ(accepted.receipt->user, "{}");
    EXPECT_FALSE(accepted.receipt->ok);
}

// Each address differs from a usable one in one respect: a query, a fragment, user info, port
// 3003, the host localhost, or the ftp scheme. Each must fail with badURL.
TEST(AccountExchange, RefusesUnusableServiceAddressesBeforeSending) {
    TestHttpServer server(port, [](const HttpRequest&) { return json(200, "{}"); });
    AccountWorld world;
    for (const char* address : {"https://example.com/access/?q=1", "https://example.com/access/#",
                                "https://user@example.com/access/", "http://127.0.0.1:3003/access/",
                                "http://localhost:3002/access/", "ftp://127.0.0.1:3002/"}) {
        SCOPED_TRACE(address);
        // .value() throws if an address does not parse, so every listed address must be well
        // formed for the check to mean anything.
        EXPECT_EQ(exchange(world.account, "auth/check", Url::parse(address).value()).url, NativeURLError::badURL);
    }
    // No request reached the server, so the refusals happened before sending.
    EXPECT_TRUE(Testing::accountRequests(server).empty());
}

TEST(AccountExchange, EveryRequestCarriesTheStandardHeadersAndMembers) {
    TestHttpServer server(port, [](const HttpRequest&) { return json(200, R"({"ok":true})"); });
    AccountWorld world;
    auto& account = world.account;
    // Four requests cover four things: the caller's own sessionId and timezone, an empty session
    // on a provider start, a DELETE method, and an explicit user object.
    account.request("auth/login", {{"sessionId", "mine"}, {"timezone", "Mars/Base"}, {"username", "u"}}, apiUrl, "s1");
    account.request("auth/google/start", {{"timezone", "Mars/Base"}}, apiUrl, "");
    account.request("auth/unlink/google", {}, apiUrl, "s1", true, false, "DELETE");
    account.request("auth/provider", {{"user", "flat"}}, apiUrl, "s1", true, false, "POST",
                    NativeAccount::UserObject{{"name", {{"firstName", "Ada"}}}});
    auto requests = Testing::accountRequests(server);
    // The server keeps every request in arrival order, so the indices below follow the four calls
    // above.
    ASSERT_EQ(requests.size(), 4u);

    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/access/auth/login");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[0].header("User-Agent"), NativeHTTP::userAgent());
    nlohmann::json login = bodyOf(requests[0]);
    EXPECT_EQ(login["sessionId"], "s1");  // the standard member wins over the caller's field
    EXPECT_EQ(login["username"], "u");
    // Login carries existingAccountOnly true even though the caller did not send it.
    EXPECT_EQ(login["existingAccountOnly"], true);
    // The caller's timezone is replaced by the standard one. The locale is added as a string.
    EXPECT_NE(login["timezone"], "Mars/Base");
    EXPECT_TRUE(login["locale"].is_string());

    nlohmann::json start = bodyOf(requests[1]);
    EXPECT_EQ(start["timezone"], "Mars/Base");  // no standard time zone on the provider starts
    EXPECT_EQ(start["sessionId"], "");
    // A provider start gets no existingAccountOnly member, and its empty session is sent as an
    // empty string.
    EXPECT_FALSE(start.contains("existingAccountOnly"));

    // The method argument replaces the default POST, and the body still carries the session.
    EXPECT_EQ(requests[2].method, "DELETE");
    EXPECT_EQ(bodyOf(requests[2])["sessionId"], "s1");
    // The UserObject argument replaces the caller's flat "user" member with the nested object.
    EXPECT_EQ(bodyOf(requests[3])["user"], nlohmann::json::parse(R"({"name":{"firstName":"Ada"}})"));
}

TEST(AccountExchange, ProofsTravelOnlyWithTheCheckAndOnlyWithinTheirBound) {
    TestHttpServer server(port, [](const HttpRequest&) { return json(200, "{}"); });
    AccountWorld world;
    // Stores one proof map under a single list name. The header check below expects it sent as the
    // same JSON object.
    world.set("emailSubscriptionProofs", PropertyList(Dict{{"news", PropertyList(Dict{{"email", PropertyList("a@x")},
                                                                                   {"token", PropertyList("t/1")}})}}));
    world.account.request("auth/check", {}, apiUrl, "s1");
    // The same proofs go with the check but not with the login.
    world.account.request("auth/login", {}, apiUrl, "s1");
    // A map whose JSON is 4097 bytes: {"p":{"email":"a","token":"…"}} is 29 bytes plus its texts.
    world.set("emailSubscriptionProofs", PropertyList(Dict{{"p", PropertyList(Dict{{"email", PropertyList("a")},
                                                                                {"token", PropertyList(std::string(4067, 't'))}})}}));
    // The second map is over the bound, so even the check sends an empty header.
    world.account.request("auth/check", {}, apiUrl, "s1");
    auto requests = Testing::accountRequests(server);
    ASSERT_EQ(requests.size(), 3u);
    // Compared as parsed JSON, so key order and spacing in the header do not matter.
    EXPECT_EQ(nlohmann::json::parse(requests[0].header("X-Email-Subscriptions")),
              nlohmann::json::parse(R"({"news":{"email":"a@x","token":"t/1"}})"));
    EXPECT_EQ(requests[1].header("X-Email-Subscriptions"), "");
    EXPECT_EQ(requests[2].header("X-Email-Subscriptions"), "");
}

TEST(AccountExchange, CheckRepliesUpdateTheGuessedLocation) {
    std::string reply;
    TestHttpServer server(port, [&](const HttpRequest&) { return json(200, reply); });
    AccountWorld world;
    reply = R"({"city":"Lyon","country":"FR"})";
    // With false as the fifth argument, the check reply does not touch the guessed location.
    world.account.request("auth/check", {}, apiUrl, "s1", false);
    EXPECT_FALSE(world.get("guessedCity"));
    // A login reply with a city leaves it unset too. Only a check with the default flag writes it.
    world.account.request("auth/login", {}, apiUrl, "s1");
    EXPECT_FALSE(world.get("guessedCity"));
    world.account.request("auth/check", {}, apiUrl, "s1");
    EXPECT_EQ(world.text("guessedCity"), "Lyon");
    EXPECT_EQ(world.text("guessedCountry"), "FR");
    // A reply without a country replaces the city and keeps the earlier country.
    reply = R"({"city":"Nice"})";
    world.account.request("auth/check", {}, apiUrl, "s1");
    EXPECT_EQ(world.text("guessedCity"), "Nice");
    EXPECT_EQ(world.text("guessedCountry"), "FR");
}

// ----- the email-link token -----

PropertyList token(const std::string& email, const std::string& value) {
    // The stored shape of a token: a map with text under "email" and "token".
    return PropertyList(Dict{{"email", PropertyList(email)}, {"token", PropertyList(value)}});
}

TEST(EmailLinkToken, SavesAndDropsByEmail) {
    AccountWorld world;
    // An empty email, then a missing token value, each save nothing.
    world.account.saveEmailLinkToken("", "t");
    world.account.saveEmailLinkToken("a@x", std::nullopt);
    EXPECT_FALSE(world.get("emailLinkToken"));
    // The email is stored with its case as given.
    world.account.saveEmailLinkToken("A@x", "t1");
    EXPECT_EQ(world.get("emailLinkToken"), token("A@x", "t1"));
    // "a@X" and "A@x" differ only in case, yet the token stays. So dropping compares the email
    // exactly.
    world.account.dropEmailLinkToken("a@X");
    EXPECT_TRUE(world.get("emailLinkToken"));
    // A missing email drops whatever token is stored.
    world.account.dropEmailLinkToken(std::nullopt);
    EXPECT_FALSE(world.get("emailLinkToken"));
    // A stored map without an email is dropped by any email.
    world.set("emailLinkToken", PropertyList(Dict{{"token", PropertyList("t")}}));
    world.account.dropEmailLinkToken("a@x");
    EXPECT_FALSE(world.get("emailLinkToken"));
    // A value that is not a map is left untouched by a drop.
    world.set("emailLinkToken", "not a map");
    world.account.dropEmailLinkToken("a@x");
    EXPECT_EQ(world.text("emailLinkToken"), "not a map");
}

TEST(EmailLinkToken, RestoreAcceptsOnlyTheRegisteredAccountOfTheTokenEmail) {
    std::string reply;
    TestHttpServer server(port, [&](const HttpRequest&) { return reply; });
    struct Case {
        const char* name;
        std::string reply;
        bool restored;
        bool tokenKept;
        std::optional<Kind> failure = std::nullopt;
    };
    // The reply's "A@X" differs only in case from the token's "a@x", and it is accepted. So
    // restore matches emails regardless of case, unlike dropping.
    const std::string registered = R"({"ok":true,"userId":3,"verified":true,"sessionId":"n1","email":"A@X"})";
    // Unverified, empty-session and other-email replies drop the token. A 401 keeps it. A 500
    // throws and keeps it.
    const Case cases[] = {
        {"registered, email in other case", json(200, registered), true, true},
        {"unverified", json(200, R"({"ok":true,"userId":3,"sessionId":"n1","email":"a@x"})"), false, false},
        {"empty session", json(200, R"({"ok":true,"userId":3,"verified":true,"sessionId":"","email":"a@x"})"), false,
         false},
        {"another email", json(200, R"({"ok":true,"userId":3,"verified":true,"sessionId":"n1","email":"b@x"})"), false,
         false},
        {"401", json(401, "{}"), false, true},
        {"500", json(500, "{}"), false, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world per case, so each starts with the same stored token "t1".
        AccountWorld world;
        world.set("emailLinkToken", token("a@x", "t1"));
        reply = c.reply;
        std::optional<NativeAccount::Receipt> receipt;
        bool threw = false;
        try {
            receipt = world.account.restoreWithEmailLinkToken(apiUrl, "");
        } catch (const NativeHTTP::Failure& failure) {
            threw = true;
            EXPECT_EQ(failure.status(), 500);
        }
        // Only the case named "500" throws, and it is matched by name. Its failure field is not
        // consulted.
        EXPECT_EQ(threw, std::string(c.name) == "500");
        EXPECT_EQ(receipt.has_value(), c.restored);
        EXPECT_EQ(world.get("emailLinkToken").has_value(), c.tokenKept);
    }
    // The server outlives the loop, so requests pile up across cases. The first shows what a
    // restore sends: the stored token and the session passed in.
    auto requests = Testing::accountRequests(server);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].target, "/access/auth/check");
    EXPECT_EQ(bodyOf(requests[0])["token"], "t1");
    EXPECT_EQ(bodyOf(requests[0])["sessionId"], "");
}

TEST(EmailLinkToken, RestoreSendsNothingWithoutAUsableToken) {
    TestHttpServer server(port, [](const HttpRequest&) { return json(200, "{}"); });
    // Four unusable stored values: none, a non-map, a map with no email, and a token that is an
    // empty string.
    for (const auto& stored : {std::optional<PropertyList>(), std::optional<PropertyList>(PropertyList("x")),
                               std::optional<PropertyList>(PropertyList(Dict{{"token", PropertyList("t")}})),
                               std::optional<PropertyList>(token("a@x", ""))}) {
        AccountWorld world;
        world.set("emailLinkToken", stored);
        EXPECT_FALSE(world.account.restoreWithEmailLinkToken(apiUrl, "s"));
        // Nothing is sent and nothing is cleared.
        EXPECT_EQ(world.get("emailLinkToken"), stored);  // left as it was
    }
    EXPECT_TRUE(Testing::accountRequests(server).empty());
}

TEST(EmailLinkToken, ANewerTokenSavedDuringTheRestoreSurvivesItsRefusal) {
    AccountWorld world;
    world.set("emailLinkToken", token("a@x", "old"));
    // While the restore waits for the reply, another sign-in saves a newer token.
    TestHttpServer server(port, [&](const HttpRequest&) {
        // Runs while restoreWithEmailLinkToken is still waiting for this reply, so the saved token
        // changes mid-restore.
        world.account.saveEmailLinkToken("b@x", "newer");
        return json(200, R"({"ok":true,"userId":3,"sessionId":"n1","email":"a@x"})");  // not verified: refused
    });
    EXPECT_FALSE(world.account.restoreWithEmailLinkToken(apiUrl, ""));
    // The refusal left the newer token alone: it did not clear whatever was stored when the reply
    // came in.
    EXPECT_EQ(world.get("emailLinkToken"), token("b@x", "newer"));
}

}  // namespace
}  // namespace TessivaneSensors
