// The count of reports in flight with its one waiter, the web document's session, and the
// in-memory diagnostics log with its budgets and notifications.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "TessivaneSensors/account/NativeAccount.h"
#include "TessivaneSensors/native/logs/NativeDiagnosticScope.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/logs/NativeLogs.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/platform/runtime/NotificationCenter.h"

namespace TessivaneSensors {
namespace {

// A waiter's completion as a future, so a test can ask whether it has run yet.
std::shared_future<void> startWait(NativeErrorDelivery& delivery, double seconds) {
    auto promise = std::make_shared<std::promise<void>>();
    delivery.wait(seconds, [promise] { promise->set_value(); });
    return promise->get_future().share();
}

bool ready(const std::shared_future<void>& future, double seconds = 0.0) {
    return future.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready;
}

TEST(NativeErrorDelivery, AWaitWithNothingPendingReturnsAtOnce) {
    NativeErrorDelivery delivery;
    EXPECT_TRUE(ready(startWait(delivery, 3600), 10));
}

TEST(NativeErrorDelivery, TheWaiterResumesWhenTheLastReportFinishes) {
    NativeErrorDelivery delivery;
    delivery.begin();
    delivery.begin();
    auto waiter = startWait(delivery, 3600);
    auto second = startWait(delivery, 3600);  // a second waiter is not stored: it returns at once
    EXPECT_TRUE(ready(second, 10));
    delivery.finish();
    delivery.begin();  // a report accepted during the wait lengthens it
    delivery.finish();
    EXPECT_EQ(delivery.pendingCount(), 1);
    EXPECT_FALSE(ready(waiter));
    delivery.finish();
    EXPECT_TRUE(ready(waiter, 10));
    EXPECT_EQ(delivery.pendingCount(), 0);
}

TEST(NativeErrorDelivery, TheTimerEndsTheWaitAndLeavesTheCount) {
    NativeErrorDelivery delivery;
    delivery.begin();
    for (double timeout : {0.0, -1.0, 0.05}) {
        auto waiter = startWait(delivery, timeout);
        EXPECT_TRUE(ready(waiter, 10)) << timeout;
        EXPECT_EQ(delivery.pendingCount(), 1);
    }
    delivery.finish();  // nothing is waiting any more; nothing to resume
    EXPECT_EQ(delivery.pendingCount(), 0);
}

TEST(NativeErrorDelivery, WebDocumentSessionFeedsTheReportSession) {
    auto stored = [] { return std::optional<std::string>("stored"); };
    // Before any document the stored setting stands (these tests run in one process, in order).
    if (!NativeErrorDelivery::webSessionId()) {
        EXPECT_EQ(NativeAccount::diagnosticSessionId(stored), "stored");
        NativeAccount::observeWebSession("ignored", "DOC-0");  // no document yet: ignored
        EXPECT_FALSE(NativeErrorDelivery::webSessionId());
    }
    NativeAccount::beginWebDocument("DOC-1");
    auto web = NativeErrorDelivery::webSessionId();
    ASSERT_TRUE(web);
    EXPECT_FALSE(*web);
    EXPECT_EQ(NativeAccount::diagnosticSessionId(stored), std::nullopt);  // no fallback once begun
    NativeAccount::observeWebSession("S-other", "DOC-2");
    EXPECT_FALSE(NativeErrorDelivery::webSessionId().value());
    NativeAccount::observeWebSession("S-1", "DOC-1");
    EXPECT_EQ(NativeAccount::diagnosticSessionId(stored), "S-1");
    NativeAccount::observeWebSession("", "DOC-1");
    EXPECT_FALSE(NativeErrorDelivery::webSessionId().value());
    NativeAccount::observeWebSession("S-1", "DOC-1");
    NativeAccount::beginWebDocument("DOC-3");  // a new document starts without a session
    EXPECT_FALSE(NativeErrorDelivery::webSessionId().value());
}

NativeAIValue row(std::size_t padding, const char* level = "info", const char* operation = nullptr) {
    NativeAIValue::Object members{{"level", NativeAIValue::string(level)},
                                  {"pad", NativeAIValue::string(std::string(padding, 'x'))}};
    if (operation) members.emplace("operation", NativeAIValue::string(operation));
    return NativeAIValue::object(std::move(members));
}

std::int64_t sizeOf(const NativeAIValue& value) { return static_cast<std::int64_t>(value.encode().size()); }

TEST(NativeLogs, KeepsTheNewestRowsWithinTheBudget) {
    NativeLogs logs;
    NativeAIValue a = row(10), b = row(20), c = row(30);
    logs.append(a, 1000);
    logs.append(b, 1000);
    logs.append(c, 1000);
    EXPECT_EQ(logs.currentBytes(), sizeOf(a) + sizeOf(b) + sizeOf(c));
    // A row of exactly the budget is stored and every older row goes.
    NativeAIValue exact = row(50);
    logs.append(exact, sizeOf(exact));
    EXPECT_EQ(logs.currentEntries(), std::vector<NativeAIValue>{exact});
    // One byte more: the row is dropped, the others are trimmed to the budget all the same.
    logs.append(a, 1000);
    logs.append(b, 1000);
    NativeAIValue over = row(60);
    logs.append(over, sizeOf(over) - 1);
    EXPECT_LE(logs.currentBytes(), sizeOf(over) - 1);
    EXPECT_EQ(logs.currentEntries().back(), b);
    // A lower budget trims at the next append even when that row is refused.
    logs.append(row(1000), 40);
    EXPECT_EQ(logs.currentBytes(), 0);
    EXPECT_EQ(logs.currentMaximumBytes(), 40);
}

TEST(NativeLogs, BudgetZeroEmptiesAndANegativeBudgetChangesNothing) {
    NativeLogs logs;
    logs.append(row(5), 1000);
    logs.append(row(5), -1);
    EXPECT_EQ(logs.currentEntries().size(), 1u);
    EXPECT_EQ(logs.currentMaximumBytes(), 1000);
    logs.append(row(5), 0);
    EXPECT_TRUE(logs.currentEntries().empty());
    EXPECT_EQ(logs.currentBytes(), 0);
    EXPECT_THROW(logs.read(-1), NativeAIError);
    EXPECT_EQ(logs.read(0).encode(), R"({"bytes":0,"entries":[],"maximumBytes":0})");
}

TEST(NativeLogs, TopLevelStringsMustFitTheBudgetNestedOnesOnlyCount) {
    NativeLogs logs;
    const std::int64_t M = 200;
    logs.append(NativeAIValue::object({{"s", NativeAIValue::string(std::string(M + 1, 'x'))}}), 10000);
    logs.append(NativeAIValue::object({{"s", NativeAIValue::string(std::string(M + 1, 'x'))}}), M);
    EXPECT_EQ(logs.currentEntries().size(), 0u);  // the first was trimmed by the second's budget
    NativeAIValue nested = NativeAIValue::object(
        {{"n", NativeAIValue::object({{"s", NativeAIValue::string(std::string(150, 'x'))}})}});
    logs.append(nested, M);
    EXPECT_EQ(logs.currentEntries(), std::vector<NativeAIValue>{nested});
    NativeAIValue bare = NativeAIValue::string("just text");
    logs.append(bare, M);
    EXPECT_EQ(logs.currentEntries().back(), bare);
}

// Lets the main executor run what earlier tests left queued for it (announcements of their
// reports' rows), so that a test that listens hears only its own.
void runEarlierAnnouncements() {
    NativeErrorDelivery::shared().wait(30);
    NativeLogs::shared().waitForFile();
    std::atomic<bool> reached{false};
    MainExecutor::shared().post([&] { reached = true; });  // runs after everything queued before it
    std::thread([&] {
        while (!reached) MainExecutor::shared().runFor(0.05);
    }).join();
}

TEST(NativeLogs, AnnouncesErrorRowsAndOperationsOnTheMainExecutor) {
    runEarlierAnnouncements();
    NativeLogs logs;
    std::mutex mutex;
    std::vector<std::pair<std::string, NativeAIValue>> posted;
    std::atomic<bool> offMain{false};
    NativeAIValue operation = NativeAIValue::object({{"operation", NativeAIValue::string("op")}});
    auto observe = [&](const std::string& name, const std::any& object) {
        if (!MainExecutor::shared().isMainThread()) offMain = true;
        // The shared log may still be announcing rows of an earlier test (it posts them batch by
        // batch): only this test's values count, and those have a "pad" or are its operation.
        const auto value = std::any_cast<NativeAIValue>(object);
        const auto* members = value.objectValue();
        if (!members || (!members->count("pad") && value != operation)) return;
        std::lock_guard lock(mutex);
        posted.emplace_back(name, value);
    };
    auto& center = NotificationCenter::defaultCenter();
    auto errors = center.addObserver(NativeLogs::errorNotification, observe);
    auto operations = center.addObserver(NativeLogs::operationNotification, observe);

    NativeAIValue announced = row(1, "error");
    logs.append(announced, 10000);
    logs.append(row(2, "error", "nativeLogs"), 10000);  // the log's own failures are never announced
    logs.append(row(3, "info"), 10000);
    logs.append(row(4, "error"), 10000, false);
    logs.publish(NativeAIValue::string("not an object"), NativeLogs::operationNotification);
    logs.publish(operation, NativeLogs::operationNotification);

    std::thread loop([] { MainExecutor::shared().runFor(1.0); });
    loop.join();
    center.removeObserver(errors);
    center.removeObserver(operations);
    std::lock_guard lock(mutex);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[0].first, NativeLogs::errorNotification);
    EXPECT_EQ(posted[0].second, announced);
    EXPECT_EQ(posted[1].first, NativeLogs::operationNotification);
    EXPECT_EQ(posted[1].second, operation);
    EXPECT_FALSE(offMain);
}

TEST(NativeDiagnosticScope, BeginAnnouncesTheFourFieldsOnly) {
    runEarlierAnnouncements();
    std::mutex mutex;
    std::vector<NativeAIValue> posted;
    auto token = NotificationCenter::defaultCenter().addObserver(
        NativeLogs::operationNotification, [&](const std::string&, const std::any& object) {
            std::lock_guard lock(mutex);
            posted.push_back(std::any_cast<NativeAIValue>(object));
        });
    NativeDiagnosticContext context;
    context.operation = "sync";
    context.screen = "main";
    context.elapsedMs = 3;
    NativeDiagnosticScope::begin(context, 1700000000123.5);
    std::thread loop([] { MainExecutor::shared().runFor(1.0); });
    loop.join();
    NotificationCenter::defaultCenter().removeObserver(token);
    std::lock_guard lock(mutex);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].encode(), R"({"epochMs":1700000000123.5,"operation":"sync","pageId":null,"requestId":null})");
}

}  // namespace
}  // namespace TessivaneSensors
