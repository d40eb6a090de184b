// Form sending and submission against a loopback website: the refusals made before anything is
// posted, the encoded body and its limit, the cookie of the csrf call, how the reply is judged,
// and what an accepted reply changes in the saved account.

#include <gtest/gtest.h>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/runtime/Task.h"
#include "tests/account/service/FormService.h"

namespace TessivaneSensors {
namespace {

using namespace Testing;
using Kind = WebsiteForms::SubmissionError::Kind;
using Dict = PropertyList::Dictionary;

// Fixture that adds three helpers to the loopback website: submitting with a fixed locale and
// timezone, swapping the form reply, and counting only the real form posts.
class FormSubmission : public Testing::FormServiceTest {
protected:
    // Every submission here passes locale "en_GB" and timezone "UTC". The expected bodies show
    // them as the locale field and, for some forms, the timezone field, unless the caller's own
    // fields already carry those keys.
    void submit(const std::string& path, const WebsiteForms::Fields& fields) {
        WebsiteForms::submit(address(path), fields, std::nullopt, std::string("en_GB"), std::string("UTC"));
    }
    void setFormReply(std::string reply) {
        // The server's handler reads formReply on its own thread under the same mutex, so the swap
        // takes the lock too.
        std::lock_guard lock(mutex);
        formReply = std::move(reply);
    }
    // Counts what sent() keeps other than the csrf preparation and the session check. Each
    // comparison yields a bool that adds 0 or 1.
    std::size_t posts() const {
        std::size_t count = 0;
        for (const auto& target : targets())
            count += target != "/access/support/prepare" && target != "/access/auth/check";
        return count;
    }
};

TEST_F(FormSubmission, PostsTheSortedEncodedFieldsWithTheCsrfCookie) {
    serve();
    // The fields are given out of order, and both a key and a value hold reserved characters, so
    // that sorting and percent-encoding both show in the body.
    submit("support/send", {{"topic", "general"}, {"message", "a b&c=d+~é"}, {"b", "2"}, {"a", "1"}, {"k=&", "v"}});
    const auto requests = sent();
    // The expected order is the csrf preparation, then the visitor-session check, then the post
    // itself.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/access/support/prepare");
    const auto& post = requests[2];
    EXPECT_EQ(post.target, "/access/support/send");
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.header("Content-Type"), "application/x-www-form-urlencoded; charset=UTF-8");
    EXPECT_EQ(post.header("Accept"), "application/json");
    EXPECT_EQ(post.header("User-Agent"), NativeHTTP::userAgent());
    EXPECT_NE(post.header("Cookie").find("website=cookie-1"), std::string::npos);
    // Keys are sorted and each key and value is percent-encoded: space becomes %20, & becomes %26,
    // = becomes %3D and + becomes %2B, tilde stays, and the two UTF-8 bytes of é become %C3%A9.
    // The topic "general" does not appear as such; the body carries mode=general-question instead,
    // plus the prepared csrf token and sess-1 from the check.
    EXPECT_EQ(post.body, "a=1&b=2&csrf=" + goodCsrf +
                             "&k%3D%26=v&locale=en_GB&message=a%20b%26c%3Dd%2B~%C3%A9&mode=general-question"
                             "&sessionId=sess-1");

    // The next form has a private session of its own: the cookie does not travel.
    {
        std::lock_guard lock(mutex);
        // This preparation reply has no Set-Cookie header, so the next post has no website cookie
        // to send.
        prepareReply = jsonReply(200, R"({"ok":true,"csrf":")" + goodCsrf + "\"}");
    }
    submit("reset-alerts", {});
    EXPECT_EQ(sent().back().header("Cookie"), "");
    // The session saved by the first submission is used again, and this form's body carries
    // timezone, where support/send carried none.
    EXPECT_EQ(sent().back().body, "csrf=" + goodCsrf + "&locale=en_GB&sessionId=sess-1&timezone=UTC");
}

TEST_F(FormSubmission, KeysAreOrderedByTheirCanonicalForm) {
    serve();
    // "é" written decomposed sorts as the composed letter (after "z"), not as "e" + accent.
    submit("reset-alerts", {{"e\xCC\x81", "1"}, {"z", "2"}, {"csrf", "x"}, {"locale", "l"}, {"sessionId", "sess-1"},
                            {"timezone", "t"}});
    // The caller's csrf value "x" is replaced by the prepared token, while the given locale "l"
    // and timezone "t" stay. The decomposed key lands after "z" even though its bytes start with
    // "e".
    EXPECT_EQ(sent().back().body, "csrf=" + goodCsrf + "&locale=l&sessionId=sess-1&timezone=t&z=2&e%CC%81=1");
}

TEST_F(FormSubmission, RefusesBeforePosting) {
    serve();
    SystemLog::Capture capture;
    const std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes, one scalar value
    std::string longest;
    for (int i = 0; i < 12000; ++i) longest += emoji;  // 12000 scalar values, 48000 bytes
    struct Case {
        std::string path;
        WebsiteForms::Fields fields;
        std::optional<WebsiteForms::SubmissionError> error;
        std::size_t requests;  // what reached the website
    };
    // Each case gives the expected error and how many requests got through. The cases share one
    // fixture, so later cases see the session saved by earlier ones. The message limit counts
    // scalar values: 12000 emoji (48000 bytes) pass, while one more character is refused before
    // any request. A lone \xFF byte fails only at encoding, after the preparation and the check
    // went out.
    const std::vector<Case> cases = {
        {"life-report", {}, WebsiteForms::SubmissionError::invalidSession(), 0},
        {"support/send/more", {{"message", "x"}}, WebsiteForms::SubmissionError::invalidSession(), 0},
        {"support/send", {}, WebsiteForms::SubmissionError::rejected(""), 0},
        {"support/send", {{"message", " \n\t\r\n "}}, WebsiteForms::SubmissionError::rejected(""), 0},
        {"support/send", {{"message", longest + "a"}}, WebsiteForms::SubmissionError::messageTooLong(), 0},
        {"reset-alerts", {{"bad", "\xFF"}}, WebsiteForms::SubmissionError::invalidSession(), 2},
        {"support/send", {{"message", longest}}, std::nullopt, 2},  // the session is saved by now
    };
    for (const auto& c : cases) {
        const std::size_t before = sent().size();
        // submissionErrorOf returns nullopt when the submission succeeds, so the accepted case
        // compares equal to a nullopt expectation.
        auto error = submissionErrorOf([&] { submit(c.path, c.fields); });
        EXPECT_EQ(error, c.error) << c.path;
        EXPECT_EQ(sent().size() - before, c.requests) << c.path;
    }
    EXPECT_EQ(world.account.generation(), 1);  // only the visitor session was saved
    // The encoding failure is logged under the sendForm name exactly once.
    ASSERT_TRUE(capture.waitFor("NativeWebsiteConnection.sendForm"));
    auto lines = capture.linesContaining("NativeWebsiteConnection.sendForm");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("A form field could not be percent-encoded."), std::string::npos);
}

TEST_F(FormSubmission, TheBodyLimitIsCheckedAfterPreparation) {
    serve();
    const std::string fixed = "csrf=" + goodCsrf + "&locale=en_GB&sessionId=sess-1&timezone=UTC&x=";
    // The filler is sized so that the finished body, with the prepared csrf and the saved session,
    // is exactly maximumBodyBytes long. The first submission shows that the limit itself is
    // allowed.
    const std::size_t filler = WebsiteForms::maximumBodyBytes - fixed.size();
    submit("reset-alerts", {{"x", std::string(filler, 'a')}});
    EXPECT_EQ(sent().back().body.size(), WebsiteForms::maximumBodyBytes);
    EXPECT_EQ(posts(), 1u);

    const std::size_t before = sent().size();
    // One byte over the limit is refused with messageTooLong, after the preparation but before
    // anything is posted.
    auto error = submissionErrorOf([&] { submit("reset-alerts", {{"x", std::string(filler + 1, 'a')}}); });
    EXPECT_EQ(error, WebsiteForms::SubmissionError::messageTooLong());
    EXPECT_EQ(sent().size(), before + 1);  // the csrf call only
    EXPECT_EQ(posts(), 1u);
}

TEST_F(FormSubmission, JudgesTheReply) {
    serve();
    using Error = WebsiteForms::SubmissionError;
    struct Case {
        std::string reply;
        std::optional<Error> error;
    };
    // Status 429 decides the result whatever the body says. Other failures take the reply's
    // "message" before its "error". An ok:false reply takes "error", and a reply with neither
    // gives rejected(""). ok:true is accepted whatever "success" says. A reply not typed
    // application/json, or with no Content-Type at all, gives invalidSession.
    const std::vector<Case> cases = {
        {jsonReply(429, "<html>slow down</html>", "text/html"), Error::tooManyRequests()},
        {jsonReply(429, R"({"ok":true})"), Error::tooManyRequests()},
        {jsonReply(500, R"({"message":"Server says no","error":"e"})"), Error::rejected("Server says no")},
        {jsonReply(200, R"({"ok":false,"error":"Only the error"})"), Error::rejected("Only the error")},
        {jsonReply(201, R"({})"), Error::rejected("")},
        {jsonReply(200, R"({"ok":true,"success":false})"), std::nullopt},
        {jsonReply(200, R"({"ok":true})", "text/plain"), Error::invalidSession()},
        {TestHttpServer::reply(200, R"({"ok":true})"), Error::invalidSession()},
    };
    for (const auto& c : cases) {
        setFormReply(c.reply);
        EXPECT_EQ(submissionErrorOf([&] { submit("reset-alerts", {}); }), c.error) << c.reply;
    }
    // An empty rejection message falls back to a fixed text for the user.
    EXPECT_EQ(Error::rejected("").errorDescription(), "The form was not accepted. Please try again.");

    setFormReply(jsonReply(200, R"({"ok":"yes"})"));
    // A non-boolean "ok" is a decode error rather than a refusal.
    EXPECT_THROW(submit("reset-alerts", {}), JsonDecodeError);
    // A reply whose padding alone is maximumResponseBytes long fails in the HTTP layer, not in the
    // form judgement.
    setFormReply(jsonReply(200, R"({"ok":true,"pad":")" + std::string(WebsiteForms::maximumResponseBytes, 'x') + "\"}"));
    EXPECT_THROW(submit("reset-alerts", {}), NativeHTTP::Failure);
}

TEST_F(FormSubmission, KeepsOnlyAProofThatMatchesTheForm) {
    serve();
    const std::string token20(20, 't');
    auto proofReply = [](const std::string& purpose, const std::string& email, const std::string& token) {
        return jsonReply(200, R"({"ok":true,"emailSubscription":{"purpose":")" + purpose + R"(","email":")" + email +
                                  R"(","token":")" + token + "\"}}");
    };
    struct Case {
        std::string reply;
        bool kept;
    };
    // A proof is kept only when its purpose equals the consent field, its email matches the form's
    // email ignoring case, and its token is 20 to 200 characters long; 19 and 201 are refused. Any
    // refused proof turns the accepted reply into invalidSession and stores nothing.
    const std::vector<Case> cases = {
        {proofReply("news", "a@x.com", std::string(19, 't')), false},
        {proofReply("news", "a@x.com", std::string(201, 't')), false},
        {proofReply("other", "a@x.com", token20), false},
        {proofReply("news", "b@x.com", token20), false},
        {proofReply("news", "A@X.com", std::string(200, 't')), true},
    };
    for (const auto& c : cases) {
        setFormReply(c.reply);
        auto error = submissionErrorOf([&] { submit("support/send", {{"message", "m"}, {"consent", "news"}, {"email", "a@x.com"}}); });
        EXPECT_EQ(error, c.kept ? std::nullopt : std::optional(WebsiteForms::SubmissionError::invalidSession()))
            << c.reply;
        EXPECT_EQ(world.get("emailSubscriptionProofs").has_value(), c.kept) << c.reply;
    }
    auto proofs = world.get("emailSubscriptionProofs");
    ASSERT_TRUE(proofs && proofs->dictionary());
    EXPECT_EQ(proofs->dictionary()->at("news"),
              PropertyList(Dict{{"email", PropertyList("A@X.com")}, {"token", PropertyList(std::string(200, 't'))}}));

    // Without a "consent" field no proof is accepted.
    setFormReply(proofReply("news", "a@x.com", token20));
    EXPECT_EQ(submissionErrorOf([&] { submit("support/send", {{"message", "m"}, {"email", "a@x.com"}}); }),
              WebsiteForms::SubmissionError::invalidSession());
}

TEST_F(FormSubmission, ARegistrationRecordsTheAccount) {
    serve();
    struct Case {
        std::string reply;
        WebsiteForms::Fields fields;
        std::string savedEmail;
    };
    const std::vector<Case> cases = {
        {R"({"ok":true,"email":"reply@x"})", {{"email", "form@x"}}, "reply@x"},
        {R"({"ok":true})", {{"email", "form@x"}}, "form@x"},
        {R"({"ok":true})", {}, "before@x"},
        {R"({"ok":true})", {{"email", ""}}, "before@x"},  // an empty email keeps the saved one
        {R"({"ok":true,"email":""})", {{"email", "form@x"}}, "before@x"},  // the reply's empty email wins
    };
    for (const auto& c : cases) {
        world.set("email", "before@x");
        world.set("sessionId", "sess-1");
        setFormReply(jsonReply(200, c.reply));
        const std::int64_t generation = world.account.generation();
        submit("auth/register", c.fields);
        EXPECT_EQ(world.text("email"), c.savedEmail) << c.reply;
        EXPECT_EQ(world.text("sessionId"), "sess-1");
        // Each registration raises the account generation, even in the cases where the saved email
        // stays the same.
        EXPECT_GT(world.account.generation(), generation);
    }

    // A registration that leaves no saved session is refused after the email was remembered.
    // The form's preparation keeps "sess-1"; the registration then finds it gone.
    std::atomic<bool> cleared{false};
    // The fixture's server is dropped first so that the new one can bind the same port.
    server.reset();
    server = std::make_unique<TestHttpServer>(3002, [&](const Testing::HttpRequest& request) {
        if (request.target == "/access/support/prepare")
            return jsonReply(200, R"({"ok":true,"csrf":")" + goodCsrf + "\"}");
        if (request.target == "/access/auth/check") return jsonReply(200, R"({"ok":true,"sessionId":"sess-1"})");
        // Only the form post reaches this branch, so the saved session is emptied after the
        // preparation and before the registration reply is handled.
        world.set("sessionId", "");
        cleared = true;
        return jsonReply(200, R"({"ok":true,"email":"new@x"})");
    });
    EXPECT_EQ(submissionErrorOf([&] { submit("auth/register", {}); }), WebsiteForms::SubmissionError::invalidSession());
    EXPECT_TRUE(cleared);
    EXPECT_EQ(world.text("email"), "new@x");
}

TEST_F(FormSubmission, ACancelledTaskPostsNothing) {
    serve();
    std::optional<bool> cancelled;
    // The task spins until it is cancelled, so the submission always starts inside an already
    // cancelled task.
    TaskHandle task = Task::detached([&] {
        while (!Task::isCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        try {
            submit("reset-alerts", {});
            cancelled = false;
        } catch (const CancellationError&) {
            cancelled = true;
        } catch (const NativeURLError& error) {
            // Cancellation may surface either as CancellationError or as a URL error with the
            // cancelled code; both count as cancelled.
            cancelled = error.code() == NativeURLError::cancelled;
        }
    });
    task.cancel();
    task.wait();
    EXPECT_EQ(cancelled, true);
    // No form post reached the website.
    EXPECT_EQ(posts(), 0u);
}

}  // namespace
}  // namespace TessivaneSensors
