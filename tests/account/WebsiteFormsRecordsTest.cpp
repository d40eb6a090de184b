/*
 * Checks the records of the website forms. Response::decode reads a JSON reply into optional
 * fields: it treats null as absent, ignores unknown keys, and refuses the whole reply on any wrong
 * type, a non-object, a missing proof token or an over-limit size. SubmissionError gives each case
 * its sentence for the user. percentEncoded keeps only unreserved ASCII characters.
 */
#include "TessivaneSensors/account/WebsiteForms.h"

#include <gtest/gtest.h>

#include <string>

#include "TessivaneSensors/json/JsonReader.h"

namespace TessivaneSensors {
namespace {

using Response = WebsiteForms::Response;
using SubmissionError = WebsiteForms::SubmissionError;

TEST(WebsiteFormsResponse, DecodesOptionalFieldsAndRefusesWrongTypesWhole) {
    Response okOnly = Response::decode(R"({"ok":true})");
    Response expected;
    expected.ok = true;
    // With only "ok" present, every other field keeps its default.
    EXPECT_EQ(okOnly, expected);

    Response full = Response::decode(
        R"({"ok":false,"success":true,"sessionId":"s","email":"a@example.com","csrf":"c","message":"m",)"
        R"("error":"e","emailSubscription":{"purpose":"news","email":"a@example.com","token":"t","extra":1},"other":[1]})");
    EXPECT_EQ(full.ok, false);
    EXPECT_EQ(full.success, true);
    EXPECT_EQ(full.sessionId, "s");
    EXPECT_EQ(full.csrf, "c");
    EXPECT_EQ(full.error, "e");
    EXPECT_EQ(full.emailSubscription, (WebsiteForms::EmailSubscription{"news", "a@example.com", "t"}));

    // null counts as absent, both for a Boolean and for the proof object.
    EXPECT_EQ(Response::decode(R"({"ok":null,"emailSubscription":null})"), Response{});

    const char* refused[] = {
        R"({"ok":"true"})",                                                   // text for a Boolean
        R"({"message":5})",                                                   // number for a text
        R"({"emailSubscription":{"purpose":"news","email":"a@example.com"}})",  // proof without token
        R"({"emailSubscription":{"purpose":"news","email":1,"token":"t"}})",
        R"([{"ok":true}])",
        "not json",
        "",
    };
    for (const char* reply : refused) EXPECT_THROW(Response::decode(reply), JsonDecodeError) << reply;
    // The second argument caps the reply size: the 11-byte reply exceeds 5.
    EXPECT_THROW(Response::decode(R"({"ok":true})", 5), JsonDecodeError);  // over the byte limit
}

TEST(WebsiteFormsSubmissionError, DescribesEachCaseForTheUser) {
    const struct {
        SubmissionError error;
        const char* description;
    } cases[] = {
        {SubmissionError::invalidSession(), "Could not connect. Please try again later."},
        {SubmissionError::messageTooLong(), "The message is too long. Please shorten it and try again."},
        {SubmissionError::tooManyRequests(), "Too many requests. Please try again later."},
        {SubmissionError::rejected(""), "The form was not accepted. Please try again."},
        {SubmissionError::rejected("Email is already registered."), "Email is already registered."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), c.description);
        // what() returns the same sentence, so std::exception handlers see it too.
        EXPECT_STREQ(c.error.what(), c.description);
    }
}

TEST(WebsiteFormsEncoding, LeavesOnlyUnreservedCharacters) {
    // Space becomes %20, not +, and ~ stays as it is.
    EXPECT_EQ(WebsiteForms::percentEncoded(" +&=~"), "%20%2B%26%3D~");
    EXPECT_EQ(WebsiteForms::percentEncoded("AZaz09-._"), "AZaz09-._");
    // Each byte of the two-byte UTF-8 letter is encoded on its own, as is % itself.
    EXPECT_EQ(WebsiteForms::percentEncoded("\xC3\xA9/?#%"), "%C3%A9%2F%3F%23%25");  // é and reserved ones
    EXPECT_EQ(WebsiteForms::percentEncoded(""), "");
}

}  // namespace
}  // namespace TessivaneSensors
