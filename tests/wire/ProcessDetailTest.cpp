/*
 * Checks the process detail exchange. The caller sends a list of one to eight distinct process
 * identities, and the reply holds one reading per identity, either a gone form or a present form
 * with start data and optional figures. Helpers build request lists, both reading forms and a
 * snapshot answering a list. Each table test mutates one of these and compares validity or decode
 * success with the expected flag. Snapshot validity and decoding are judged against the request
 * list the caller sent, plus freshness, version 1 and a 16384-byte limit, while the request body
 * has a 2048-byte limit.
 */
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/wire/ProcessDetailSnapshot.h"

using namespace TessivaneSensors;
using nlohmann::json;

namespace {

constexpr double notANumber = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
// This is a 32-character lowercase hex executableUUID. The reading rules below accept only this
// undashed lowercase form of exactly that length.
const std::string uuid = "0123456789abcdef0123456789abcdef";

// This builds count requests with pids from 101 upward and distinct start seconds. All use the
// largest valid microsecond value, 999999, so each request is valid and no two are equal.
std::vector<ProcessDetailRequest> requests(int count) {
    std::vector<ProcessDetailRequest> out;
    for (int i = 1; i <= count; ++i) out.push_back({100 + i, 1700000000ULL + i, 999999});
    return out;
}

// In the gone form only the request is set and every other field is left absent.
ProcessDetailReading gone(const ProcessDetailRequest& request) {
    ProcessDetailReading r;
    r.request = request;
    return r;
}

// The present form is the request plus a non-zero startAbsolute and an executableUUID, both of
// which the validity rows require. Its figures include the 64-bit maximum footprint and a zero
// read count.
ProcessDetailReading present(const ProcessDetailRequest& request) {
    ProcessDetailReading r;
    r.request = request;
    r.startAbsolute = 123456789;
    r.executableUUID = uuid;
    r.physicalFootprint = std::numeric_limits<std::uint64_t>::max();
    r.diskReadBytes = 0;
    r.threads = 4;
    return r;
}

// This answers every request in order with a present reading, then turns the last one into the
// gone form, so each snapshot exercises both forms.
ProcessDetailSnapshot answer(const std::vector<ProcessDetailRequest>& asked) {
    ProcessDetailSnapshot s;
    s.version = 1;
    s.uptime = 100.0;
    for (const auto& request : asked) s.readings.push_back(present(request));
    s.readings.back() = gone(asked.back());  // the last process is gone
    return s;
}

}  // namespace

// id() joins pid, start seconds and start microseconds with colons. A valid request needs a
// positive pid, a non-zero start second and microseconds below 1000000.
TEST(ProcessDetailRequest, IdentityAndValidity) {
    EXPECT_EQ((ProcessDetailRequest{812, 9, 42}.id()), "812:9:42");
    struct Case { ProcessDetailRequest request; bool valid; };
    const Case cases[] = {
        {{1, 1, 0}, true},  {{1, 1, 999999}, true}, {{1, 1, 1000000}, false},
        {{0, 1, 0}, false}, {{-5, 1, 0}, false},    {{1, 0, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.id());
        EXPECT_EQ(c.request.isValid(), c.valid);
    }
}

// encode returns nothing instead of a body for an empty list, more than eight requests, an exact
// duplicate, or any invalid request.
TEST(ProcessDetailRequest, ListEncodingRules) {
    EXPECT_FALSE(ProcessDetailRequest::encode({}));
    EXPECT_FALSE(ProcessDetailRequest::encode(requests(9)));
    const auto eight = ProcessDetailRequest::encode(requests(8));
    ASSERT_TRUE(eight);
    EXPECT_EQ(ProcessDetailRequest::decode(*eight), requests(8));

    // Same pid, other start time: a different process instance, so both may be asked for.
    const std::vector<ProcessDetailRequest> reused{{300, 10, 1}, {300, 10, 2}};
    EXPECT_TRUE(ProcessDetailRequest::encode(reused));
    const std::vector<ProcessDetailRequest> twice{{300, 10, 1}, {300, 10, 1}};
    // Only an identical triple counts as a duplicate.
    EXPECT_FALSE(ProcessDetailRequest::encode(twice));
    EXPECT_FALSE(ProcessDetailRequest::encode({{300, 0, 1}}));
}

// decode applies the 2048-byte limit to the raw text and then requires a non-empty array of
// distinct valid requests. pid must fit a signed 32-bit value, start values must be non-negative,
// and unknown keys are ignored.
TEST(ProcessDetailRequest, BodyDecodingRules) {
    const std::string one = R"([{"pid":3,"startSeconds":9,"startMicroseconds":42}])";
    struct Case { const char* name; std::string body; bool decodes; };
    const Case cases[] = {
        {"one request", one, true},
        {"padded to exactly 2048 bytes", one + std::string(2048 - one.size(), ' '), true},
        {"2049 bytes", one + std::string(2049 - one.size(), ' '), false},
        {"empty", "", false},
        {"object instead of array", R"({"pid":3,"startSeconds":9,"startMicroseconds":42})", false},
        {"empty array", "[]", false},
        {"same request twice", R"([{"pid":3,"startSeconds":9,"startMicroseconds":42},{"pid":3,"startSeconds":9,"startMicroseconds":42}])", false},
        {"invalid request", R"([{"pid":3,"startSeconds":9,"startMicroseconds":1000000}])", false},
        {"pid beyond 32 bits", R"([{"pid":2147483648,"startSeconds":9,"startMicroseconds":1}])", false},
        {"negative start", R"([{"pid":3,"startSeconds":-9,"startMicroseconds":1}])", false},
        {"missing key", R"([{"pid":3,"startSeconds":9}])", false},
        {"unknown key ignored", R"([{"pid":3,"startSeconds":9,"startMicroseconds":1,"x":null}])", true},
        {"64-bit maximum start", R"([{"pid":3,"startSeconds":18446744073709551615,"startMicroseconds":1}])", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProcessDetailRequest::decode(c.body).has_value(), c.decodes);
    }
    // cases[12] is the 64-bit maximum row, so reordering the table breaks this lookup. Its start
    // second must decode exactly as 18446744073709551615.
    const auto maximum = ProcessDetailRequest::decode(cases[12].body);
    ASSERT_TRUE(maximum);
    EXPECT_EQ(maximum->at(0).startSeconds, std::numeric_limits<std::uint64_t>::max());
}

// Each row starts from the present form for request 7:9:0. A gone reading must carry nothing
// besides its request, not even threads 0 or a footprint. A present reading needs a non-zero
// startAbsolute and a 32-digit lowercase undashed executableUUID, but its figures may all be
// absent. threads may be 0 but not negative. An invalid request makes the reading invalid in
// either form.
TEST(ProcessDetailReading, GoneAndPresentForms) {
    const ProcessDetailRequest request{7, 9, 0};
    struct Case { const char* name; std::function<void(ProcessDetailReading&)> change; bool valid; };
    const Case cases[] = {
        {"gone form", [](ProcessDetailReading& r) { r = gone(r.request); }, true},
        {"gone form with threads 0", [](ProcessDetailReading& r) { r = gone(r.request); r.threads = 0; }, false},
        {"gone form with a footprint", [](ProcessDetailReading& r) { r = gone(r.request); r.physicalFootprint = 1; }, false},
        {"present form", [](ProcessDetailReading&) {}, true},
        {"present, figures absent", [](ProcessDetailReading& r) {
             r.physicalFootprint.reset(); r.diskReadBytes.reset(); r.diskWriteBytes.reset(); r.threads.reset();
         }, true},
        {"startAbsolute 0", [](ProcessDetailReading& r) { r.startAbsolute = 0; }, false},
        {"no executableUUID", [](ProcessDetailReading& r) { r.executableUUID.reset(); }, false},
        {"capital letters", [](ProcessDetailReading& r) { r.executableUUID = "0123456789ABCDEF0123456789abcdef"; }, false},
        {"dashed form", [](ProcessDetailReading& r) { r.executableUUID = "01234567-89ab-cdef-0123-456789abcdef"; }, false},
        {"31 digits", [](ProcessDetailReading& r) { r.executableUUID = uuid.substr(1); }, false},
        {"threads -1", [](ProcessDetailReading& r) { r.threads = -1; }, false},
        {"threads 0", [](ProcessDetailReading& r) { r.threads = 0; }, true},
        {"invalid request", [](ProcessDetailReading& r) { r.request.pid = 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessDetailReading r = present(request);
        c.change(r);
        EXPECT_EQ(r.isValid(), c.valid);
    }
}

// isValid(now, asked) needs the readings to answer the asked list one to one, in any order. It
// fails for a duplicate answer that leaves a request unanswered, for a missing reading, and for a
// reading of an identity that was not asked. Every reading must also be valid. Freshness follows
// the other snapshots, and an infinite uptime fails even when now is infinite as well.
TEST(ProcessDetailSnapshot, ValidityAgainstTheRequests) {
    const auto asked = requests(3);
    ASSERT_TRUE(answer(asked).isValid(100.0, asked));
    struct Case { const char* name; std::function<void(ProcessDetailSnapshot&)> change; double now; bool valid; };
    const auto none = [](ProcessDetailSnapshot&) {};
    const Case cases[] = {
        {"age exactly 2 s", none, 102.0, true},
        {"a little older", none, 102.0001, false},
        {"uptime later than now", none, 99.5, false},
        {"now NaN", none, notANumber, false},
        {"uptime negative", [](ProcessDetailSnapshot& s) { s.uptime = -1; }, 0, false},
        {"uptime infinite", [](ProcessDetailSnapshot& s) { s.uptime = infinity; }, infinity, false},
        {"uptime NaN", [](ProcessDetailSnapshot& s) { s.uptime = notANumber; }, 100, false},
        {"version 2", [](ProcessDetailSnapshot& s) { s.version = 2; }, 100, false},
        {"another order", [](ProcessDetailSnapshot& s) { std::swap(s.readings[0], s.readings[2]); }, 100, true},
        {"one request answered twice, one not", [](ProcessDetailSnapshot& s) { s.readings[1] = s.readings[0]; }, 100, false},
        {"one reading missing", [](ProcessDetailSnapshot& s) { s.readings.pop_back(); }, 100, false},
        {"a reading for something not asked", [](ProcessDetailSnapshot& s) { s.readings[0].request.startMicroseconds = 1; }, 100, false},
        {"an invalid reading", [](ProcessDetailSnapshot& s) { s.readings[0].threads = -1; }, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessDetailSnapshot s = answer(asked);
        c.change(s);
        EXPECT_EQ(s.isValid(c.now, asked), c.valid);
    }
    // The request list itself must be valid.
    ProcessDetailSnapshot empty;
    empty.uptime = 100;
    EXPECT_FALSE(empty.isValid(100, {}));
    std::vector<ProcessDetailRequest> twice{asked[0], asked[0]};
    ProcessDetailSnapshot doubled = answer(twice);
    EXPECT_FALSE(doubled.isValid(100, twice));
}

TEST(ProcessDetailSnapshot, DecodeRulesAndRoundTrip) {
    const auto asked = requests(8);
    ProcessDetailSnapshot s = answer(asked);
    s.uptime = 4321.123456789;
    const std::string bytes = s.encode();
    const auto back = ProcessDetailSnapshot::decode(bytes, 4322, asked);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    EXPECT_FALSE(json::parse(bytes)["readings"][7].contains("startAbsolute"));  // absent is no key

    // The reply limit is 16384 bytes, counted on the raw text including padding.
    const std::string atLimit = bytes + std::string(16384 - bytes.size(), ' ');
    EXPECT_TRUE(ProcessDetailSnapshot::decode(atLimit, 4322, asked));
    EXPECT_FALSE(ProcessDetailSnapshot::decode(atLimit + " ", 4322, asked));
    EXPECT_FALSE(ProcessDetailSnapshot::decode("", 4322, asked));

    // The rows below are checked against the single request 5:6:7 at now 11. A gone reading
    // decodes and null optionals count as absent. threads must fit a signed 32-bit value, the
    // footprint must be non-negative, the request may not be null, and the version must be 1.
    const std::vector<ProcessDetailRequest> one{{5, 6, 7}};
    const auto reply = [](const std::string& reading) {
        return R"({"version":1,"uptime":10,"readings":[)" + reading + "]}";
    };
    struct Case { const char* name; std::string bytes; bool decodes; };
    const Case cases[] = {
        {"gone", reply(R"({"request":{"pid":5,"startSeconds":6,"startMicroseconds":7}})"), true},
        {"null optionals", reply(R"({"request":{"pid":5,"startSeconds":6,"startMicroseconds":7},"threads":null,"executableUUID":null})"), true},
        {"threads beyond 32 bits", reply(R"({"request":{"pid":5,"startSeconds":6,"startMicroseconds":7},"startAbsolute":1,"executableUUID":")" + uuid + R"(","threads":2147483648})"), false},
        {"footprint negative", reply(R"({"request":{"pid":5,"startSeconds":6,"startMicroseconds":7},"startAbsolute":1,"executableUUID":")" + uuid + R"(","physicalFootprint":-1})"), false},
        {"request null", reply(R"({"request":null})"), false},
        {"version 2", R"({"version":2,"uptime":10,"readings":[{"request":{"pid":5,"startSeconds":6,"startMicroseconds":7}}]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProcessDetailSnapshot::decode(c.bytes, 11, one).has_value(), c.decodes);
    }

    // A NaN uptime makes encode throw.
    s.uptime = notANumber;
    EXPECT_THROW(s.encode(), JsonEncodeError);
}
