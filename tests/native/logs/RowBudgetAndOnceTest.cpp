// What the error and information rows keep within `logMaximumBytes`, logInfo's road, the
// once-only reports with the number fallback, and the redaction of secrets.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>

#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/logs/LogErrorOnce.h"
#include "TessivaneSensors/native/logs/NativeDiagnosticScope.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/errors/NativeErrorReport.h"
#include "TessivaneSensors/native/logs/NativeLogRows.h"
#include "TessivaneSensors/native/logs/NativeLogs.h"
#include "TessivaneSensors/native/errors/NativeRedaction.h"
#include "TessivaneSensors/platform/prefs/SettingPreferences.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "support/DiagnosticsRows.h"

namespace TessivaneSensors {
namespace {

using Testing::rowsAt;

std::string textOf(const NativeAIValue::Object& row, const char* key) {
    auto it = row.find(key);
    if (it == row.end()) return "<missing>";
    return it->second.stringValue() ? std::string(*it->second.stringValue()) : "<null>";
}

TEST(ErrorRow, ContextTextStandsOnlyWhenItsStringsFitTheBudget) {
    NativeDiagnosticContext context;
    context.pageId = std::string(4, 'p');
    context.stage = std::string(6, 's');
    context.elapsedMs = 123456789.0;  // never counted
    EXPECT_EQ(NativeLogRows::contextValue(context, 10), NativeAIValue::string(context.debugDescription()));
    EXPECT_EQ(NativeLogRows::contextValue(context, 9), NativeAIValue::string("(omitted: [\"context\"])"));
    EXPECT_EQ(NativeLogRows::contextValue(std::nullopt, 10), NativeAIValue::null());
    // Budget 0 (or a negative one): only a context of absent or empty strings keeps its text.
    NativeDiagnosticContext empty;
    empty.pageId = "";
    EXPECT_EQ(NativeLogRows::contextValue(empty, -5), NativeAIValue::string(empty.debugDescription()));
    EXPECT_EQ(NativeLogRows::contextValue(context, 0), NativeAIValue::string("(omitted: [\"context\"])"));
}

TEST(ErrorRow, IdentifiersAreAddedEachWithinTheBudget) {
    NativeDiagnosticContext context;
    context.pageId = std::string(10, 'p');   // exactly L: kept, though the context is over budget
    context.requestId = std::string(11, 'r');  // one more: left out
    context.operation = "";
    context.screen = "abc";
    auto row = NativeLogRows::errorRow(5, "L.loc", "f", "m", "d", context, 10);
    EXPECT_EQ(textOf(row, "pageId"), std::string(10, 'p'));
    EXPECT_EQ(row.count("requestId"), 0u);
    EXPECT_EQ(textOf(row, "operation"), "");
    EXPECT_EQ(textOf(row, "context"), "(omitted: [\"context\"])");
    EXPECT_EQ(row.at("epochMs"), NativeAIValue::integer(5));
    auto negative = NativeLogRows::errorRow(5, "L.loc", "f", "m", "d", context, -1);
    EXPECT_EQ(negative.count("operation"), 0u);  // with a negative budget none is added
}

TEST(ErrorRow, BudgetZeroDetailsReadAsOmitted) {
    // The delivery's bounded details for any error: the map is never empty, so at 0 bytes even
    // its root path does not fit.
    NativeDetailValue::Map details{{"filename", "f"}, {"error", NativeDetailValue::Map{{"code", 1}}}};
    EXPECT_EQ(NativeErrorReport::encodeDetails(details, 0).debugDescription(),
              "(text: nil, omitted: [\"details\"], failed: true, originalBytes: nil)");
}

TEST(InfoRow, CarriesPageAndRequestButNeverOperationOrContext) {
    NativeDiagnosticContext context;
    context.pageId = "page";
    context.requestId = "req";
    context.operation = "op";
    auto row = NativeLogRows::infoRow(1, "hello", "T.m", "f", std::nullopt, context, 100000);
    EXPECT_EQ(textOf(row, "level"), "info");
    EXPECT_EQ(textOf(row, "pageId"), "page");
    EXPECT_EQ(textOf(row, "requestId"), "req");
    EXPECT_EQ(row.count("operation"), 0u);
    EXPECT_EQ(row.at("context"), NativeAIValue::null());
    EXPECT_EQ(row.at("details"), NativeAIValue::null());
    auto empty = NativeLogRows::infoRow(1, "hello", "T.m", "f", std::map<std::string, std::string>{}, context, 0);
    EXPECT_EQ(textOf(empty, "details"), "(text: nil, omitted: [\"details\"], failed: false, originalBytes: nil)");
    EXPECT_EQ(empty.count("pageId"), 0u);
}

TEST(LogInfo, RecordsOneRowWithoutALineOrACount) {
    SystemLog::Capture capture;
    NativeDiagnosticContext context;
    context.requestId = "R-1";
    TaskHandle task;
    NativeDiagnosticScope::withContext(context, [&] {
        task = logInfo("all good", "LogInfoTest.row", "TessivaneSensors/Test",
                       std::map<std::string, std::string>{{"k", "v"}});
    });
    EXPECT_EQ(NativeErrorDelivery::shared().pendingCount(), 0);
    task.wait();
    auto rows = rowsAt("LogInfoTest.row");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(textOf(*rows[0].objectValue(), "requestId"), "R-1");
    EXPECT_EQ(textOf(*rows[0].objectValue(), "details"),
              "(text: Optional(\"{\\\"k\\\":\\\"v\\\"}\"), omitted: [], failed: false, originalBytes: nil)");
    EXPECT_TRUE(capture.linesContaining("LogInfoTest.row").empty());
}

// Once-only keys are remembered for the life of the process: each run of these tests (under
// --gtest_repeat) uses locations no earlier run has used.
std::string freshLocation(const std::string& base) {
    static std::atomic<int> runs{0};
    return base + "." + std::to_string(++runs);
}

TEST(OnceOnly, ReportsAKeyOnlyTheFirstTime) {
    const std::string once = freshLocation("Once");
    SystemLog::Capture capture;
    EXPECT_TRUE(nativeLogErrorOnce("DomainA", "message", once + ".loc"));
    EXPECT_FALSE(nativeLogErrorOnce("DomainB", "message", once + ".loc"));  // domain is not part of the key
    EXPECT_TRUE(nativeLogErrorOnce("DomainA", "message", once + ".other"));
    // Keys are joined text: "A|B" + "C" is the key of "A" + "B|C".
    EXPECT_TRUE(nativeLogErrorOnce("D", "C", once + ".A|B"));
    EXPECT_FALSE(nativeLogErrorOnce("D", "B|C", once + ".A"));
    EXPECT_TRUE(logErrorOnce(NativeError("E", 3, "x"), "key", once + ".err"));
    EXPECT_FALSE(logErrorOnce(NativeError("F", 4, "y"), "key", once + ".err"));
    NativeErrorDelivery::shared().wait(30);
    EXPECT_EQ(capture.linesContaining("Native error at " + once + ".").size(), 4u);
    auto lines = capture.linesContaining("Native error at " + once + ".err ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Error Domain=E Code=3"), std::string::npos) << lines[0];
}

TEST(NativeInt64, FallsBackAndReportsEachKindOncePerLocation) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    struct Case {
        double value;
        std::int64_t expected;
    };
    const std::string location = freshLocation("Number");
    SystemLog::Capture capture;
    for (const Case& c : std::vector<Case>{{std::nan(""), 0}, {1e300, max}, {inf, max}, {9223372036854775808.0, max},
                                           {-1e300, min}, {-inf, min}, {-9223372036854775808.0, min}, {3.99, 3},
                                           {-3.99, -3}})
        EXPECT_EQ(nativeInt64(c.value, location), c.expected) << c.value;
    EXPECT_EQ(nativeInt(1e300, location), std::numeric_limits<long>::max());
    NativeErrorDelivery::shared().wait(30);
    auto lines = capture.linesContaining("Native error at " + location + " ");
    ASSERT_EQ(lines.size(), 3u);  // NaN, too large, too small; -2^63 itself is no fallback
    bool sawValue = false;
    for (auto& line : lines) sawValue = sawValue || line.find("\"value\": \"1e+300\"") != std::string::npos;
    EXPECT_TRUE(sawValue);
}

class EmptyStore : public SettingPreferences {
public:
    explicit EmptyStore(bool fail) : fail_(fail) {}
    std::optional<PropertyList> object(const std::string&) override { return std::nullopt; }
    void set(const std::optional<PropertyList>&, const std::string&) override {}
    PropertyList::Dictionary dictionaryRepresentation() override {
        if (fail_) throw std::runtime_error("unreadable");
        return {};
    }

private:
    bool fail_;
};

TEST(NativeAllSettings, EmptyStoreGivesAnEmptyMapAndAFailureIsReported) {
    SystemLog::Capture capture;
    EmptyStore empty(false), broken(true);
    EXPECT_TRUE(nativeAllSettings(empty).empty());
    EXPECT_TRUE(nativeAllSettings(broken).empty());
    NativeErrorDelivery::shared().wait(30);
    EXPECT_EQ(capture.linesContaining("Native error at nativeAllSettings ").size(), 1u);
}

TEST(NativeRedaction, RemovesSecretsFromTexts) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const Case& c : std::vector<Case>{
             {"plain words", "plain words"},
             {"see https://user:pw@h.example/p?token=1#f now", "see https://h.example/p?redacted now"},
             {"https://h.example/p", "https://h.example/p"},
             {"password=hunter2&x=1", "password=<redacted>&x=1"},
             {R"({"sessionId": "S-9", "n": 1})", R"({"sessionId": "<redacted>", "n": 1})"},
             {"Authorization: Bearer", "Authorization: <redacted>"},
             {"accessToken=abc", "accessToken=<redacted>"},
             // Header values hold spaces and semicolons: the whole value goes.
             {"Authorization: Bearer eyJhbGciOi.c2Vj.cmV0\r\nHost: h", "Authorization: <redacted>\r\nHost: h"},
             {"curl -H 'Authorization: Basic dXNlcjpwYXNz' https://h.example/",
              "curl -H 'Authorization: <redacted>' https://h.example/"},
             {"Cookie: session=abc; theme=dark", "Cookie: <redacted>"},
             {"refused: bearer abc123 expired", "refused: bearer <redacted> expired"},
             // A secret key's value that is a list or a map goes whole.
             {R"({"tokens":["t1","t2"],"n":1})", R"({"tokens":<redacted>,"n":1})"},
             {R"({"credentials": {"user": "u", "pass": "p"}, "n": 1})", R"({"credentials": <redacted>, "n": 1})"},
             // Short secret names count as whole words only.
             {R"({"auth":{"value":"v"},"author":"Ann"})", R"({"auth":<redacted>,"author":"Ann"})"},
             {"pass=p1 passenger=Bob bypass=yes user_pass=p2 userPass=p3",
              "pass=<redacted> passenger=Bob bypass=yes user_pass=<redacted> userPass=<redacted>"},
             {"pwd: p jwt=j passphrase => words privateKey=k private_key: k2",
              "pwd: <redacted> jwt=<redacted> passphrase => <redacted> privateKey=<redacted> private_key: <redacted>"},
             {"bearer:abc123 and Bearer=def", "bearer:<redacted> and Bearer=<redacted>"},
             {"refresh-token => r1, next", "refresh-token => <redacted>, next"},
             {"sent eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl to the service",
              "sent <redacted> to the service"},
             {"unsigned eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0. end", "unsigned <redacted> end"},
             {"no JWT here: eyJust.one or keyJ.a.b", "no JWT here: eyJust.one or keyJ.a.b"},
         })
        EXPECT_EQ(NativeRedaction::redactText(c.in), c.out) << c.in;
    auto map = NativeRedaction::redactDetails({
        {"api_key", "k"},
        {"nested", NativeDetailValue::Map{{"Password", "p"}}},
        {"tokens", NativeDetailValue::Array{"t1", "t2"}},
        {"credentials", NativeDetailValue::Map{{"user", "u"}, {"note", "n"}}},
        {"sessionId", 42},
        {"headers", NativeDetailValue::Map{{"Authorization", "Bearer t3"}, {"Accept", "text/plain"}}},
        {"auth", NativeDetailValue::Map{{"value", "v"}, {"nested", NativeDetailValue::Map{{"deeper", "d"}}}}},
        {"bearer", "b"},
        {"jwt", "j"},
        {"privateKey", "k"},
        {"PRIVATE_KEY", "k"},
        {"pass", "p"},
        {"pwd", "p"},
        {"passphrase", "p"},
        {"HTTPAuth", "h"},
        {"author", "Ann"},
        {"passenger", "Bob"},
        {"privateNote", "n"},
    });
    for (const char* key : {"api_key", "tokens", "credentials", "sessionId", "auth", "bearer", "jwt", "privateKey",
                            "PRIVATE_KEY", "pass", "pwd", "passphrase", "HTTPAuth"})
        EXPECT_EQ(*map.at(key).get<std::string>(), "<redacted>") << key;
    for (const char* key : {"author", "passenger", "privateNote"})
        EXPECT_NE(*map.at(key).get<std::string>(), "<redacted>") << key;
    EXPECT_EQ(*map.at("nested").map()->at("Password").get<std::string>(), "<redacted>");
    EXPECT_EQ(*map.at("headers").map()->at("Authorization").get<std::string>(), "<redacted>");
    EXPECT_EQ(*map.at("headers").map()->at("Accept").get<std::string>(), "text/plain");
}

}  // namespace
}  // namespace TessivaneSensors
