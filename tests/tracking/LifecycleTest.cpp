// Start of tracking, the first page, page changes, actions and the unload notice, sleep and
// wake, user activity, heartbeats, the time-on-page clock, the version rule and page chains.

#include <gtest/gtest.h>

#include "TrackingFixture.h"
#include "TessivaneSensors/platform/app/ApplicationWindows.h"
#include "TessivaneSensors/platform/app/WorkspaceNotifications.h"

namespace TessivaneSensors {
namespace {

using namespace OstrelInternal;
using Testing::fieldsOf;

class Lifecycle : public Testing::TrackingTest {
protected:
    void SetUp() override {
        TrackingTest::SetUp();
        ApplicationWindows::setWindows({});
    }
    void TearDown() override {
        ApplicationWindows::setWindows({});
        TrackingTest::TearDown();
    }
    void post(const char* notification) { WorkspaceNotifications::center().post(notification, std::any()); }
};

// An action recorded before start waits in the queue, yet the page line is expected first, at
// index 0, with the action's field 2 naming that page's delivery id from field 19.
TEST_F(Lifecycle, StartsOnceWithTheFirstPageAheadOfEarlierActions) {
    setSession("S1");
    Ostrel::ostrelAction("before");
    EXPECT_FALSE(s().delayBeforeSending.has_value());  // no page fields yet: the action waits unarmed
    // Only the entry marked true supplies the size, and its 1280.7 by 800.2 comes out as
    // "1280x800" in field 10, with the fractions cut off.
    ApplicationWindows::setWindows({{false, 10, 10}, {true, 1280.7, 800.2}});
    Ostrel::pagechange("settings", "advanced");  // before start: only the selection
    EXPECT_EQ(waiting().size(), 1u);

    // The counts checked below are those of one start: 2 observers and 2 monitors. A second call
    // must register nothing more and must not queue another first page.
    Ostrel::initOstrel();
    Ostrel::initOstrel();
    EXPECT_EQ(s().observers.size(), 2u);
    EXPECT_EQ(EventMonitor::monitorCount(), 2u);
    EXPECT_TRUE(s().requestInProgress);  // the first page line left at once
    settle();
    ASSERT_EQ(waiting().size(), 2u);
    const auto page = fieldsOf(waiting()[0]);
    // A page line has 20 fields. Field 0 "1" marks a page line, as "3" marks leave and heartbeat
    // lines, and field 19 holds the delivery id that later lines quote.
    ASSERT_EQ(page.size(), 20u);
    EXPECT_EQ(page[0], "1");
    EXPECT_EQ(page[1], "S1");
    EXPECT_EQ(page[7], "en");
    EXPECT_EQ(page[10], "1280x800");
    EXPECT_EQ(page[11], "internal:settings");  // the section never enters the page fields
    EXPECT_EQ(std::vector<std::string>(page.begin() + 12, page.begin() + 17),
              (std::vector<std::string>{"0", "0", "0", "0", "0"}));
    EXPECT_EQ(page[17], "linux");
    EXPECT_EQ(page[18], "");
    EXPECT_EQ(fieldsOf(waiting()[1])[7], "before");
    // Field 6 carries the selected page id, as the route change test shows with "home". It is
    // empty here because the action came before the selection.
    EXPECT_EQ(fieldsOf(waiting()[1])[6], "");  // recorded before the page was selected
    EXPECT_EQ(fieldsOf(waiting()[1])[2], page[19]);  // claimed by the first page
}

// With no session, selection or window, field 10 is empty and field 11 falls back to "/app". Field
// 1 holds the placeholder session text.
TEST_F(Lifecycle, FirstPageWithoutSelectionOrWindow) {
    Ostrel::recordInitialPageLoad();
    const auto page = fieldsOf(s().waiting.front());
    EXPECT_EQ(page[10], "");
    EXPECT_EQ(page[11], "/app");
    EXPECT_EQ(page[1], "SESSIONID_NOT_YET_KNOWN");
}

// Ids of 1201 characters, or empty ones, or ones with a space, dot, slash, or a leading or
// trailing newline, are each rejected whole. The selection stays unset and nothing is queued.
TEST_F(Lifecycle, PageIdsAndSectionsAreCheckedWhole) {
    Ostrel::recordInitialPageLoad();
    const std::size_t queued = waiting().size();
    for (const std::string& bad : {std::string(1201, 'a'), std::string(), std::string("a b"), std::string("a.b"),
                                  std::string("a/b"), std::string("abc\n"), std::string("\nabc")}) {
        Ostrel::pagechange(bad, std::nullopt);
        EXPECT_EQ(s().selectedOstrelPageId, std::nullopt);
    }
    EXPECT_EQ(waiting().size(), queued);

    // 1200 characters is the longest id taken. The bad section alone is dropped while the page
    // change still queues its lines.
    Ostrel::pagechange(std::string(1200, 'Z'), "bad section");
    EXPECT_EQ(s().selectedOstrelPageId, std::string(1200, 'Z'));
    EXPECT_EQ(s().selectedOstrelSection, std::nullopt);
    EXPECT_GT(waiting().size(), queued);
}

TEST_F(Lifecycle, PageChangeQueuesTheLeaveLineThenTheNewPage) {
    setSession("S1");
    Ostrel::recordInitialPageLoad();
    settle();
    const auto first = s().currentOrdinaryPage;
    s().requestInProgress = true;  // keep everything queued
    clock->advance(2);
    Ostrel::pagechange("next", "part");
    Ostrel::pagechange("next", std::nullopt);  // the same page again: another leave and page view
    const auto lines = waiting();
    ASSERT_EQ(lines.size(), 5u);
    // The two seconds the clock advanced show up as 2000 ms on the page in the leave line's sixth
    // field.
    EXPECT_EQ(lines[1], "3|S1|" + first->deliveryId + "|0|0|2000|");
    const auto page = fieldsOf(lines[2]);
    EXPECT_EQ(page[0], "1");
    EXPECT_EQ(page[11], "internal:next");
    EXPECT_NE(page[19], first->deliveryId);
    // Selecting the same page again still queues a leave line for the page just opened, quoting
    // its delivery id, then a new page line.
    EXPECT_EQ(fieldsOf(lines[3])[0], "3");
    EXPECT_EQ(fieldsOf(lines[3])[2], page[19]);
    EXPECT_EQ(fieldsOf(lines[4])[19], s().currentOrdinaryPage->deliveryId);
    EXPECT_EQ(fieldsOf(s().ordinaryPageFields.value())[13], "");
}

// Field 8 holds the location as JSON string text, quotes included: "/app" before any selection,
// "internal:home" after one.
TEST_F(Lifecycle, RouteChangeCarriesTheLocationAsJsonText) {
    setSession("S1");
    Ostrel::trackOstrelRouteChange();
    Ostrel::pagechange("home", std::nullopt);
    Ostrel::trackOstrelRouteChange();
    EXPECT_EQ(column(8), (std::vector<std::string>{R"("/app")", R"("internal:home")"}));
    EXPECT_EQ(column(6), (std::vector<std::string>{"", "home"}));
}

TEST_F(Lifecycle, UnloadIsSentOnceAndNeverQueued) {
    setSession("S1");
    s().pageId = "P1";
    Ostrel::startHeartbeat();
    ASSERT_TRUE(s().heartbeatTimer.has_value());
    Ostrel::appClosing();
    EXPECT_TRUE(s().sendUnload);
    EXPECT_FALSE(s().heartbeatTimer.has_value());
    // Without a service page id the unload action goes back to the queue, forced as it is.
    EXPECT_EQ(column(7), (std::vector<std::string>{"unload"}));
    const std::size_t afterFirst = waiting().size();
    Ostrel::appClosing();
    Ostrel::navigateAwayTo(Url::parse("https://example.test/next").value());
    EXPECT_EQ(waiting().size(), afterFirst);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.test/next"}));
}

TEST_F(Lifecycle, NavigatingAwaySendsTheUnloadLineOfType2) {
    setSession("S1");
    Ostrel::recordInitialPageLoad();
    settle();
    s().currentOrdinaryPage->pageId = "P1";
    s().waiting.clear();
    s().requestInProgress = true;  // a forced line is not held back by a running request
    Ostrel::navigateAwayTo(Url::parse("https://example.test/").value());
    EXPECT_TRUE(waiting().empty());
    settle();
    EXPECT_TRUE(waiting().empty());  // forced and failed: dropped
    EXPECT_EQ(opened.size(), 1u);
}

// Unlike appClosing, an action named "unload" is sent at once without setting sendUnload.
TEST_F(Lifecycle, ActionNamedUnloadIsSentAtOnce) {
    setSession("S1");
    Ostrel::recordInitialPageLoad();
    settle();
    s().currentOrdinaryPage->pageId = "P1";
    s().waiting.clear();
    Ostrel::ostrelAction("unload");
    EXPECT_TRUE(waiting().empty());
    EXPECT_FALSE(s().sendUnload);
}

TEST_F(Lifecycle, SleepFreezesTheClockQueuesHiddenAndSendsAtOnce) {
    setSession("S1");
    getTimeOnPage();
    clock->advance(5);
    s().pageId = "P1";
    Ostrel::startHeartbeat();
    visibilitychange(true);
    EXPECT_TRUE(s().hidden);
    EXPECT_FALSE(s().heartbeatTimer.has_value());
    EXPECT_TRUE(s().initialPageStarted);  // recorded on sleep, since tracking had not started
    EXPECT_TRUE(s().requestInProgress);   // and sent without the batch delay
    const std::int64_t frozen = getTimeOnPage();
    // After 5 seconds the time on the page is 5000 ms. Later advances leave it at that value while
    // the page is hidden.
    EXPECT_EQ(frozen, 5000);
    clock->advance(100);
    EXPECT_EQ(getTimeOnPage(), frozen);
    visibilitychange(true);  // a second sleep changes nothing
    EXPECT_EQ(s().pageHiddenTime, 1700001005000);

    visibilitychange(false);
    EXPECT_FALSE(s().hidden);
    EXPECT_TRUE(s().heartbeatTimer.has_value());
    clock->advance(1);
    // Waking resumes the clock from the frozen value, so one more second gives 6000.
    EXPECT_EQ(getTimeOnPage(), frozen + 1000);
    settle();
    bool sawHidden = false;
    for (auto& line : waiting()) sawHidden |= fieldsOf(line).size() > 7 && fieldsOf(line)[7] == "hidden";
    EXPECT_TRUE(sawHidden);
}

// Before initOstrel no observer exists, so willSleep has no effect. A didWake with no sleep before
// it starts no heartbeat.
TEST_F(Lifecycle, WorkspaceNoticesReachTrackingOnceStarted) {
    s().pageId = "P1";
    post(WorkspaceNotifications::willSleep);  // not started: nobody listens
    EXPECT_FALSE(s().hidden);
    Ostrel::initOstrel();
    settle();
    post(WorkspaceNotifications::didWake);  // wake without sleep changes nothing
    EXPECT_FALSE(s().heartbeatTimer.has_value());
    post(WorkspaceNotifications::willSleep);
    EXPECT_TRUE(s().hidden);
    post(WorkspaceNotifications::didWake);
    EXPECT_FALSE(s().hidden);
    EXPECT_TRUE(s().heartbeatTimer.has_value());
}

// The first key press queues "realuser" then "interacted" and removes both monitors. The movement
// and scrolling dispatched afterwards queue nothing, so the count stays 2.
TEST_F(Lifecycle, FirstKeyPressRecordsRealUserThenInteractedAndRemovesTheMonitors) {
    setSession("S1");
    Ostrel::initOstrel();
    settle();
    s().waiting.clear();
    EventMonitor::dispatch(Event{Event::Type::keyDown});
    EXPECT_EQ(column(7), (std::vector<std::string>{"realuser", "interacted"}));
    EXPECT_EQ(EventMonitor::monitorCount(), 0u);
    EventMonitor::dispatch(Event{Event::Type::mouseMoved});
    EventMonitor::dispatch(Event{Event::Type::scrollWheel});
    EXPECT_EQ(waiting().size(), 2u);
}

// Pointer movement removes only the monitor watching for a real user. The remaining monitor adds
// "interacted" on otherMouseDown.
TEST_F(Lifecycle, PointerMovementRecordsRealUserAndKeepsTheInteractionMonitor) {
    setSession("S1");
    Ostrel::initOstrel();
    settle();
    s().waiting.clear();
    EventMonitor::dispatch(Event{Event::Type::mouseEntered});
    EventMonitor::dispatch(Event{Event::Type::mouseMoved});
    EXPECT_EQ(column(7), (std::vector<std::string>{"realuser"}));
    EXPECT_EQ(EventMonitor::monitorCount(), 1u);
    EventMonitor::dispatch(Event{Event::Type::otherMouseDown});
    EXPECT_EQ(column(7), (std::vector<std::string>{"realuser", "interacted"}));
}

TEST_F(Lifecycle, HeartbeatSlowsDownAfterAMinuteWithoutActions) {
    setSession("S1");
    struct Case {
        double idleSeconds;
        double interval;
    } cases[] = {{59.999, 15}, {60, 30}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.idleSeconds);
        cancel(s().heartbeatTimer);
        s().waiting.clear();
        s().pageId = "P1";
        // Adding 0.5 before the cast rounds to the nearest millisecond, so 59.999 becomes 59999,
        // one short of the minute.
        s().lastActionActivity = now() - static_cast<std::int64_t>(c.idleSeconds * 1000 + 0.5);
        Ostrel::startHeartbeat();
        clock->advance(c.interval - 1);
        EXPECT_TRUE(waiting().empty());
        clock->advance(1);
        ASSERT_EQ(waiting().size(), 1u);
        // A heartbeat is a type 3 line of 7 fields.
        EXPECT_EQ(fieldsOf(waiting()[0]).size(), 7u);
        EXPECT_EQ(fieldsOf(waiting()[0])[0], "3");
        EXPECT_TRUE(s().heartbeatTimer.has_value());  // the chain goes on
    }
}

// A tick while the page id is unknown queues nothing but arms the next tick. startHeartbeat itself
// arms nothing without a page id.
TEST_F(Lifecycle, HeartbeatQueuesNothingWhileThePageIdIsUnknownButKeepsTicking) {
    setSession("S1");
    s().pageId = "P1";
    Ostrel::startHeartbeat();
    s().pageId.reset();
    clock->advance(15);
    EXPECT_TRUE(waiting().empty());
    EXPECT_TRUE(s().heartbeatTimer.has_value());
    s().heartbeatTimer.reset();
    Ostrel::startHeartbeat();  // no page id: nothing armed
    EXPECT_FALSE(s().heartbeatTimer.has_value());
}

TEST_F(Lifecycle, VersionIsUsedWhenOneToEightyCharacters) {
    EXPECT_EQ(usableAppVersion(std::string(80, '1')), std::string(80, '1'));
    EXPECT_EQ(usableAppVersion(std::string(81, '1')), std::nullopt);
    EXPECT_EQ(usableAppVersion(std::string()), std::nullopt);
    EXPECT_EQ(usableAppVersion(std::nullopt), std::nullopt);
    std::string flags;
    // Each flag is two regional-indicator scalars of 4 UTF-8 bytes. 80 flags (160 scalars, 640
    // bytes) pass and one more digit fails, so the limit of 80 counts flags, not scalars or bytes.
    for (int i = 0; i < 80; ++i) flags += "\U0001F1E9\U0001F1EA";  // 80 flags, 160 scalars
    EXPECT_EQ(usableAppVersion(flags), flags);
    EXPECT_EQ(usableAppVersion(flags + "1"), std::nullopt);
}

TEST_F(Lifecycle, TimeOnPageStartsAtTheFirstReadAndStandsStillWhileHidden) {
    clock->advance(3);
    // The visible start is fixed at the first read, 3 seconds in. Later reads keep it there, so
    // one more second gives 1000 ms.
    EXPECT_EQ(lastVisibleTime(), 1700001003000);
    clock->advance(1);
    EXPECT_EQ(lastVisibleTime(), 1700001003000);
    EXPECT_EQ(getTimeOnPage(), 1000);
    s().hidden = true;
    clock->advance(5);
    EXPECT_EQ(getTimeOnPage(), 1000);
    EXPECT_EQ(getTimeOnPage(), 1000);
    // minTime still holds its starting value of 10000000 because no request has been timed.
    EXPECT_EQ(s().timing.minTime, 10000000);
}

// Times of 120 and 121 ms total 241. The average of 120.5 rounds away from zero to 121.
TEST_F(Lifecycle, TimingRoundsTheAverageHalfAwayFromZero) {
    Ostrel::updateTiming(now() - 120);
    Ostrel::updateTiming(now() - 121);
    const auto& t = s().timing;
    EXPECT_EQ(t.totalTime, 241);
    EXPECT_EQ(t.numRequests, 2);
    EXPECT_EQ(t.averageTime, 121);
    EXPECT_EQ(t.maxTime, 121);
    EXPECT_EQ(t.minTime, 120);
}

// A chain of 200000 pages linked through refreshedPage is freed when the head is released. Freeing
// it one nested destructor per link would go 200000 calls deep.
TEST_F(Lifecycle, ALongChainOfRefreshedPagesIsFreedWithoutDeepRecursion) {
    auto first = std::make_shared<Ostrel::OrdinaryPage>("0", "S", 0);
    Ostrel::OrdinaryPage* last = first.get();
    for (int i = 1; i < 200000; ++i) {
        last->refreshedPage = std::make_shared<Ostrel::OrdinaryPage>(std::to_string(i), "S", 0);
        last = last->refreshedPage.get();
    }
    // Page "2" is still held by kept, so it and the page after it must survive the release of the
    // head.
    auto kept = first->refreshedPage->refreshedPage;  // a link held elsewhere stays alive
    first.reset();
    EXPECT_EQ(kept->deliveryId, "2");
    EXPECT_TRUE(kept->refreshedPage);
}

}  // namespace
}  // namespace TessivaneSensors
