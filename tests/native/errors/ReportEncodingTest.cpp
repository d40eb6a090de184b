// The error report's two encoders: details within a budget (what is kept, what is named as
// left out, when a failure is recorded) and the packet of at most 4096 bytes (shedding order,
// last resort), byte for byte.

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>

#include "TessivaneSensors/native/errors/NativeErrorReport.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using Map = NativeDetailValue::Map;
using Encoding = NativeErrorReport::DetailsEncoding;

Encoding encoding(std::optional<std::string> text, std::vector<std::string> omitted, bool failed,
                  std::optional<std::int64_t> originalBytes) {
    return Encoding{std::move(text), std::move(omitted), failed, originalBytes};
}

// Each case names an input map and a budget, and the loop compares the whole encoding. Worked
// example for "every part fits but the whole does not": {"a":1,"b":2} is 13 bytes, over the budget
// of 10. The whole map is therefore named "details", with no text and no failure. A whole-map drop
// like this reports failed as false. A bad value inside the map reports failed as true.
TEST(EncodeDetails, KeepsWhatFitsAndNamesWhatIsLeftOut) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Map details;
        std::optional<std::int64_t> maximumBytes;
        Encoding expected;
    };
    // Budget arithmetic for "the second text no longer fits": {"a":"<30 a>"} takes 38 bytes.
    // Adding ,"b":"<30 b>" would add 37 more, giving 75, which is past 60. So only "b" is named.
    const std::vector<Case> cases = {
        {"sorted compact text", Map{{"z", "b/c"}, {"a", 1}, {"f", false}, {"n", nullptr}}, std::nullopt,
         encoding(R"({"a":1,"f":false,"n":null,"z":"b\/c"})", {}, false, std::nullopt)},
        {"no room for anything", Map{{"a", 1}}, 0, encoding(std::nullopt, {"details"}, true, std::nullopt)},
        {"an empty map does not fit zero bytes", Map{}, 0, encoding(std::nullopt, {"details"}, false, std::nullopt)},
        {"small raw data is a failure", Map{{"payload", NativeDetailValue::Data{std::string(10, 'x')}}}, std::nullopt,
         encoding("{}", {"details.payload"}, true, 10)},
        {"large raw data is only a cut", Map{{"payload", NativeDetailValue::Data{std::string(5000, 'x')}}},
         std::nullopt, encoding("{}", {"details.payload"}, false, 5000)},
        {"non-finite numbers", Map{{"x", nan}, {"zero", 0}, {"inf", HUGE_VAL}}, std::nullopt,
         encoding(R"({"zero":0})", {"details.inf", "details.x"}, true, std::nullopt)},
        {"more entries than half the budget", Map{{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}, {"f", 6}}, 10,
         encoding(std::nullopt, {"details"}, false, std::nullopt)},
        {"an array with one bad element goes whole", Map{{"list", NativeDetailValue::Array{1, nan}}}, std::nullopt,
         encoding("{}", {"details.list.1", "details.list"}, true, std::nullopt)},
        {"a text over the budget", Map{{"long", std::string(50, 'y')}, {"s", "ok"}}, 40,
         encoding(R"({"s":"ok"})", {"details.long"}, false, std::nullopt)},
        {"an unsupported kind", Map{{"when", NativeDetailValue::Unsupported{"Date"}}}, std::nullopt,
         encoding("{}", {"details.when"}, true, std::nullopt)},
        {"the second text no longer fits", Map{{"a", std::string(30, 'a')}, {"b", std::string(30, 'b')}}, 60,
         encoding("{\"a\":\"" + std::string(30, 'a') + "\"}", {"details.b"}, false, std::nullopt)},
        {"every part fits but the whole does not", Map{{"a", 1}, {"b", 2}}, 10,
         encoding(std::nullopt, {"details"}, false, std::nullopt)},
    };
    // SCOPED_TRACE tags any failure with the case name. debugDescription prints the actual
    // encoding next to a mismatch.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Encoding result = NativeErrorReport::encodeDetails(c.details, c.maximumBytes);
        EXPECT_EQ(result, c.expected) << result.debugDescription();
    }
}

// The error's userInfo holds the error itself. The encoder expands the error into code, domain,
// message and userInfo, and adds NSLocalizedDescription from the message. The self reference is
// cut and named by its path, and the cut counts as a failure.
TEST(EncodeDetails, ExpandsErrorsAndCutsOneThatContainsItself) {
    auto error = std::make_shared<NativeError>("D", 7, "m");
    error->userInfo.emplace("self", NativeDetailValue(error));
    Encoding result = NativeErrorReport::encodeDetails(Map{{"error", error}});
    // This must come after encoding, because the self reference is what the encoder has to meet.
    error->userInfo.clear();  // breaks the cycle
    EXPECT_EQ(result, encoding(R"({"error":{"code":7,"domain":"D","message":"m","userInfo":{"NSLocalizedDescription":"m"}}})",
                               {"details.error.userInfo.self"}, true, std::nullopt))
        << result.debugDescription();
}

// There are 3000 nested maps, and a budget of 2^40 keeps size out of play. The first omitted path
// is "details" followed by 2049 ".a" segments. So the cut is made at that depth, and the shallower
// levels still produce text.
TEST(EncodeDetails, SurvivesNestingBeyondTheDepthAndValueLimits) {
    NativeDetailValue deep = 1;
    for (int i = 0; i < 3000; ++i) deep = NativeDetailValue(Map{{"a", deep}});
    Encoding result = NativeErrorReport::encodeDetails(Map{{"a", deep}}, std::int64_t{1} << 40);
    std::string deepest = "details";
    for (int i = 0; i < 2049; ++i) deepest += ".a";
    ASSERT_FALSE(result.omitted.empty());
    EXPECT_EQ(result.omitted.front(), deepest);
    EXPECT_TRUE(result.failed);
    ASSERT_TRUE(result.text);

    // A list of 5000 zeros stops at element index 4094. The list is then dropped whole and named
    // after that element, which leaves "{}".
    NativeDetailValue::Array many(5000, NativeDetailValue(0));
    result = NativeErrorReport::encodeDetails(Map{{"list", many}}, std::int64_t{1} << 40);
    EXPECT_EQ(result, encoding("{}", {"details.list.4094", "details.list"}, true, std::nullopt));
}

TEST(EncodeDetails, WorksWhereNoThreadCanBeStarted) {
    // The encoding runs on the caller's own thread: a process that may start no thread still
    // gets its details encoded, deep nesting included. The child drops to "nobody" with room
    // for no further process, so every thread creation fails there.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user with a process limit";
    // The code below the if runs only in the child, where the call returns 0. A negative value
    // means no child was made.
    pid_t child = Testing::forkWhenQuiet();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgid comes before setuid because once the user is dropped, the process can no longer
        // change its group.
        rlimit none{1, 1};
        if (setrlimit(RLIMIT_NPROC, &none) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        NativeDetailValue deep = 1;
        for (int i = 0; i < 3000; ++i) deep = NativeDetailValue(Map{{"a", deep}});
        try {
            Encoding result = NativeErrorReport::encodeDetails(Map{{"a", deep}}, std::int64_t{1} << 40);
            // _exit ends the child without running the gtest teardown or atexit handlers it
            // inherited from the parent.
            _exit(result.text && result.failed ? 0 : 2);
        } catch (...) {
            _exit(1);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal fails here rather than reporting an exit code. An example would
    // be a stack overflow from recursing 3000 levels deep.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the encoding threw; 2: wrong result; 3: could not drop privileges";
}

// Missing values print as nil, and present text prints as Optional("...") with its inner quotes
// escaped.
TEST(EncodeDetails, DescribesItselfInDebugText) {
    EXPECT_EQ(NativeErrorReport::encodeDetails(Map{{"a", 1}}, 0).debugDescription(),
              "(text: nil, omitted: [\"details\"], failed: true, originalBytes: nil)");
    EXPECT_EQ(NativeErrorReport::encodeDetails(Map{{"a", "x"}}).debugDescription(),
              "(text: Optional(\"{\\\"a\\\":\\\"x\\\"}\"), omitted: [], failed: false, originalBytes: nil)");
}

// eventId, level and message are the fields every packet test below starts from.
NativeErrorReport minimalReport() {
    NativeErrorReport report;
    report.eventId = "E";
    report.level = 2;
    report.message = "m";
    return report;
}

// Keys come out sorted, and "/" is written as "\/". Only the context fields that were set appear.
// originalBytes is carried through as given.
TEST(EncodePacket, SmallReportsKeepEveryFieldWithSortedKeys) {
    NativeErrorReport report = minimalReport();
    report.code = "D.-1";
    report.source = "Type.member/x";
    report.platform = "linux";
    report.context = NativeDiagnosticContext();
    report.context->pageId = "p";
    report.context->elapsedMs = 2.5;
    report.originalBytes = 10;
    EXPECT_EQ(NativeErrorReport::encodePacket(report),
              R"({"code":"D.-1","context":{"elapsedMs":2.5,"pageId":"p"},"eventId":"E","level":2,"message":"m",)"
              R"("originalBytes":10,"platform":"linux","source":"Type.member\/x"})");
}

// The empty message is replaced by a fixed text and stays listed. The NaN elapsed time is removed,
// leaving "context":{}, and is listed as "context.elapsedMs". omittedFields comes out sorted, with
// encodingFailure and oversized both set. originalBytes is null when it was never given.
TEST(EncodePacket, MendsAnEmptyMessageAndANonFiniteElapsedTime) {
    NativeErrorReport report = minimalReport();
    report.message = "";
    report.context = NativeDiagnosticContext();
    report.context->elapsedMs = std::numeric_limits<double>::quiet_NaN();
    report.omittedFields = std::vector<std::string>{"message", "details.z"};
    EXPECT_EQ(NativeErrorReport::encodePacket(report),
              R"({"context":{},"encodingFailure":true,"eventId":"E","level":2,)"
              R"("message":"Native diagnostic omitted an original message.",)"
              R"("omittedFields":["context.elapsedMs","details.z","message"],"originalBytes":null,"oversized":true})");
}

// A 4096-byte message is not over the pre-pass limit (a 4097-byte field is, as the next test
// shows), but the packet still overflows. Fields are then shed until it fits. details, locale,
// message, nativeAppVersion, platform, platformVersion and timezone go, while code, sessionId and
// source stay. The message becomes the packet-budget text.
TEST(EncodePacket, ShedsFieldsInOrderUntilThePacketFits) {
    NativeErrorReport report = minimalReport();
    report.message = std::string(4096, 'm');  // passes the pre-pass, never fits
    report.details = std::string(100, 'd');
    report.platformVersion = "Debian GNU/Linux 12";
    report.nativeAppVersion = "1.0 (7)";
    report.timezone = "UTC";
    report.locale = "en_US";
    report.platform = "linux";
    report.source = "S.s";
    report.code = "D.1";
    report.sessionId = "sid";
    std::string packet = NativeErrorReport::encodePacket(report);
    EXPECT_EQ(packet,
              R"({"code":"D.1","eventId":"E","level":2,"message":"Native diagnostic exceeded the complete packet budget.",)"
              R"("omittedFields":["details","locale","message","nativeAppVersion","platform","platformVersion","timezone"],)"
              R"("originalBytes":null,"oversized":true,"sessionId":"sid","source":"S.s"})");
}

// Each field of 4097 bytes, one more than the packet limit, is dropped up front and named by its
// path: "sessionId" and "context.stage". The context keeps its short operation. An originalBytes
// of 5000 is kept as given.
TEST(EncodePacket, PrePassDropsOverlongFieldsAtOnce) {
    NativeErrorReport report = minimalReport();
    report.sessionId = std::string(4097, 's');
    report.context = NativeDiagnosticContext();
    report.context->stage = std::string(4097, 't');
    report.context->operation = "op";
    report.originalBytes = 5000;
    EXPECT_EQ(NativeErrorReport::encodePacket(report),
              R"({"context":{"operation":"op"},"eventId":"E","level":2,"message":"m",)"
              R"("omittedFields":["context.stage","sessionId"],"originalBytes":5000,"oversized":true})");
}

// No shedding removes eventId. The result is the last-resort packet: it keeps eventId and level,
// omits "report", sets encodingFailure and names encodePacket as its source.
TEST(EncodePacket, FallsBackToTheLastResortPacket) {
    NativeErrorReport report = minimalReport();
    report.eventId = std::string(5000, 'e');  // never shed, so nothing can make it fit
    std::string packet = NativeErrorReport::encodePacket(report);
    EXPECT_EQ(packet, R"({"encodingFailure":true,"eventId":")" + std::string(5000, 'e') +
                          R"(","level":2,"message":"Native diagnostic could not be encoded within the packet budget.",)"
                          R"("omittedFields":["report"],"originalBytes":null,"oversized":true,)"
                          R"("source":"NativeErrorReport.encodePacket"})");
}

// The sizes cover empty, near the limit, exactly 4096, one over and far over. In each case the
// same text fills the message, details, source, sessionId and six context strings at once.
TEST(EncodePacket, NeverExceedsTheLimitWhateverTheFields) {
    for (std::size_t size : {0u, 1000u, 4000u, 4096u, 4097u, 20000u}) {
        NativeErrorReport report = minimalReport();
        std::string text(size, 'x');
        report.message = text;
        report.details = text;
        report.source = text;
        report.sessionId = text;
        report.context = NativeDiagnosticContext(text, text, text, text, text, text, 1.0);
        EXPECT_LE(NativeErrorReport::encodePacket(report).size(), 4096u) << size;
    }
}

}  // namespace
}  // namespace TessivaneSensors
