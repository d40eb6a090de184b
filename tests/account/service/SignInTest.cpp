// Sign-in flows, account changes and sign-out against a loopback service.

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "support/TestHttpServer.h"
#include "tests/account/service/ServiceRequests.h"
#include "tests/account/AccountFixture.h"

namespace TessivaneSensors {
namespace {

using namespace Testing;
using Kind = NativeAccount::Failure::Kind;
using Dict = PropertyList::Dictionary;

// A complete accepted sign-in reply: user number, verified flag, session n1 and email. Several
// tests expect this exact text to be saved as "user".
const std::string registered = R"({"ok":true,"userId":5,"verified":true,"sessionId":"n1","email":"a@x"})";

// Builds the dictionary that is stored under "emailLinkToken": an email and its token.
PropertyList token(const std::string& email, const std::string& value) {
    return PropertyList(Dict{{"email", PropertyList(email)}, {"token", PropertyList(value)}});
}

TEST(PasswordSignIn, SendsOnlyTheHashAndCommitsTheRegisteredAccount) {
    // reply is captured by reference, so later assignments change what the server answers.
    std::string reply = registered;
    TestHttpServer server(port, [&](const HttpRequest&) { return json(200, reply); });
    AccountWorld world;
    world.set("sessionId", "v0");
    world.set("emailLinkToken", token("A@X", "t"));
    const std::string password = "Corr3ct horse! \xc3\xa9";  // hashed as given, composed é
    NativeAccount::Receipt receipt = world.account.signInWithPassword("a@x", password, apiUrl);
    auto request = Testing::accountRequests(server).at(0);
    EXPECT_EQ(request.target, "/access/auth/login");
    nlohmann::json body = bodyOf(request);
    // The service receives the lowercase hex SHA-256 of the password's bytes, the flag limiting
    // the sign-in to existing accounts, and the visitor session v0 the sign-in started from.
    EXPECT_EQ(body["passwordHash"], hexSha256(password));
    EXPECT_EQ(body["existingAccountOnly"], true);
    EXPECT_EQ(body["sessionId"], "v0");
    // The plain password appears nowhere in the body.
    EXPECT_EQ(request.body.find("Corr3ct"), std::string::npos);
    EXPECT_EQ(world.text("sessionId"), "n1");
    // The saved user is the raw reply text, and the receipt's user below is the same text.
    EXPECT_EQ(world.text("user"), registered);
    EXPECT_EQ(world.get("emailLinkToken"), token("A@X", "t"));  // same email in another case
    EXPECT_EQ(receipt.user, registered);
    // Decomposed "é" is another password.
    world.account.signInWithPassword("a@x", "Corr3ct horse! e\xcc\x81", apiUrl);
    // No Unicode normalisation happens before hashing, so the two spellings of é give different
    // hashes.
    EXPECT_NE(bodyOf(Testing::accountRequests(server).at(1))["passwordHash"], hexSha256(password));

    // A reply without a user number is refused and changes nothing.
    reply = R"({"ok":true,"verified":true,"sessionId":"n2","email":"a@x"})";
    // Read before the refused attempt, to show that starting a sign-in raises the authentication
    // generation even when its receipt is refused.
    const std::int64_t authentication = world.account.authenticationGeneration();
    EXPECT_EQ(failureOf([&] { world.account.signInWithPassword("a@x", "pw", apiUrl); }), Kind::rejectedReceipt);
    EXPECT_EQ(world.text("sessionId"), "n1");
    EXPECT_EQ(world.account.authenticationGeneration(), authentication + 1);  // the start still counts
}

TEST(PasswordSignIn, ASavedUserThatDoesNotReachTheStoreIsPutBackAndReportedNotThrown) {
    // The account's own save goes through; the saved user's synchronisation then fails: the
    // previous "user" and "userId" come back (an absent one is removed again), one report says
    // so, and the sign-in itself succeeds.
    TestHttpServer server(port, [](const HttpRequest&) { return json(200, registered); });
    const std::string earlier = R"({"ok":true,"userId":3,"sessionId":"v0"})";
    // Two cases: an earlier saved user with number 3 that must come back, and no saved user, whose
    // newly written values must be removed again.
    struct Case {
        const char* what;
        std::optional<PropertyList> user, userId;
    } cases[] = {
        {"an earlier saved user", PropertyList(earlier), PropertyList(3)},
        {"no saved user", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AccountWorld world;
        world.set("sessionId", "v0");
        world.set("user", c.user);
        world.set("userId", c.userId);
        // The first synchronisation, for the account's own save, succeeds; the next one, for the
        // saved user, fails.
        world.account.synchronizationsBeforeFailure = 1;
        NativeErrorDelivery::shared().wait(10);  // reports of earlier tests stay out of the capture
        SystemLog::Capture capture;
        // The failed second save is not thrown. The sign-in returns normally with session n1
        // committed.
        EXPECT_EQ(failureOf([&] { world.account.signInWithPassword("a@x", "pw", apiUrl); }), std::nullopt);
        EXPECT_EQ(world.text("sessionId"), "n1");
        EXPECT_EQ(world.get("user"), c.user);
        EXPECT_EQ(world.get("userId"), c.userId);
        NativeErrorDelivery::shared().wait(10);
        // Reports are delivered asynchronously, so the queue is drained again before checking for
        // exactly one report.
        EXPECT_EQ(capture.linesContaining("NativeAccount.saveSavedUser").size(), 1u);
    }
}

TEST(PasswordSignIn, ASavedUserThatReadsBackOtherwiseAfterASynchronisationIsPutBackAndReported) {
    // The saved user's synchronisation reports success, but the store then holds another "user"
    // (another writer's, come in with it): what was saved is not what is there, so the previous
    // "user" and "userId" come back and one report says so, as when the synchronisation fails.
    TestHttpServer server(port, [](const HttpRequest&) { return json(200, registered); });
    const std::string earlier = R"({"ok":true,"userId":3,"sessionId":"v0"})";
    AccountWorld world;
    world.set("sessionId", "v0");
    world.set("user", earlier);
    world.set("userId", 3);
    int synchronizations = 0;
    // The hook runs after each synchronisation. On the second one another "user", with number 9,
    // is written, so the store no longer reads back what was saved.
    world.account.afterSynchronization = [&] {
        if (++synchronizations == 2) world.set("user", R"({"ok":true,"userId":9,"sessionId":"n1"})");
    };
    NativeErrorDelivery::shared().wait(10);  // reports of earlier tests stay out of the capture
    SystemLog::Capture capture;
    EXPECT_EQ(failureOf([&] { world.account.signInWithPassword("a@x", "pw", apiUrl); }), std::nullopt);
    EXPECT_EQ(synchronizations, 2) << "the account's own save, then the saved user's";
    EXPECT_EQ(world.text("sessionId"), "n1");
    EXPECT_EQ(world.text("user"), earlier);
    // Both the user and its number return to the earlier values, while the session stays n1.
    EXPECT_EQ(world.get("userId"), PropertyList(3));
    NativeErrorDelivery::shared().wait(10);
    EXPECT_EQ(capture.linesContaining("NativeAccount.saveSavedUser").size(), 1u);
}

TEST(EmailCodeSignIn, TrimsTheCodeKeepsTheNewTokenAndNeedsNoUserNumber) {
    // This reply has no userId, which an email-code sign-in still accepts.
    std::string reply = R"({"ok":true,"verified":true,"sessionId":"c1","token":"tok2"})";
    TestHttpServer server(port, [&](const HttpRequest&) { return json(200, reply); });
    AccountWorld world;
    world.set("email", "saved@x");
    // The code is trimmed to "123456" before sending. With no saved session, the body carries an
    // empty sessionId.
    world.account.signInWithEmailCode("  123456 \n", apiUrl);
    nlohmann::json body = bodyOf(Testing::accountRequests(server).at(0));
    EXPECT_EQ(body["token"], "123456");
    EXPECT_EQ(body["sessionId"], "");
    EXPECT_EQ(world.text("sessionId"), "c1");
    EXPECT_EQ(world.get("emailLinkToken"), token("saved@x", "tok2"));  // the saved email with the new token

    reply = R"({"ok":true,"verified":true,"sessionId":""})";
    // A blank code trims to empty and is still sent. The reply's empty session makes the receipt
    // refused and leaves c1 saved.
    EXPECT_EQ(failureOf([&] { world.account.signInWithEmailCode(" ", apiUrl); }), Kind::rejectedReceipt);
    EXPECT_EQ(bodyOf(Testing::accountRequests(server).at(1))["token"], "");
    EXPECT_EQ(world.text("sessionId"), "c1");
}

TEST(EmailSignInRequest, CommitsTheSessionItAskedUnder) {
    std::string reply = R"({"ok":true})";
    TestHttpServer server(port, [&](const HttpRequest& request) {
        if (request.target == "/access/auth/check") return json(200, R"({"sessionId":"v1"})");
        return json(200, reply);
    });
    AccountWorld world;
    // With no saved session, the request first allocates a visitor session through auth/check and
    // then posts the email under it.
    world.account.requestEmailSignIn(" a@x ", apiUrl);
    auto requests = Testing::accountRequests(server);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(bodyOf(requests[1])["email"], " a@x ");  // sent as given
    EXPECT_EQ(bodyOf(requests[1])["sessionId"], "v1");
    // The visitor session is committed, and the email is saved untrimmed, just as it was sent.
    EXPECT_EQ(world.text("sessionId"), "v1");
    EXPECT_EQ(world.text("email"), " a@x ");

    reply = R"({"ok":true,"sessionId":""})";
    // A reply naming an empty session is refused and keeps v1.
    EXPECT_EQ(failureOf([&] { world.account.requestEmailSignIn("a@x", apiUrl); }), Kind::rejectedReceipt);
    EXPECT_EQ(world.text("sessionId"), "v1");
}

TEST(AccountChanges, RefuseWithoutASignedInAccountAndWrapAFailedRefresh) {
    // refreshFails switches the check between a signed-in answer and a dropped connection.
    bool refreshFails = false;
    TestHttpServer server(port, [&](const HttpRequest& request) {
        if (request.target == "/access/auth/check") {
            if (refreshFails) return std::string();  // closed without a reply
            return json(200, R"({"ok":true,"userId":5,"verified":true,"sessionId":"s1","email":"a@x"})");
        }
        return json(200, R"({"ok":true})");
    });
    AccountWorld world;
    // Provider names are matched by case: "Apple" is refused as a bad argument, while "apple" gets
    // as far as finding no session.
    EXPECT_EQ(failureOf([&] { world.account.unlinkProvider("Apple", apiUrl); }), Kind::rejectedReceipt);
    EXPECT_EQ(failureOf([&] { world.account.unlinkProvider("apple", apiUrl); }), Kind::staleAccount);  // no session
    world.set("sessionId", "s1");
    world.set("userId", 0);
    // A stored user number of 0 counts as no signed-in account for an unlink.
    EXPECT_EQ(failureOf([&] { world.account.unlinkProvider("apple", apiUrl); }), Kind::staleAccount);
    // A new email that is blank after trimming is refused locally.
    EXPECT_EQ(failureOf([&] { world.account.changeEmail(NativeAccount::EmailChangeAction::start("  "), apiUrl); }),
              Kind::rejectedReceipt);
    // None of the refusals above sent anything.
    EXPECT_TRUE(Testing::accountRequests(server).empty());

    // Without a stored user number the change first asks the check for it.
    NativeAccount::Receipt refreshed =
        world.account.changeEmail(NativeAccount::EmailChangeAction::start(" new@x "), apiUrl);
    // The change takes user number 5 from the check and posts the trimmed new email to
    // change-email, the second of three account requests.
    EXPECT_EQ(refreshed.userId, 5);
    auto requests = Testing::accountRequests(server);
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/access/auth/change-email");
    EXPECT_EQ(bodyOf(requests[1])["newEmail"], "new@x");

    refreshFails = true;
    // With the check now failing, a resend is wrapped in an error of its own domain, with code 1,
    // and the URL error attached as the underlying error.
    try {
        world.account.changeEmail(NativeAccount::EmailChangeAction::resend(), apiUrl);
        ADD_FAILURE() << "the refresh should have failed";
    } catch (const NativeErrorException& error) {
        EXPECT_EQ(error.error().domain, "NativeAccount.changeEmail.refresh");
        EXPECT_EQ(error.error().code, 1);
        auto underlying = error.error().userInfo.at("NSUnderlyingError").get<NativeDetailValue::ErrorRef>();
        ASSERT_TRUE(underlying && *underlying);
        EXPECT_EQ((*underlying)->domain, "NSURLErrorDomain");
    }
    EXPECT_THROW(world.account.unlinkProvider("google", apiUrl), NativeURLError);  // passed on unchanged
    EXPECT_EQ(Testing::accountRequests(server).back().method, "POST");  // the refresh; the unlink before it was a DELETE
    EXPECT_EQ(Testing::accountRequests(server)[Testing::accountRequests(server).size() - 2].method, "DELETE");
}

// ----- provider sign-in -----

bool completionText(const std::string& text) {
    // Accepts exactly 43 characters drawn only from letters, digits, '-' and '_' (the unpadded
    // URL-safe base64 alphabet). It is used for both the verifier and the code challenge.
    return text.size() == 43 && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                                    std::string::npos;
}

TEST(ProviderSignIn, TheReturnAddressIsABareSchemeAndHost) {
    TestHttpServer server(port, [](const HttpRequest&) { return json(200, "{}"); });
    AccountWorld world;
    world.set("sessionId", "s1");
    // Each address adds something past scheme and host: a trailing slash, a port, a query, a user
    // or an empty fragment. Each one is refused before any request.
    for (const char* address :
         {"myapp://callback/", "myapp://callback:8/", "myapp://callback?x", "myapp://u@callback", "myapp://callback#"}) {
        SCOPED_TRACE(address);
        const std::optional<Url> back = Url::parse(address);
        ASSERT_TRUE(back);
        EXPECT_EQ(failureOf([&] { world.account.startProviderSignIn("google", apiUrl, *back); }), Kind::rejectedReceipt);
    }
    EXPECT_FALSE(Url::parse("myapp:callback"));  // no host: it cannot even be handed to the sign-in
    const Url back = Url::parse("myapp://callback").value();
    // A bare scheme and host is accepted elsewhere, so this refusal with "github" rests on the
    // provider, not the address.
    EXPECT_EQ(failureOf([&] { world.account.startProviderSignIn("github", apiUrl, back); }), Kind::rejectedReceipt);
    EXPECT_TRUE(Testing::accountRequests(server).empty());
}

TEST(ProviderSignIn, TheLaunchAddressMustBeTheServicePageWithOneTicket) {
    // A ticket of exactly 43 allowed characters; each case changes one thing around it.
    const std::string ticket(43, 'T');
    std::string authorization;
    TestHttpServer server(port, [&](const HttpRequest&) {
        return json(200, nlohmann::json({{"ok", true}, {"authorizationUrl", authorization}}).dump());
    });
    AccountWorld world;
    world.set("sessionId", "s1");
    const Url back = Url::parse("myapp://callback").value();
    const std::string launch = "http://127.0.0.1:3002/access/auth/launch";
    struct Case {
        std::string url;
        bool accepted;
    };
    // Refused cases: another host, another port, the default port, a trailing slash, a user and
    // password, an empty fragment, a second parameter, a ticket of 42 or 44 characters, a ticket
    // ending in an encoded or bare character outside the alphabet, and a parameter with another
    // name.
    const Case cases[] = {
        {launch + "?ticket=" + ticket, true},
        {"http://127.0.0.2:3002/access/auth/launch?ticket=" + ticket, false},
        {"http://127.0.0.1:3001/access/auth/launch?ticket=" + ticket, false},
        {"http://127.0.0.1/access/auth/launch?ticket=" + ticket, false},
        {launch + "/?ticket=" + ticket, false},
        {"http://u:p@127.0.0.1:3002/access/auth/launch?ticket=" + ticket, false},
        {launch + "?ticket=" + ticket + "#", false},
        {launch + "?ticket=" + ticket + "&x=1", false},
        {launch + "?ticket=" + ticket.substr(1), false},
        {launch + "?ticket=" + ticket + "T", false},
        {launch + "?ticket=" + ticket.substr(1) + "%2B", false},
        {launch + "?ticket=" + ticket.substr(1) + "=", false},
        {launch + "?token=" + ticket, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        authorization = c.url;
        if (c.accepted) {
            // Only the accepted case passes an intent, "link".
            auto attempt = world.account.startProviderSignIn("google", apiUrl, back, "link");
            EXPECT_EQ(attempt.authorizationUrl.absoluteString(), c.url);
            EXPECT_TRUE(completionText(attempt.verifier));
            EXPECT_EQ(attempt.sessionId, "s1");
            // The attempt records the session and authentication generation it started under;
            // completion is later refused once that generation has moved on.
            EXPECT_EQ(attempt.generation, world.account.authenticationGeneration());
        } else {
            EXPECT_EQ(failureOf([&] { world.account.startProviderSignIn("google", apiUrl, back); }),
                      Kind::rejectedReceipt);
        }
    }
    // The first request, from the accepted case, shows the start body: browser method, the bare
    // return address, the intent and a 43-character challenge, with no timezone. The next start
    // passes no intent and leaves the key out.
    nlohmann::json first = bodyOf(Testing::accountRequests(server).at(0));
    EXPECT_EQ(Testing::accountRequests(server)[0].target, "/access/auth/google/start");
    EXPECT_EQ(first["method"], "system-browser");
    EXPECT_EQ(first["returnUrl"], "myapp://callback");
    EXPECT_EQ(first["intent"], "link");
    EXPECT_TRUE(completionText(first["codeChallenge"]));
    EXPECT_FALSE(first.contains("timezone"));
    EXPECT_FALSE(bodyOf(Testing::accountRequests(server).at(1)).contains("intent"));
}

TEST(ProviderSignIn, TheBrowserFinishResendsOnceAfterATransportFailure) {
    const std::string ticket(43, 'T');
    int completes = 0;
    // failures sets how many completion posts in a row get a dropped connection.
    int failures = 1;
    TestHttpServer server(port, [&](const HttpRequest& request) {
        if (request.target == "/access/auth/google/start")
            return json(200, R"({"ok":true,"authorizationUrl":"http://127.0.0.1:3002/access/auth/launch?ticket=)" +
                                 ticket + "\"}");
        ++completes;
        if (completes <= failures) return std::string();  // the connection drops
        return json(200, R"({"ok":true,"userId":5,"verified":true,"sessionId":"s1","email":"g@x"})");
    });
    AccountWorld world;
    world.set("sessionId", "s1");
    world.set("emailLinkToken", token("other@x", "t"));
    auto attempt = world.account.startProviderSignIn("google", apiUrl, Url::parse("myapp://callback").value());
    const std::string code(43, 'c');
    // A code ending in '.' fails the 43-character check locally and sends nothing.
    EXPECT_EQ(failureOf([&] { world.account.completeProviderSignIn(code.substr(0, 42) + ".", attempt, apiUrl); }),
              Kind::rejectedReceipt);
    EXPECT_EQ(completes, 0);

    NativeAccount::Receipt receipt = world.account.completeProviderSignIn(code, attempt, apiUrl);
    // One drop and one resend give two completion posts for one successful call.
    EXPECT_EQ(completes, 2);
    EXPECT_EQ(receipt.email, "g@x");
    EXPECT_EQ(world.text("email"), "g@x");
    // The saved link token belonged to another email and is removed once g@x signs in.
    EXPECT_FALSE(world.get("emailLinkToken"));
    nlohmann::json body = bodyOf(Testing::accountRequests(server).back());
    EXPECT_EQ(body["verifier"], attempt.verifier);
    // The completion body carries the attempt's verifier and a timezone, unlike the start.
    EXPECT_TRUE(body.contains("timezone"));

    // Two failures in a row give the second one's error.
    failures = 10;
    auto second = world.account.startProviderSignIn("google", apiUrl, Url::parse("myapp://callback").value());
    // With every post dropping, the single resend also fails, and its error is thrown.
    EXPECT_THROW(world.account.completeProviderSignIn(code, second, apiUrl), NativeURLError);
    // Any other sign-in start makes the attempt stale before it is sent.
    world.account.startProviderSignIn("google", apiUrl, Url::parse("myapp://callback").value());
    const int before = completes;
    // The stale attempt is refused before sending, so the completion count stays put.
    EXPECT_EQ(failureOf([&] { world.account.completeProviderSignIn(code, second, apiUrl); }), Kind::staleAccount);
    EXPECT_EQ(completes, before);
}

TEST(ProviderSignIn, TokenSignInWithAndWithoutAnAppleAttempt) {
    // This reply has no userId and no email.
    std::string reply = R"({"ok":true,"verified":true,"sessionId":"p1"})";
    TestHttpServer server(port, [&](const HttpRequest& request) {
        if (request.target == "/access/auth/apple/start") return json(200, R"({"ok":true,"state":"st","nonce":"no"})");
        return json(200, reply);
    });
    AccountWorld world;
    world.set("sessionId", "s1");
    world.set("email", "saved@x");
    // Without an attempt no user number is needed, and the saved email is kept.
    world.account.signInWithProviderToken("google", "id-token", apiUrl, std::string("ignored"), std::nullopt,
                                          NativeAccount::UserObject{{"name", {{"firstName", "Ada"}}}});
    // Without an attempt, the code argument is not sent, while the user object is forwarded as
    // nested JSON.
    nlohmann::json body = bodyOf(Testing::accountRequests(server).at(0));
    EXPECT_EQ(body["idToken"], "id-token");
    EXPECT_FALSE(body.contains("code"));
    EXPECT_EQ(body["user"]["name"]["firstName"], "Ada");
    EXPECT_EQ(world.text("sessionId"), "p1");
    EXPECT_EQ(world.text("email"), "saved@x");

    // The Apple start sends the native method with the service address itself as its return
    // address; its reply supplies the state and nonce.
    auto apple = world.account.startAppleSignIn(apiUrl, "com.example.native");
    nlohmann::json start = bodyOf(Testing::accountRequests(server).at(1));
    EXPECT_EQ(start["returnUrl"], apiUrl.absoluteString());
    EXPECT_EQ(start["method"], "native");
    EXPECT_EQ(apple.state, "st");
    // An Apple attempt used with another provider, or used without a code, is refused as stale.
    EXPECT_EQ(failureOf([&] { world.account.signInWithProviderToken("google", "t", apiUrl, std::string("c"), apple); }),
              Kind::staleAccount);
    EXPECT_EQ(failureOf([&] { world.account.signInWithProviderToken("apple", "t", apiUrl, std::nullopt, apple); }),
              Kind::staleAccount);
    reply = R"({"ok":true,"userId":6,"verified":true,"sessionId":"p1","email":"apple@x"})";
    world.account.signInWithProviderToken("apple", "t", apiUrl, std::string("code"), apple);
    // The finish sends the attempt's state and verifier together with the code, and the reply's
    // email replaces the saved one.
    nlohmann::json finish = bodyOf(Testing::accountRequests(server).back());
    EXPECT_EQ(finish["state"], "st");
    EXPECT_EQ(finish["verifier"], apple.verifier);
    EXPECT_EQ(finish["code"], "code");
    EXPECT_EQ(world.text("email"), "apple@x");
    // An empty second argument to the Apple start is refused.
    EXPECT_EQ(failureOf([&] { world.account.startAppleSignIn(apiUrl, ""); }), Kind::rejectedReceipt);
}

// ----- sign-out -----

TEST(SignOut, TakesEffectLocallyWhenTheServiceFails) {
    // The capture starts before the sign-out so that both failure reports can be counted.
    SystemLog::Capture capture;
    // logoutReply is captured by reference. Every other path, the visitor check included, fails
    // with 500.
    std::string logoutReply = json(500, "{}");
    TestHttpServer server(port, [&](const HttpRequest& request) {
        if (request.target == "/access/auth/logout") return logoutReply;
        return json(500, "{}");
    });
    AccountWorld world;
    world.set("sessionId", "secret-session-1");
    world.set("email", "a@x");
    world.set("user", registered);
    world.set("userId", 5);
    world.set("emailLinkToken", token("a@x", "t"));
    world.account.signOut(apiUrl);
    // The failed logout keeps the old session as pendingLogout and empties the saved session. The
    // email stays, while the user data is removed.
    EXPECT_EQ(world.text("pendingLogout"), "secret-session-1");
    EXPECT_EQ(world.text("sessionId"), "");
    EXPECT_EQ(world.text("email"), "a@x");
    for (const char* key : {"user", "userId", "emailLinkToken"}) EXPECT_FALSE(world.get(key)) << key;
    NativeErrorDelivery::shared().wait(10);
    // There is one report for the failed logout and one for the failed visitor allocation, and no
    // log line contains the session value.
    EXPECT_EQ(capture.linesContaining("NativeAccount.retryPendingLogout").size(), 1u);
    EXPECT_EQ(capture.linesContaining("NativeAccount.signOut.visitor").size(), 1u);
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("secret-session-1"), std::string::npos) << line;

    // The retry removes the pending logout once the service confirms exactly that session.
    logoutReply = json(200, R"({"ok":false})");
    // ok:false is not a confirmation, so the pending logout stays.
    world.account.retryPendingLogout(apiUrl);
    EXPECT_EQ(world.text("pendingLogout"), "secret-session-1");
    logoutReply = json(200, R"({"ok":true})");
    world.account.retryPendingLogout(apiUrl);
    EXPECT_FALSE(world.get("pendingLogout"));
    // The successful retry sent the pending session itself.
    EXPECT_EQ(bodyOf(Testing::accountRequests(server).back())["sessionId"], "secret-session-1");
}

TEST(SignOut, AReplacedUnconfirmedLogoutIsSentToo) {
    TestHttpServer server(port, [](const HttpRequest& request) {
        // After the logouts, the visitor check answers with session "visitor".
        if (request.target == "/access/auth/check") return json(200, R"({"sessionId":"visitor"})");
        return json(200, R"({"ok":true})");
    });
    AccountWorld world;
    world.set("pendingLogout", "older");
    world.set("sessionId", "newer");
    world.account.signOut(apiUrl);
    std::vector<std::string> loggedOut;
    for (const auto& request : Testing::accountRequests(server))
        if (request.target == "/access/auth/logout") loggedOut.push_back(bodyOf(request)["sessionId"]);
    // The current session's logout goes first, then the older pending one it would have displaced.
    // Both are confirmed, so nothing stays pending.
    EXPECT_EQ(loggedOut, (std::vector<std::string>{"newer", "older"}));
    EXPECT_FALSE(world.get("pendingLogout"));
    EXPECT_EQ(world.text("sessionId"), "visitor");
}

TEST(SignOut, AFailedRewriteRestoresThePendingLogout) {
    TestHttpServer server(port, [](const HttpRequest&) { return json(200, R"({"ok":true})"); });
    AccountWorld world;
    world.set("sessionId", "s1");
    // Makes synchronisation fail, so the local rewrite of pendingLogout and session cannot be
    // saved.
    world.account.failSynchronize = true;
    EXPECT_EQ(failureOf([&] { world.account.signOut(apiUrl); }), Kind::saveFailed);
    EXPECT_FALSE(world.get("pendingLogout"));
    EXPECT_EQ(world.text("sessionId"), "s1");
    // The failure comes before any logout request is sent, and the earlier state is back in place.
    EXPECT_TRUE(Testing::accountRequests(server).empty());
}

}  // namespace
}  // namespace TessivaneSensors
