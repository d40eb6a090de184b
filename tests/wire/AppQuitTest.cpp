/*
 * Checks the app quit request and its response. It covers which bundle identifiers and process
 * identities a request may carry, how the request body is encoded and its 2048-byte limit, and how
 * a response is judged against the request that was actually sent. A response counts only if it is
 * fresh against the caller's uptime, has version 1 and echoes that request exactly. Response
 * decoding applies the same checks under a 16384-byte limit, and encode throws JsonEncodeError for
 * a non-finite uptime.
 */
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/wire/AppQuitResponse.h"

using namespace TessivaneSensors;
using Outcome = AppQuitResponse::Outcome;

namespace {

// This process identity is pid 4242, started at 1700000000 s plus 123456 µs. The start time tells
// this process apart from a later one that reuses the pid.
const ProcessDetailRequest textEdit{4242, 1700000000, 123456};
const AppQuitRequest quitTextEdit{textEdit, "com.apple.TextEdit"};

// This builds a fresh response to the given request with version 1, uptime 100 and outcome
// requested.
AppQuitResponse responseTo(const AppQuitRequest& request) { return {1, request, 100.0, Outcome::requested}; }

}  // namespace

// In these rows, identifiers are 1 to 255 bytes of ASCII letters, digits, hyphens, underscores and
// dots, with no empty dot-separated part, and a single part is allowed. A few exact identifiers
// are refused in any letter case. Longer identifiers that only begin with one of them pass.
TEST(AppQuitRequest, BundleIdentifierAndProcessRules) {
    struct Case { std::string identifier; bool valid; };
    const Case cases[] = {
        {"com.apple.TextEdit", true},
        {std::string(255, 'a'), true},
        {std::string(256, 'a'), false},
        {"", false},
        {"TextEdit", true},
        {".com.example", false},
        {"com.example.", false},
        {"com..example", false},
        {".", false},
        {"com.example app", false},
        {"com/example", false},
        {"com.example+app", false},
        {"com.\xc3\xa9xample", false},
        {"com.ex_am-ple.App2", true},
        {"com.zarvik.orvanta", false},
        {"COM.Zarvik.Orvanta", false},
        {"com.zarvik.orvanta.sensors", false},
        {"com.zarvik.ORVANTA.Sensors", false},
        {"com.apple.finder", false},
        {"com.Apple.Finder", false},
        {"com.apple.finder.helper", true},
        {"com.zarvik.orvanta.helper", true},
        {"com.zarvik.orvanta.sensors.agent", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.identifier + "'");
        EXPECT_EQ((AppQuitRequest{textEdit, c.identifier}.isValid()), c.valid);
    }
    // A request is also invalid when its process part is invalid: pid 0, start second 0, or
    // microseconds of a full second or more.
    for (const ProcessDetailRequest& process : {ProcessDetailRequest{0, 1, 0}, ProcessDetailRequest{1, 0, 0},
                                                ProcessDetailRequest{1, 1, 1000000}}) {
        SCOPED_TRACE(process.id());
        EXPECT_FALSE((AppQuitRequest{process, "com.apple.TextEdit"}.isValid()));
    }
}

// encode returns nothing for a request that fails isValid, so a refused identifier never reaches a
// body.
TEST(AppQuitRequest, BodyEncodingAndDecoding) {
    const auto body = AppQuitRequest::encode(quitTextEdit);
    ASSERT_TRUE(body);
    EXPECT_LT(body->size(), 2048u);
    EXPECT_EQ(AppQuitRequest::decode(*body), quitTextEdit);
    EXPECT_FALSE(AppQuitRequest::encode({textEdit, "com.apple.finder"}));

    // The longest valid request still fits easily.
    const AppQuitRequest longest{{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::uint64_t>::max(), 999999},
                                 std::string(255, 'z')};
    // The largest pid, start second and microsecond values with a 255-byte identifier must still
    // encode and decode unchanged.
    const auto longBody = AppQuitRequest::encode(longest);
    ASSERT_TRUE(longBody);
    EXPECT_EQ(AppQuitRequest::decode(*longBody), longest);

    // Padding with spaces to exactly 2048 bytes still decodes, but one more byte fails, so
    // whitespace counts toward the limit.
    const std::string padded = *body + std::string(2048 - body->size(), ' ');
    EXPECT_TRUE(AppQuitRequest::decode(padded));
    EXPECT_FALSE(AppQuitRequest::decode(padded + " "));
    EXPECT_FALSE(AppQuitRequest::decode(""));
    // decode validates as well as parses. A refused identifier in mixed case, a null process or a
    // missing process is rejected, while an unknown top-level key is ignored.
    EXPECT_FALSE(AppQuitRequest::decode(R"({"process":{"pid":1,"startSeconds":1,"startMicroseconds":0},"bundleIdentifier":"com.apple.Finder"})"));
    EXPECT_FALSE(AppQuitRequest::decode(R"({"process":null,"bundleIdentifier":"a.b"})"));
    EXPECT_FALSE(AppQuitRequest::decode(R"({"bundleIdentifier":"a.b"})"));
    EXPECT_TRUE(AppQuitRequest::decode(R"({"process":{"pid":1,"startSeconds":1,"startMicroseconds":0},"bundleIdentifier":"a.b","x":1})"));
}

// isValid(now, sent) compares against the request the caller sent. Any change to the echoed pid,
// start time or identifier fails, including a change of letter case alone. refused is as valid an
// outcome as requested. Freshness matches the other wire types: the age must be 0 to 2 s inclusive
// and the uptime finite and non-negative.
TEST(AppQuitResponse, ValidityAgainstTheSentRequest) {
    struct Case { const char* name; std::function<void(AppQuitResponse&)> change; double now; bool valid; };
    const auto none = [](AppQuitResponse&) {};
    const Case cases[] = {
        {"fresh, requested", none, 100.5, true},
        {"refused is valid too", [](AppQuitResponse& r) { r.outcome = Outcome::refused; }, 100.5, true},
        {"age exactly 2 s", none, 102.0, true},
        {"age 2.001 s", none, 102.001, false},
        {"from the future", none, 99.0, false},
        {"now NaN", none, std::numeric_limits<double>::quiet_NaN(), false},
        {"uptime negative", [](AppQuitResponse& r) { r.uptime = -1; }, 0.5, false},
        {"uptime infinite", [](AppQuitResponse& r) { r.uptime = std::numeric_limits<double>::infinity(); }, 100, false},
        {"uptime NaN", [](AppQuitResponse& r) { r.uptime = std::numeric_limits<double>::quiet_NaN(); }, 100, false},
        {"version 2", [](AppQuitResponse& r) { r.version = 2; }, 100.5, false},
        {"other bundle identifier", [](AppQuitResponse& r) { r.request.bundleIdentifier = "com.apple.Notes"; }, 100.5, false},
        {"bundle identifier in other case", [](AppQuitResponse& r) { r.request.bundleIdentifier = "com.apple.textedit"; }, 100.5, false},
        {"other pid", [](AppQuitResponse& r) { r.request.process.pid += 1; }, 100.5, false},
        {"other start time", [](AppQuitResponse& r) { r.request.process.startMicroseconds += 1; }, 100.5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppQuitResponse r = responseTo(quitTextEdit);
        c.change(r);
        EXPECT_EQ(r.isValid(c.now, quitTextEdit), c.valid);
    }
    // An invalid request cannot be answered validly, even when echoed exactly.
    const AppQuitRequest finder{textEdit, "com.apple.finder"};
    EXPECT_FALSE(responseTo(finder).isValid(100, finder));
}

// The fractional uptime 100.123456789 must survive encode and decode exactly. decode also checks
// freshness, and here the age at now 101 is about 0.88 s.
TEST(AppQuitResponse, DecodeRulesAndRoundTrip) {
    AppQuitResponse r = responseTo(quitTextEdit);
    r.uptime = 100.123456789;
    const std::string bytes = r.encode();
    const auto back = AppQuitResponse::decode(bytes, quitTextEdit, 101);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);

    const std::string atLimit = bytes + std::string(16384 - bytes.size(), ' ');
    EXPECT_TRUE(AppQuitResponse::decode(atLimit, quitTextEdit, 101));
    EXPECT_FALSE(AppQuitResponse::decode(atLimit + " ", quitTextEdit, 101));
    EXPECT_FALSE(AppQuitResponse::decode("", quitTextEdit, 101));

    // Outcome names must be exact lowercase words, so changed case, an unknown word or an empty
    // string fails. The 9 is the length of "requested".
    for (const char* outcome : {"Requested", "asked", ""}) {
        std::string text = bytes;
        text.replace(text.find("requested"), 9, outcome);
        EXPECT_FALSE(AppQuitResponse::decode(text, quitTextEdit, 101)) << outcome;
    }
    std::string refused = bytes;
    refused.replace(refused.find("requested"), 9, "refused");
    ASSERT_TRUE(AppQuitResponse::decode(refused, quitTextEdit, 101));
    EXPECT_EQ(AppQuitResponse::decode(refused, quitTextEdit, 101)->outcome, Outcome::refused);

    // Infinity has no JSON form, so encode throws.
    r.uptime = std::numeric_limits<double>::infinity();
    EXPECT_THROW(r.encode(), JsonEncodeError);
}
