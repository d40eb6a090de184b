// The waiting queue: the batch timer, one request at a time, the order in which lines may
// leave, the rebuilt page view, the bound on the queue, and the delivery steps that happen
// before a request leaves (no service address here, so every request fails at once and its
// lines come back to the front).

#include <gtest/gtest.h>

#include "TrackingFixture.h"

namespace TessivaneSensors {
namespace {

using namespace OstrelInternal;
using Testing::fieldsOf;

class Queue : public Testing::TrackingTest {
protected:
    /// Opens a page of session S1 through the builder; its page view is returned, not queued.
    std::string openPage(std::optional<std::string> pageId = std::nullopt) {
        setSession("S1");
        const std::string line = Ostrel::createStringLine(1, std::string(13, '|'));
        s().currentOrdinaryPage->pageId = pageId;
        return line;
    }
    std::string deliveryIdOf(const std::string& pageView) { return fieldsOf(pageView)[19]; }
};

TEST_F(Queue, BatchTimerIsArmedOnceAndFiresBetweenThreeAndFourAndAHalfSeconds) {
    for (int round = 0; round < 20; ++round) {
        Ostrel::startWaiting();
        advance(1);
        Ostrel::startWaiting();  // does not push the armed timer back
        EXPECT_EQ(clock->pendingTimers(), 1u);
        advance(1.999);
        EXPECT_TRUE(s().delayBeforeSending.has_value());
        advance(1.501);
        EXPECT_FALSE(s().delayBeforeSending.has_value());
        EXPECT_EQ(clock->pendingTimers(), 0u);
    }
}

TEST_F(Queue, OneRequestAtATimeWhileAwakeButNotWhileAsleep) {
    const std::string page = openPage();
    s().waiting = {page};
    s().requestInProgress = true;
    Ostrel::sendWaiting();
    EXPECT_EQ(waiting().size(), 1u);
    EXPECT_TRUE(s().delayBeforeSending.has_value());

    s().hidden = true;
    Ostrel::sendWaiting();
    EXPECT_TRUE(waiting().empty());  // on its way although another request runs
    settle();
    ASSERT_EQ(waiting().size(), 1u);  // failed, and put back
    EXPECT_EQ(fieldsOf(waiting()[0])[19], deliveryIdOf(page));
}

TEST_F(Queue, EmptyQueueSendsAndArmsNothing) {
    Ostrel::sendWaiting();
    EXPECT_FALSE(s().delayBeforeSending.has_value());
    EXPECT_FALSE(s().requestInProgress);
}

TEST_F(Queue, MalformedHeadIsDroppedAndTheTimerArmedOnlyForLinesBehindIt) {
    s().waiting = {"6|S1|x"};
    Ostrel::sendWaiting();
    EXPECT_TRUE(waiting().empty());
    EXPECT_FALSE(s().delayBeforeSending.has_value());

    s().waiting = {"6|S1|x", "3|S1|PAGEID_NOT_YET_KNOWN|0|0|0|"};
    Ostrel::sendWaiting();
    EXPECT_EQ(waiting(), (std::vector<std::string>{"3|S1|PAGEID_NOT_YET_KNOWN|0|0|0|"}));
    EXPECT_TRUE(s().delayBeforeSending.has_value());
}

TEST_F(Queue, LinesWaitUntilTheSessionIsKnownThenTakeIt) {
    Ostrel::ostrelAction("early");
    Ostrel::sendWaiting();
    EXPECT_EQ(column(1), (std::vector<std::string>{"SESSIONID_NOT_YET_KNOWN"}));
    EXPECT_TRUE(s().delayBeforeSending.has_value());

    setSession("S1");
    Ostrel::sendWaiting();  // no page and no page fields yet: the line still waits, with its session
    EXPECT_EQ(column(1), (std::vector<std::string>{"S1"}));
    EXPECT_FALSE(s().requestInProgress);
}

TEST_F(Queue, ALineLeavesOnlyAfterThePageViewOfItsPage) {
    const std::string page = openPage();
    const std::string action = "6|S1|" + deliveryIdOf(page) + "|0|0|0||act|";
    s().waiting = {action, page};
    Ostrel::sendWaiting();
    EXPECT_EQ(waiting(), (std::vector<std::string>{action}));  // the page view went first
    EXPECT_TRUE(s().requestInProgress);
    EXPECT_EQ(s().currentOrdinaryPage->inFlightRequests, 1);
    settle();
    EXPECT_EQ(column(0), (std::vector<std::string>{"1", "6"}));
    EXPECT_FALSE(s().requestInProgress);
    EXPECT_EQ(s().currentOrdinaryPage->inFlightRequests, 0);
}

TEST_F(Queue, APageViewAtTheHeadLeavesWhateverItsPageState) {
    const std::string page = openPage();
    s().currentOrdinaryPage->inFlightRequests = 3;
    s().waiting = {page};
    Ostrel::sendWaiting();
    EXPECT_TRUE(waiting().empty());
}

TEST_F(Queue, APageViewIsRebuiltWhenNoneIsQueuedAndNoneIsOnItsWay) {
    setSession("S1");
    s().ordinaryPageFields = "Europe/Berlin|en|de|de|800x600|/app|0|0|0|0|0|linux||";
    s().waiting = {"6|S1|PAGEID_NOT_YET_KNOWN|0|0|0||act|"};
    Ostrel::sendWaiting();
    EXPECT_EQ(column(0), (std::vector<std::string>{"6"}));  // the rebuilt page view left
    settle();
    ASSERT_EQ(waiting().size(), 2u);
    const auto rebuilt = fieldsOf(waiting()[0]);
    ASSERT_EQ(rebuilt.size(), 20u);
    EXPECT_EQ(rebuilt[0], "1");
    EXPECT_EQ(rebuilt[1], "S1");
    EXPECT_EQ(rebuilt[6], "Europe/Berlin");
    EXPECT_EQ(rebuilt[19].size(), 32u);  // the page it opened when it left
    EXPECT_TRUE(s().ordinaryPages.count(rebuilt[19]));
}

TEST_F(Queue, NothingIsRebuiltWhileARequestForThePageIsOnItsWay) {
    const std::string page = openPage();
    s().ordinaryPageFields = std::string(13, '|');
    s().currentOrdinaryPage->inFlightRequests = 1;
    const std::string action = "6|S1|" + deliveryIdOf(page) + "|0|0|0||act|";
    s().waiting = {action};
    Ostrel::sendWaiting();
    EXPECT_EQ(waiting(), (std::vector<std::string>{action}));
    EXPECT_TRUE(s().delayBeforeSending.has_value());
}

TEST_F(Queue, CompanionActionsWaitForTheirCompanionPageView) {
    setSession("S1");
    Ostrel::setCompanionRuntimePlatform("watchos");
    Ostrel::ostrelCompanionAction("watchos", "tap", NativeAIValue::object({{"n", NativeAIValue::integer(1)}}));
    Ostrel::ostrelCompanionAction("watchos", "tap", NativeAIValue::null());
    ASSERT_EQ(waiting().size(), 3u);  // one companion page view, two actions
    const auto pageView = fieldsOf(waiting()[0]);
    EXPECT_EQ(pageView, (std::vector<std::string>{"1", "S1", "", "0", "0", "0", "", "en", "", "", "", "/watch", "0", "0",
                                                  "0", "0", "1", "watchos", "", pageView[19]}));
    EXPECT_EQ(fieldsOf(waiting()[1]),
              (std::vector<std::string>{"2", "S1", "RUNTIME_PAGEID_S1:watchos", "0", "0", "0", "tap", R"({"n":1})"}));
    EXPECT_EQ(fieldsOf(waiting()[2])[7], "null");

    const std::string companionPage = waiting()[0];
    s().waiting = {waiting()[1], waiting()[2], companionPage};
    Ostrel::sendWaiting();
    EXPECT_EQ(waiting().size(), 2u);  // the companion page view left first
    EXPECT_EQ(column(0), (std::vector<std::string>{"2", "2"}));
    settle();

    s().waiting.erase(s().waiting.begin());  // no companion page view queued: the actions wait
    Ostrel::sendWaiting();
    EXPECT_EQ(column(0), (std::vector<std::string>{"2", "2"}));
    EXPECT_FALSE(s().requestInProgress);
}

TEST_F(Queue, CompanionActionWithoutSessionOrMatchingPlatformIsRefused) {
    Ostrel::setCompanionRuntimePlatform("watchos");
    Ostrel::ostrelCompanionAction("watchos", "tap", NativeAIValue::null());  // no session
    setSession("S1");
    Ostrel::ostrelCompanionAction("ios", "tap", NativeAIValue::null());
    Ostrel::setCompanionRuntimePlatform(std::nullopt);
    Ostrel::ostrelCompanionAction("watchos", "tap", NativeAIValue::null());
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(s().lastActionActivity, 0);
    Testing::settleReports();
    EXPECT_GE(Testing::rowsAt("ostrel.ostrelCompanionAction").size(), 3u);
}

TEST_F(Queue, TheQueueIsBoundedForEveryLineButKeepsLinesPutBack) {
    setSession("S1");
    for (std::size_t i = 0; i < Ostrel::waitingLimit; ++i) s().waiting.push_back("6|S1|PAGEID_NOT_YET_KNOWN|0|0|0||a|");
    Ostrel::ostrelAction("dropped");
    EXPECT_EQ(waiting().size(), Ostrel::waitingLimit);
    EXPECT_FALSE(enqueue("3|S1|PAGEID_NOT_YET_KNOWN|0|0|0|"));
    EXPECT_FALSE(enqueue("1|S1|" + std::string(18, '|')));  // page views count too
    Ostrel::ostrelCompanionAction("watchos", "tap", NativeAIValue::null());
    EXPECT_EQ(waiting().size(), Ostrel::waitingLimit);
    EXPECT_TRUE(s().runtimePageIds.empty());  // its page view did not fit: the next action tries again

    s().requestInProgress = true;  // an unforced line meets a running request: it is put back
    Ostrel::ostrel("6|S1|PAGEID_NOT_YET_KNOWN|0|0|0||kept|");
    EXPECT_EQ(waiting().size(), Ostrel::waitingLimit + 1);
    EXPECT_EQ(fieldsOf(waiting()[0])[7], "kept");
}

TEST_F(Queue, PageChangesInAFullQueueKeepTheQueueAndThePageTableBounded) {
    setSession("S1");
    Ostrel::recordInitialPageLoad();  // its page view is on its way and stays there
    ASSERT_TRUE(s().requestInProgress);
    const std::size_t filler = Ostrel::waitingLimit - waiting().size() - 10;
    for (std::size_t i = 0; i < filler; ++i) s().waiting.push_back("6|S9|PAGEID_NOT_YET_KNOWN|0|0|0||a|");

    std::optional<std::size_t> pagesAtTheBound;
    for (int i = 0; i < 40; ++i) {
        Ostrel::pagechange("page" + std::to_string(i), std::nullopt);
        ASSERT_LE(waiting().size(), Ostrel::waitingLimit);
        ASSERT_TRUE(s().currentOrdinaryPage);
        // The newest page view is the current page's, and its page is in the table.
        const auto& newest = s().currentOrdinaryPage->deliveryId;
        ASSERT_TRUE(s().ordinaryPages.count(newest));
        EXPECT_EQ(s().ordinaryPageSelections.at("S1"), newest);
        std::size_t views = 0;
        std::string lastView;
        for (const auto& line : waiting())
            if (line.starts_with("1|")) ++views, lastView = line;
        ASSERT_FALSE(lastView.empty());
        EXPECT_EQ(fieldsOf(lastView)[19], newest);
        if (waiting().size() + 2 > Ostrel::waitingLimit) {
            if (!pagesAtTheBound) pagesAtTheBound = s().ordinaryPages.size();
            EXPECT_EQ(s().ordinaryPages.size(), *pagesAtTheBound);
        }
        EXPECT_LE(views, 5u);
    }
    ASSERT_TRUE(pagesAtTheBound.has_value());

    // Once the newest page has lines of its own beyond the window, a page change is not
    // recorded: the queue, the pages and the current page stay as they are.
    const PagePtr current = s().currentOrdinaryPage;
    while (waiting().size() < Ostrel::waitingLimit) s().waiting.push_back("6|S1|" + current->deliveryId + "|0|0|0||a|");
    for (int i = 0; i < 10; ++i) s().waiting.push_back("6|S1|" + current->deliveryId + "|0|0|0||put back|");
    const auto before = waiting();
    const std::size_t pages = s().ordinaryPages.size();
    Ostrel::pagechange("elsewhere", std::nullopt);
    EXPECT_EQ(waiting(), before);
    EXPECT_EQ(s().ordinaryPages.size(), pages);
    EXPECT_EQ(s().currentOrdinaryPage, current);
}

TEST_F(Queue, ALineThatCannotFitTheRequestLineIsRefusedWithOneReport) {
    // A packet is one letter and the unpadded base64url form of its line.
    const std::size_t longest = 5951;
    EXPECT_EQ(Ostrel::encodeString(std::string(longest, 'a')).size(), Ostrel::maximumPacketBytes);
    EXPECT_TRUE(fitsRequestLine(std::string(longest, 'a')));
    EXPECT_FALSE(fitsRequestLine(std::string(longest + 1, 'a')));

    setSession("S1");
    Ostrel::ostrelAction("big", NativeAIValue::string(std::string(100000, 'x')));
    Ostrel::ostrelAction("big", NativeAIValue::string(std::string(6000, 'x')));
    Ostrel::ostrelAction("small", NativeAIValue::string(std::string(100, 'x')));
    EXPECT_EQ(column(7), (std::vector<std::string>{"small"}));
    Testing::settleReports();
    EXPECT_EQ(Testing::rowsAt("Ostrel.enqueue").size(), 1u);
}

TEST_F(Queue, UnforcedLineWithoutSessionGoesBackUnchangedAndAForcedOneIsDropped) {
    const std::string line = "6|SESSIONID_NOT_YET_KNOWN|PAGEID_NOT_YET_KNOWN|0|0|0||a|";
    Ostrel::ostrel(line);
    EXPECT_EQ(waiting(), (std::vector<std::string>{line}));
    Ostrel::ostrel(line, true);
    EXPECT_EQ(waiting(), (std::vector<std::string>{line}));
    EXPECT_FALSE(s().requestInProgress);
}

TEST_F(Queue, RunningRequestHoldsBackUnforcedLinesWithTheirSessionFilledIn) {
    setSession("S1");
    s().requestInProgress = true;
    Ostrel::ostrel("6|SESSIONID_NOT_YET_KNOWN|PAGEID_NOT_YET_KNOWN|0|0|0||a|");
    EXPECT_EQ(column(1), (std::vector<std::string>{"S1"}));
    const std::string page = openPage("P1");
    s().waiting = {"6|S2|PAGEID_NOT_YET_KNOWN|0|0|0||a|"};
    Ostrel::ostrel("3|S1|" + deliveryIdOf(page) + "|0|0|0|", true);  // forced: not held back
    EXPECT_EQ(waiting().size(), 1u);
    settle();
    EXPECT_EQ(waiting().size(), 1u);  // a forced line is not put back after its failure
    EXPECT_TRUE(s().requestInProgress);  // and leaves the flag alone
}

TEST_F(Queue, ALineOfAPageWithoutServicePageIdGoesBackEvenWhenForced) {
    const std::string page = openPage();
    const std::string action = "6|S1|" + deliveryIdOf(page) + "|0|0|0||unload|";
    Ostrel::ostrel(action, true);
    EXPECT_EQ(waiting(), (std::vector<std::string>{action}));
    Ostrel::ostrel("2|S1|RUNTIME_PAGEID_S1:|0|0|0|x|null", true);
    EXPECT_EQ(waiting().size(), 2u);
}

TEST_F(Queue, FailedDeliveryPutsItsLinesBackInOrderBeforeTheRest) {
    const std::string page = openPage("P1");
    const std::string id = deliveryIdOf(page);
    const std::string a = "6|S1|" + id + "|0|0|1||A|", b = "6|S1|" + id + "|0|0|2||B|", c = "6|S1|" + id + "|0|0|3||C|";
    const std::string d = "6|S2|PAGEID_NOT_YET_KNOWN|0|0|4||D|";
    s().waiting = {a, b, c, d};
    Ostrel::sendWaiting();
    EXPECT_EQ(waiting(), (std::vector<std::string>{d}));  // A in the address, B and C in the body; D is another session
    s().waiting.push_back("6|S1|" + id + "|0|0|5||E|");  // queued while the request runs
    settle();
    EXPECT_EQ(column(7), (std::vector<std::string>{"A", "B", "C", "D", "E"}));
    EXPECT_TRUE(s().delayBeforeSending.has_value());
}

TEST_F(Queue, ABatchTakesAtMost199FurtherLines) {
    const std::string page = openPage("P1");
    for (int i = 0; i < 301; ++i) s().waiting.push_back("6|S1|" + deliveryIdOf(page) + "|0|0|0||a|");
    Ostrel::sendWaiting();
    EXPECT_EQ(waiting().size(), 101u);
}

TEST_F(Queue, ABatchBodyStaysWithin65536Bytes) {
    // With the page id "P" and a start of 0, a line of 575 bytes costs 771 bytes of body
    // (768 encoded, 2 quotes, 1 comma); 85 of them fill the body to exactly 65536.
    struct Case {
        std::size_t lastLength;
        std::size_t taken;
    } cases[] = {{575, 85}, {576, 84}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lastLength);
        OstrelInternal::resetForTesting();
        Ostrel::setDefaults(prefs);
        const std::string page = openPage("P");
        const std::string id = deliveryIdOf(page);
        auto line = [&](std::size_t sentLength) {
            const std::string head = "6|S1|" + id + "|0|0|0||a|";
            const std::size_t sentHead = std::string("6|S1|P|0|0|0||a|").size();
            return head + std::string(sentLength - sentHead, 'x');
        };
        s().waiting.push_back(line(575));  // the line in the address
        for (int i = 0; i < 84; ++i) s().waiting.push_back(line(575));
        s().waiting.push_back(line(c.lastLength));
        s().waiting.push_back(line(1 + std::string("6|S1|P|0|0|0||a|").size()));
        Ostrel::sendWaiting();
        EXPECT_EQ(waiting().size(), 86 - c.taken);
    }
}

TEST_F(Queue, AMalformedLineInTheBatchIsDroppedAndTheBatchGoesOn) {
    const std::string page = openPage("P1");
    const std::string id = deliveryIdOf(page);
    s().waiting = {"6|S1|" + id + "|0|0|0||a|", "6|S1|x", "6|S1|" + id + "|0|0|0||b|", "1|S1|" + std::string(18, '|')};
    Ostrel::sendWaiting();
    EXPECT_EQ(column(0), (std::vector<std::string>{"1"}));  // a page line ends the batch
}

TEST_F(Queue, BatchEndsAtAnotherSessionPageOrUnacknowledgedPage) {
    const std::string page = openPage("P1");
    const std::string id = deliveryIdOf(page);
    s().ordinaryPages["other"] = std::make_shared<Ostrel::OrdinaryPage>("other", "S1", 0);
    const std::string enders[] = {"6|S2|" + id + "|0|0|0||a|", "6|S1|other|0|0|0||a|", "6|S1|x|0|0|0|RUNTIME_PAGEID_x|a|"};
    for (const auto& ender : enders) {
        SCOPED_TRACE(ender);
        s().requestInProgress = false;
        s().waiting = {"6|S1|" + id + "|0|0|0||a|", ender};
        Ostrel::sendWaiting();
        EXPECT_EQ(waiting(), (std::vector<std::string>{ender}));
        settle();
    }
}

}  // namespace
}  // namespace TessivaneSensors
