// The error-reporting road without a network: the system log line, the diagnostics row, the
// count of reports in flight, and the context captured at the call.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/logs/NativeDiagnosticScope.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/logs/NativeLogs.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "support/DiagnosticsRows.h"

namespace TessivaneSensors {
namespace {

// Tests logError end to end without a network. Each call writes a system log line through
// SystemLog, stores a diagnostics row that rowsAt reads back, and is counted as in flight in
// NativeErrorDelivery until its work ends. The returned TaskHandle's wait ends when that report is
// done. The context is taken at the call, either from an explicit argument or from the current
// NativeDiagnosticScope, even though the row is written later. A burst of reports checks that the
// in-flight count drains to zero.
NativeClientConfig offline(std::int64_t logMaximumBytes = 100000) {
    return NativeClientConfig(std::nullopt, std::nullopt, logMaximumBytes);
}

using Testing::rowsAt;

const NativeAIValue& member(const NativeAIValue& row, const std::string& key) {
    // The static value stands in for absent keys, so a key that is not there makes the comparison
    // fail instead of dereferencing an end iterator; the row must be an object.
    static const NativeAIValue missing = NativeAIValue::string("<missing>");
    auto it = row.objectValue()->find(key);
    return it == row.objectValue()->end() ? missing : it->second;
}

TEST(ErrorRoad, WritesOneLineAndOneRowWithoutContext) {
    SystemLog::Capture capture;
    logError(NativeError("SensorCompanion", 1, "key refused"), "ErrorRoadTest.plain", "TessivaneSensors/Test",
             std::nullopt, std::map<std::string, std::string>{{"key", "TC0P"}}, offline())
        .wait();
    auto lines = capture.linesContaining("ErrorRoadTest.plain");
    ASSERT_EQ(lines.size(), 1u);
    // rfind from position 0 can only match at the start, so a result of 0 means the line begins
    // with this prefix.
    EXPECT_EQ(lines[0].rfind("Native error at ErrorRoadTest.plain (TessivaneSensors/Test): Error Domain=SensorCompanion "
                             "Code=1 \"key refused\" UserInfo={NSLocalizedDescription=key refused}; context: nil; details: ",
                             0),
              0u)
        << lines[0];
    EXPECT_NE(lines[0].find("\"data\": [\"key\": \"TC0P\"]"), std::string::npos) << lines[0];

    auto rows = rowsAt("ErrorRoadTest.plain");
    ASSERT_EQ(rows.size(), 1u);
    const NativeAIValue& row = rows[0];
    EXPECT_EQ(*member(row, "level").stringValue(), "error");
    EXPECT_EQ(*member(row, "filename").stringValue(), "TessivaneSensors/Test");
    EXPECT_EQ(*member(row, "message").stringValue(), "key refused");
    // With no context given and none in scope, the row's context is null and the row has no pageId
    // or operation members.
    EXPECT_EQ(member(row, "context").kind(), NativeAIValue::Kind::null);
    EXPECT_TRUE(member(row, "epochMs").integerValue());
    EXPECT_EQ(row.objectValue()->count("pageId"), 0u);
    EXPECT_EQ(row.objectValue()->count("operation"), 0u);
    const std::string details(*member(row, "details").stringValue());
    // The details begin with the escaped JSON of the data map, and the text after it records that
    // nothing was omitted and nothing failed.
    EXPECT_EQ(details.rfind("(text: Optional(\"{\\\"data\\\":{\\\"key\\\":\\\"TC0P\\\"}", 0), 0u) << details;
    EXPECT_NE(details.find(", omitted: [], failed: false, originalBytes: nil)"), std::string::npos) << details;
}

TEST(ErrorRoad, ContextIsCapturedAtTheCallAndTheArgumentWins) {
    NativeDiagnosticContext scoped;
    scoped.operation = "scoped-op";
    scoped.pageId = "page-1";
    NativeDiagnosticContext explicitContext;
    explicitContext.operation = "explicit-op";
    TaskHandle fromScope, fromArgument, outside;
    // The scope ends before any wait, yet the rows carry the scope's context, which shows it was
    // captured when logError was called.
    NativeDiagnosticScope::withContext(scoped, [&] {
        fromScope = logError(NativeError("D", 1, "m"), "ErrorRoadTest.scope", "f", std::nullopt, std::nullopt, offline());
        fromArgument =
            logError(NativeError("D", 1, "m"), "ErrorRoadTest.argument", "f", explicitContext, std::nullopt, offline());
    });
    outside = logError(NativeError("D", 1, "m"), "ErrorRoadTest.outside", "f", std::nullopt, std::nullopt, offline());
    fromScope.wait();
    fromArgument.wait();
    outside.wait();

    auto scopeRows = rowsAt("ErrorRoadTest.scope");
    ASSERT_EQ(scopeRows.size(), 1u);
    EXPECT_EQ(*member(scopeRows[0], "operation").stringValue(), "scoped-op");
    EXPECT_EQ(*member(scopeRows[0], "pageId").stringValue(), "page-1");
    EXPECT_EQ(*member(scopeRows[0], "context").stringValue(),
              "TessivaneSensors.NativeDiagnosticContext(pageId: Optional(\"page-1\"), screen: nil, componentId: nil, "
              "operation: Optional(\"scoped-op\"), stage: nil, requestId: nil, elapsedMs: nil)");
    auto argumentRows = rowsAt("ErrorRoadTest.argument");
    ASSERT_EQ(argumentRows.size(), 1u);
    EXPECT_EQ(*member(argumentRows[0], "operation").stringValue(), "explicit-op");
    auto outsideRows = rowsAt("ErrorRoadTest.outside");
    ASSERT_EQ(outsideRows.size(), 1u);
    EXPECT_EQ(member(outsideRows[0], "context").kind(), NativeAIValue::Kind::null);
}

TEST(ErrorRoad, RecordInMemoryFalseWritesTheLineButNoRow) {
    SystemLog::Capture capture;
    // The final false is recordInMemory: the system log line is still written, but no row is
    // stored.
    logError(NativeError("D", 1, "m"), "ErrorRoadTest.noRow", "f", std::nullopt, std::nullopt, offline(), false).wait();
    EXPECT_EQ(capture.linesContaining("ErrorRoadTest.noRow").size(), 1u);
    EXPECT_TRUE(rowsAt("ErrorRoadTest.noRow").empty());
}

TEST(ErrorRoad, EveryReportIsCountedUntilItsWorkEnds) {
    // Waiting first lets reports from earlier tests finish, so the wait after the two calls covers
    // only these two.
    NativeErrorDelivery::shared().wait(10);
    logError(NativeError("D", 1, "m"), "ErrorRoadTest.count", "f", std::nullopt, std::nullopt, offline());
    logError(NativeError("D", 1, "m"), "ErrorRoadTest.count", "f", std::nullopt, std::nullopt, offline());
    // The wait ends only when both reports have run their last step, after their rows.
    NativeErrorDelivery::shared().wait(30);
    EXPECT_EQ(rowsAt("ErrorRoadTest.count").size(), 2u);  // no deduplication
}

// Polls the count of reports in flight until it is zero; false after `seconds`.
bool drained(double seconds) {
    // steady_clock keeps the time limit unaffected by changes to the wall clock.
    auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (NativeErrorDelivery::shared().pendingCount() != 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        // Polling every 20 ms means 120 s allows about 6000 checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(ErrorRoad, ABurstManyTimesThePoolDrainsCompletely) {
    // Every report waits on the log's queue for its row; with more reports than pool threads,
    // the queue must still find a thread to run on, or the whole burst stops for good.
    SystemLog::Capture capture;
    NativeErrorDelivery::shared().wait(10);
    // The loop does not wait on any report, so all 3000 are started before the drain begins.
    for (int i = 0; i < 3000; ++i)
        logError(NativeError("D", 1, "burst"), "ErrorRoadTest.burst", "f", std::nullopt, std::nullopt, offline(400000));
    ASSERT_TRUE(drained(120)) << NativeErrorDelivery::shared().pendingCount() << " reports still in flight";
    // Every report wrote its line, so none was dropped on the way.
    EXPECT_EQ(capture.linesContaining("ErrorRoadTest.burst").size(), 3000u);
}

}  // namespace
}  // namespace TessivaneSensors
