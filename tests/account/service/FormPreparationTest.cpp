// Form preparation against a loopback website: which addresses are refused before anything is
// sent, the csrf call and how its reply is judged, the website session, the completed fields,
// and the query carried to both addresses.

#include <gtest/gtest.h>

#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "tests/account/service/FormService.h"

namespace TessivaneSensors {
namespace {

using namespace Testing;
using Kind = WebsiteForms::SubmissionError::Kind;

class FormPreparation : public Testing::FormServiceTest {
protected:
    // Passes a fixed locale and time zone, so the completed fields can be checked against "en_GB"
    // and "Europe/Vienna".
    WebsiteForms::PreparedForm prepare(const std::string& path, const WebsiteForms::Fields& fields = {}) {
        return WebsiteForms::prepareForm(address(path), fields, session, std::string("en_GB"),
                                         std::string("Europe/Vienna"));
    }
    // A session that stores cookies. It is built by an immediately invoked lambda so the member
    // can be set up in-class.
    NativeURLSession session{[] {
        NativeURLSessionConfiguration configuration;
        configuration.httpShouldSetCookies = true;
        return configuration;
    }()};
};

TEST_F(FormPreparation, RefusesOtherOriginsAndUnknownFormsBeforeSendingAnything) {
    serve();
    struct Case {
        std::string api;
        std::string endpoint;
    };
    // Each endpoint differs from the configured service address in one respect, or names no known
    // form, or uses localhost. Each must be refused as invalidSession.
    const std::vector<Case> cases = {
        {Testing::formApi, "https://127.0.0.1:3002/access/support/send"},       // scheme
        {Testing::formApi, "http://127.0.0.1:3001/access/support/send"},        // port
        {Testing::formApi, "http://127.0.0.1:3002/access/support/send#top"},    // fragment
        {Testing::formApi, "http://u:p@127.0.0.1:3002/access/support/send"},    // user and password
        {Testing::formApi, "http://127.0.0.1:3002/access/support/sendx"},       // not a form
        {Testing::formApi, "http://127.0.0.1:3002/access/support/send/more"},   // path goes on
        {Testing::formApi, "http://localhost:3002/access/support/send"},        // refused transport
        {"https://tessivane.com/access/", "https://example.com/access/support/send"},   // host
        {"https://tessivane.com/access/", "https://tessivane.com:443/access/support/send"},  // explicit port
    };
    for (const auto& c : cases) {
        // The configured service address changes per case, so the host and explicit-port cases can
        // use a different address.
        setClientConfig(NativeClientConfig(Url::parse(c.api)));
        const Url endpoint = Url::parse(c.endpoint).value();
        auto error = submissionErrorOf([&] { WebsiteForms::prepareForm(endpoint, {}, session); });
        ASSERT_TRUE(error) << c.endpoint;
        EXPECT_EQ(error->kind(), Kind::invalidSession) << c.endpoint;
    }
    // Every refusal happened before any request was sent.
    EXPECT_TRUE(sent().empty());

    // Without a usable service address the address error comes through unchanged.
    setClientConfig(NativeClientConfig(std::nullopt));
    try {
        prepare("support/send");
        ADD_FAILURE() << "prepared without a service address";
    } catch (const NativeURLError& error) {
        EXPECT_EQ(error.code(), NativeURLError::badURL);
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(FormPreparation, AsksForACsrfTokenAndCarriesTheQueryToBothAddresses) {
    serve();
    // The query, including its escaped space, is kept as it is.
    auto prepared = prepare("life-report?campaign=a%20b&x=1");
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 2u);
    const auto& csrfCall = requests[0];
    EXPECT_EQ(csrfCall.method, "POST");
    // The csrf call goes to support/prepare, carrying the form's query and an empty JSON object.
    EXPECT_EQ(csrfCall.target, "/access/support/prepare?campaign=a%20b&x=1");
    EXPECT_EQ(csrfCall.body, "{}");
    EXPECT_EQ(csrfCall.header("Content-Type"), "application/json");
    EXPECT_EQ(csrfCall.header("Accept"), "application/json");
    EXPECT_EQ(csrfCall.header("User-Agent"), NativeHTTP::userAgent());
    EXPECT_EQ(requests[1].target, "/access/auth/check");  // a visitor session

    // The prepared request keeps the form path and the same query. It has a 20-second timeout and
    // an empty body, and the fields are returned separately.
    EXPECT_EQ(prepared.request.url.absoluteString(), Testing::formApi + "life-report?campaign=a%20b&x=1");
    EXPECT_EQ(prepared.request.method, "POST");
    EXPECT_EQ(prepared.request.body, "{}");
    EXPECT_EQ(prepared.request.timeoutInterval, 20);
    EXPECT_EQ(prepared.fields, (WebsiteForms::Fields{{"csrf", goodCsrf},
                                                      {"locale", "en_GB"},
                                                      {"timezone", "Europe/Vienna"},
                                                      {"sessionId", "sess-1"}}));
    // The visitor session from the check is saved as well as used.
    EXPECT_EQ(world.text("sessionId"), "sess-1");
}

TEST_F(FormPreparation, RefusesEveryCsrfReplyButTheExpectedOne) {
    serve();
    // Three tokens that each differ from the accepted layout in one way: uppercase letters, one
    // character short, or a letter inside the digit run.
    const std::string upper = std::string(64, 'A') + ".1700000000000." + std::string(64, 'f');
    const std::string shortToken = goodCsrf.substr(1);
    const std::string withDigits = std::string(64, 'a') + ".17000000000x0." + std::string(64, 'f');
    struct Case {
        std::string reply;
        bool accepted;
    };
    // The refused replies: a 201 status, an HTML content type, ok false, "success" instead of
    // "ok", a malformed token, a missing csrf, ok as a string, or a body that is not JSON. The
    // last case shows the content type is matched regardless of case.
    const std::vector<Case> cases = {
        {jsonReply(201, R"({"ok":true,"csrf":")" + goodCsrf + "\"}"), false},
        {jsonReply(200, R"({"ok":true,"csrf":")" + goodCsrf + "\"}", "text/html"), false},
        {jsonReply(200, R"({"ok":false,"csrf":")" + goodCsrf + "\"}"), false},
        {jsonReply(200, R"({"success":true,"csrf":")" + goodCsrf + "\"}"), false},
        {jsonReply(200, R"({"ok":true,"csrf":")" + upper + "\"}"), false},
        {jsonReply(200, R"({"ok":true,"csrf":")" + shortToken + "\"}"), false},
        {jsonReply(200, R"({"ok":true,"csrf":")" + withDigits + "\"}"), false},
        {jsonReply(200, R"({"ok":true})"), false},
        {jsonReply(200, R"({"ok":"true","csrf":")" + goodCsrf + "\"}"), false},
        {jsonReply(200, "not json"), false},
        {jsonReply(200, R"({"ok":true,"csrf":")" + goodCsrf + "\"}", "APPLICATION/JSON; charset=UTF-8"), true},
    };
    for (const auto& c : cases) {
        {
            // prepareReply is shared with the server handler, so it is changed under the fixture's
            // mutex.
            std::lock_guard lock(mutex);
            prepareReply = c.reply;
        }
        auto error = submissionErrorOf([&] { prepare("reset-alerts"); });
        if (c.accepted) {
            EXPECT_FALSE(error) << c.reply;
        } else {
            ASSERT_TRUE(error) << c.reply;
            EXPECT_EQ(error->kind(), Kind::invalidSession) << c.reply;
        }
    }
    // A refused preparation never asks for a session.
    std::size_t checks = 0;
    for (const auto& target : targets()) checks += target == "/access/auth/check";
    // Only the one accepted reply went on to the session check.
    EXPECT_EQ(checks, 1u);

    // A reply over 16384 bytes is the reader's failure.
    {
        std::lock_guard lock(mutex);
        prepareReply = jsonReply(200, R"({"ok":true,"pad":")" + std::string(16384, 'x') + "\"}");
    }
    // The 16384 x's alone reach the bound, so the reader fails with NativeHTTP::Failure, not a
    // submission error.
    EXPECT_THROW(prepare("reset-alerts"), NativeHTTP::Failure);
}

TEST_F(FormPreparation, CompletesTheFieldsOfEachForm) {
    serve();
    struct Case {
        std::string form;
        WebsiteForms::Fields given;
        WebsiteForms::Fields expected;  // without csrf and sessionId
    };
    // For support/send, a topic becomes mode ("general" becomes "general-question") and replaces
    // the caller's mode, while a mode without a topic stays. Only a locale is added there.
    // reset-alerts also adds the time zone, keeps a given locale, and keeps unknown fields. A
    // caller's csrf is replaced, and a sessionId equal to the account's is accepted.
    const std::vector<Case> cases = {
        {"support/send",
         {{"topic", "general"}, {"mode", "mine"}, {"message", "hi"}},
         {{"mode", "general-question"}, {"message", "hi"}, {"locale", "en_GB"}}},
        {"support/send", {{"topic", "billing"}, {"timezone", "UTC"}}, {{"mode", "billing"}, {"timezone", "UTC"}, {"locale", "en_GB"}}},
        {"support/send", {{"mode", "kept"}}, {{"mode", "kept"}, {"locale", "en_GB"}}},
        {"reset-alerts", {{"locale", "de_AT"}, {"topic", "stays"}}, {{"locale", "de_AT"}, {"topic", "stays"}, {"timezone", "Europe/Vienna"}}},
        {"reset-alerts", {{"csrf", "mine"}, {"sessionId", "sess-1"}}, {{"locale", "en_GB"}, {"timezone", "Europe/Vienna"}}},
    };
    for (const auto& c : cases) {
        auto prepared = prepare(c.form, c.given);
        EXPECT_EQ(prepared.fields.at("csrf"), goodCsrf);
        EXPECT_EQ(prepared.fields.at("sessionId"), "sess-1");
        // csrf and sessionId are checked above and then removed, so each case lists only the rest.
        prepared.fields.erase("csrf");
        prepared.fields.erase("sessionId");
        EXPECT_EQ(prepared.fields, c.expected) << c.form;
    }

    // A session of the caller's own that is not the account's is refused, after the session work.
    const std::size_t before = sent().size();
    auto error = submissionErrorOf([&] { prepare("reset-alerts", {{"sessionId", "other"}}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::invalidSession);
    // Exactly one request was added, the csrf call. The saved session needed no check.
    EXPECT_EQ(sent().size(), before + 1);  // the csrf call; the saved session needs no request
}

TEST_F(FormPreparation, RegistrationChecksASavedSessionFirst) {
    serve();
    // With no saved session, the first registration gets its session from the check after the csrf
    // call.
    prepare("auth/register");
    EXPECT_EQ(targets(), (std::vector<std::string>{"/access/support/prepare", "/access/auth/check"}));
    ASSERT_EQ(world.text("sessionId"), "sess-1");

    // With a saved session, the check runs (with that session) before the session is taken.
    {
        std::lock_guard lock(mutex);
        // From here the check answers with the saved session, so registration can keep it.
        checkReply = jsonReply(200, R"({"ok":true,"sessionId":"sess-1"})");
    }
    auto prepared = prepare("auth/register");
    const auto requests = sent();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[2].target, "/access/support/prepare");
    EXPECT_EQ(requests[3].target, "/access/auth/check");
    // The check carries the saved session in its body.
    EXPECT_NE(requests[3].body.find("\"sess-1\""), std::string::npos);
    EXPECT_EQ(prepared.fields.at("sessionId"), "sess-1");
}

TEST_F(FormPreparation, AnAddressThatCannotBeSplitIsReportedWithoutItsQuery) {
    serve();
    SystemLog::Capture capture;
    // The braces in the path keep the address from being split into components, though it parses
    // as a Url.
    auto endpoint = Url::parse("http://127.0.0.1:3002/access/{x}/support/send?sessionId=secret-77");
    ASSERT_TRUE(endpoint);
    auto error = submissionErrorOf([&] { WebsiteForms::prepareForm(*endpoint, {}, session); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), Kind::invalidSession);
    EXPECT_TRUE(sent().empty());
    ASSERT_TRUE(capture.waitFor("NativeWebsiteConnection.prepareForm"));
    // Waits for error delivery so the reported lines are in the capture before they are read.
    NativeErrorDelivery::shared().wait(10);
    EXPECT_NE(capture.linesContaining("A form URL could not be split into components.").size(), 0u);
    // The secret in the query appears in no log line and in no request body.
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("secret-77"), std::string::npos) << line;
    for (const auto& request : server->requests()) EXPECT_EQ(request.body.find("secret-77"), std::string::npos);
}

}  // namespace
}  // namespace TessivaneSensors
