// Delivery against a real service on 127.0.0.1: the request (address, method, headers, body),
// batching with service page ids and relative times, the replies that acknowledge a page or
// fail, the reply limit, an unreachable service, sleep, the will-terminate observer, the page
// refresh after a session change and the clean-up of pages.

#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TrackingService.h"
#include "tracking/TrackingFixture.h"

namespace TessivaneSensors {
namespace {

using namespace OstrelInternal;
using Testing::fieldsOf;
using Testing::TrackingService;

class Delivery : public Testing::TrackingTest {
protected:
    void SetUp() override {
        TrackingTest::SetUp();
        setClientConfig(NativeClientConfig(Url::parse(TrackingService::address())));
    }

    /// Opens and sends the first page of session S1; answers with its page view line.
    std::string firstPage() {
        setSession("S1");
        Ostrel::recordInitialPageLoad();
        settle();
        return s().currentOrdinaryPage ? s().currentOrdinaryPage->deliveryId : "";
    }
};

TEST(TrackingReplies, PageIdIsTheTextAfterPUpToTheFirstBar) {
    struct Case {
        std::string reply;
        std::optional<std::string> pageId;
    } cases[] = {{"p:abc|more", "abc"}, {"p:abc", "abc"}, {"p:", std::nullopt}, {"p:|x", std::nullopt},
                 {"P:abc", std::nullopt}, {"", std::nullopt}, {" p:abc", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(replyPageId(c.reply), c.pageId) << c.reply;
}

TEST_F(Delivery, PageLineGoesAloneThenFurtherLinesRideInTheBody) {
    TrackingService service;
    const std::string deliveryId = firstPage();
    ASSERT_EQ(service.requests().size(), 1u);
    const auto first = service.requests()[0];
    Testing::expectLoneLineRequest(first);
    const auto page = fieldsOf(first.line);
    ASSERT_EQ(page.size(), 20u);
    EXPECT_EQ(page[0], "1");
    EXPECT_EQ(page[1], "S1");
    EXPECT_EQ(page[19], deliveryId);

    // Acknowledged: the page has its id, the observer and the heartbeat are in place.
    EXPECT_EQ(s().currentOrdinaryPage->pageId, "P1");
    EXPECT_EQ(s().pageId, "P1");
    EXPECT_TRUE(s().closingObserver.has_value());
    EXPECT_TRUE(s().heartbeatTimer.has_value());
    EXPECT_EQ(s().timing.numRequests, 1);

    s().currentOrdinaryPage->startedTimeOnPage = 500;
    clock->advance(2);  // 2000 ms on the page clock
    Ostrel::ostrelAction("one");
    Ostrel::ostrelAction("two", NativeAIValue::string("a/b"));
    Ostrel::ostrelAction("three");
    advance(4.5);
    ASSERT_EQ(service.requests().size(), 2u);
    const auto batch = service.requests()[1];
    EXPECT_EQ(fieldsOf(batch.line), (std::vector<std::string>{"6", "S1", "P1", "0", "0", "1500", "", "one", ""}));
    ASSERT_EQ(batch.further.size(), 2u);
    EXPECT_EQ(batch.further[0], "6|S1|P1|0|0|1500||two|\"a/b\"");
    EXPECT_EQ(fieldsOf(batch.further[1])[7], "three");
    EXPECT_TRUE(batch.raw.body.starts_with("[\"") && batch.raw.body.ends_with("\"]"));
    EXPECT_TRUE(waiting().empty());
    EXPECT_FALSE(s().requestInProgress);
}

TEST_F(Delivery, TheSessionKeepsTheCookiesTheServiceSets) {
    TrackingService service([](const std::string& line) {
        return Testing::TestHttpServer::reply(200, line.starts_with("1|") ? "p:P1" : "",
                                              {{"Set-Cookie", "visitor=v1; Path=/"}});
    });
    firstPage();
    Ostrel::ostrelAction("act");
    advance(4.5);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].raw.header("Cookie"), "");
    EXPECT_EQ(requests[1].raw.header("Cookie"), "visitor=v1");
}

TEST_F(Delivery, RepliesDecideWhetherAPageIsAcknowledged) {
    struct Case {
        int status;
        std::string body;
        bool acknowledged;
        bool missingAcknowledgement;
        bool timed;
    } cases[] = {
        {200, "p:abc|rest", true, false, true},
        {201, "p:abc", true, false, true},
        {200, "", false, true, true},
        {200, "P:abc", false, true, true},
        {204, "", false, false, true},
        {500, "p:abc", false, false, false},
        {200, "p:abc" + std::string(16384 - 5, ' '), true, false, true},  // exactly the limit
        {200, "p:abc" + std::string(16385 - 5, ' '), false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + " " + c.body.substr(0, 12) + " " + std::to_string(c.body.size()));
        TearDown();
        SetUp();
        TrackingService service([&](const std::string&) { return Testing::TestHttpServer::reply(c.status, c.body); });
        firstPage();
        ASSERT_EQ(service.requests().size(), 1u);
        const auto page = s().currentOrdinaryPage;
        EXPECT_EQ(page->pageId.has_value(), c.acknowledged);
        EXPECT_EQ(page->missingAcknowledgement, c.missingAcknowledgement);
        EXPECT_EQ(s().timing.numRequests, c.timed ? 1 : 0);
        EXPECT_EQ(waiting().size(), c.acknowledged ? 0u : 1u);  // a failed page line is kept
        EXPECT_EQ(page->inFlightRequests, 0);
        EXPECT_FALSE(s().requestInProgress);
    }
}

TEST_F(Delivery, AnExchangeThatOutlastsItsTimeLimitFailsAndKeepsItsLine) {
    hooks.transferLimit = 0.3;
    OstrelInternal::setTestHooks(&hooks);  // lent again: what a delivery reads is published anew
    TrackingService service([](const std::string&) {
        std::this_thread::sleep_for(std::chrono::seconds(2));  // well inside the 15-second idle limit
        return Testing::TestHttpServer::reply(200, "p:P1");
    });
    firstPage();
    EXPECT_FALSE(s().currentOrdinaryPage->pageId.has_value());
    EXPECT_EQ(column(0), (std::vector<std::string>{"1"}));
    EXPECT_EQ(s().timing.numRequests, 0);
}

TEST_F(Delivery, AnyTwoHundredReplyAcceptsAnActionLine) {
    TrackingService service([](const std::string& line) {
        return Testing::TestHttpServer::reply(line.starts_with("1|") ? 200 : 204, line.starts_with("1|") ? "p:P1" : "");
    });
    firstPage();
    Ostrel::ostrelAction("act");
    advance(4.5);
    ASSERT_EQ(service.requests().size(), 2u);
    EXPECT_TRUE(waiting().empty());
}

TEST_F(Delivery, QueuedLinesArriveInOrderOnceTheServiceIsReachable) {
    setSession("S1");
    Ostrel::recordInitialPageLoad();
    for (int i = 0; i < 5; ++i) Ostrel::ostrelAction("a" + std::to_string(i));
    // Twenty seconds without a service: every attempt fails and keeps the lines in order.
    for (int i = 0; i < 5; ++i) advance(4.5);
    EXPECT_EQ(column(0), (std::vector<std::string>{"1", "6", "6", "6", "6", "6"}));
    EXPECT_EQ(column(7)[5], "a4");

    TrackingService service;
    for (int i = 0; i < 4 && !waiting().empty(); ++i) advance(4.5);
    EXPECT_TRUE(waiting().empty());
    const auto lines = service.lines();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(fieldsOf(lines[0])[0], "1");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(fieldsOf(lines[i + 1])[7], "a" + std::to_string(i));
}

TEST_F(Delivery, AfterASuccessWhileAsleepTheNextSendStartsAtOnce) {
    TrackingService service;
    setSession("S1");
    s().hidden = true;
    Ostrel::recordInitialPageLoad();  // sends the page view
    Ostrel::ostrelAction("a");
    settle();  // acknowledged while asleep: the action follows without the batch delay
    settle();
    EXPECT_EQ(service.requests().size(), 2u);
    EXPECT_TRUE(waiting().empty());
}

TEST_F(Delivery, TheWillTerminateObserverIsRegisteredOnceAndSendsTheUnload) {
    TrackingService service;
    firstPage();
    const auto token = s().closingObserver;
    ASSERT_TRUE(token.has_value());
    cancel(s().heartbeatTimer);
    Ostrel::pagechange("next", std::nullopt);
    settle();
    advance(4.5);
    EXPECT_EQ(s().closingObserver, token);
    EXPECT_TRUE(s().heartbeatTimer.has_value());  // started again by the later acknowledgement

    Application::shared().terminate();
    settle();
    const auto lines = service.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(fieldsOf(lines.back())[0], "6");
    EXPECT_EQ(fieldsOf(lines.back())[7], "unload");
    EXPECT_TRUE(s().sendUnload);
}

TEST_F(Delivery, PageIdStaysWhenTheAcknowledgedPageIsNotTheSelectedOne) {
    TrackingService service;
    setSession("S1");
    const std::string a = Ostrel::createStringLine(1, std::string(13, '|'));
    const auto pageA = s().ordinaryPages.at(fieldsOf(a)[19]);
    Ostrel::createStringLine(1, std::string(13, '|'));  // now selected for S1
    s().waiting = {a};
    Ostrel::sendWaiting();
    settle();
    EXPECT_EQ(pageA->pageId, "P1");
    EXPECT_EQ(s().pageId, std::nullopt);
}

TEST_F(Delivery, AnUnacknowledgedPageIsRefreshedUnderANewSession) {
    TrackingService service([](const std::string& line) {
        // The page line of session S1 gets a 200 without a page id.
        const bool page = line.starts_with("1|");
        return Testing::TestHttpServer::reply(200, page && fieldsOf(line)[1] == "S2" ? "p:P2" : "");
    });
    const std::string oldId = firstPage();
    ASSERT_TRUE(s().ordinaryPages.at(oldId)->missingAcknowledgement);
    Ostrel::ostrelAction("waiting");
    setSession("S2");  // the session changed meanwhile
    advance(4.5);
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto refreshed = fieldsOf(requests[1].line);
    EXPECT_EQ(refreshed[1], "S2");
    EXPECT_NE(refreshed[19], oldId);
    const auto fresh = s().ordinaryPages.at(refreshed[19]);
    EXPECT_EQ(fresh->pageId, "P2");
    EXPECT_EQ(s().currentOrdinaryPage, fresh);
    // The action moved over to the fresh page and its session.
    advance(4.5);
    ASSERT_EQ(service.requests().size(), 3u);
    EXPECT_EQ(fieldsOf(service.requests()[2].line)[1], "S2");
    EXPECT_EQ(fieldsOf(service.requests()[2].line)[2], "P2");
}

TEST_F(Delivery, ALineRefusedAsTooLargeIsDroppedAndTheLinesBehindItFollow) {
    // 414 and 431 refuse the address (the line in it) at once; a 413 refuses the body, so the
    // lines go back and "huge" is dropped only once a request of it alone is refused too.
    struct Case {
        int status;
        std::size_t requestsToDrop;
    } cases[] = {{413, 2}, {414, 1}, {431, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        TearDown();
        SetUp();
        Testing::startCountingReportsAfresh();
        TrackingService service([status = c.status](const std::string& line) {
            if (line.find("|huge|") != std::string::npos) return Testing::TestHttpServer::reply(status, "");
            return TrackingService::acknowledgePages(line);
        });
        firstPage();
        // Small enough to be queued, too large for this service.
        Ostrel::ostrelAction("huge", NativeAIValue::string(std::string(4000, 'x')));
        Ostrel::ostrelAction("after");
        for (std::size_t round = 0; round < c.requestsToDrop; ++round) advance(4.5);
        EXPECT_EQ(column(7), (std::vector<std::string>{"after"}));
        std::vector<Testing::TrackingRequest> refused;
        for (const auto& request : service.requests())
            if (request.line.find("|huge|") != std::string::npos) refused.push_back(request);
        ASSERT_EQ(refused.size(), c.requestsToDrop);
        ASSERT_EQ(refused[0].further.size(), 1u);  // "after" rode along in the first refused request
        if (c.requestsToDrop == 2) Testing::expectLoneLineRequest(refused[1]);
        advance(4.5);
        EXPECT_TRUE(waiting().empty());
        // The action behind the refused line reached the service (other lines, such as a
        // heartbeat, may come after it and hold fewer fields).
        const auto lines = service.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
            const auto fields = fieldsOf(line);
            return fields.size() > 7 && fields[7] == "after";
        }));
        Testing::settleReports();
        EXPECT_EQ(Testing::rowsAt("Ostrel.ostrel").size(), 1u);
    }
}

TEST_F(Delivery, AServiceThatRefusesEveryBodyGetsEachLineAlone) {
    // 413 to any request with further lines: nothing is dropped, every line arrives alone, in
    // order, after the refused batch it was part of.
    TrackingService service([](const Testing::TrackingRequest& request) {
        if (request.raw.body != "null") return Testing::TestHttpServer::reply(413, "");
        return TrackingService::acknowledgePages(request.line);
    });
    firstPage();
    const std::vector<std::string> actions{"one", "two", "three", "four", "five"};
    for (const std::string& action : actions) Ostrel::ostrelAction(action);
    for (int round = 0; round < 20 && !waiting().empty(); ++round) advance(4.5);
    EXPECT_TRUE(waiting().empty());
    std::vector<std::string> accepted;
    for (const auto& request : service.requests()) {
        const auto fields = fieldsOf(request.line);
        if (request.raw.body == "null" && fields.size() > 7 && fields[0] == "6") accepted.push_back(fields[7]);
    }
    EXPECT_EQ(accepted, actions);
    Testing::settleReports();
    EXPECT_TRUE(Testing::rowsAt("Ostrel.ostrel").empty()) << "no line was dropped";
}

TEST_F(Delivery, APageLineRefusedAsTooLargeTakesItsPageAndItsLinesAlong) {
    TrackingService service([](const std::string& line) {
        return Testing::TestHttpServer::reply(line.starts_with("1|") ? 414 : 200, "");
    });
    setSession("S1");
    s().requestInProgress = true;  // the page view and its action wait together
    Ostrel::recordInitialPageLoad();
    const PagePtr page = s().currentOrdinaryPage;
    ASSERT_TRUE(page);
    Ostrel::ostrelAction("on the page");
    s().requestInProgress = false;
    Ostrel::sendWaiting();
    settle();
    // Nothing could ever send the action without its page: it went with the page view, and the
    // page is neither current nor kept.
    EXPECT_TRUE(waiting().empty());
    EXPECT_FALSE(s().currentOrdinaryPage);
    EXPECT_FALSE(s().ordinaryPages.count(page->deliveryId));
    EXPECT_FALSE(s().requestInProgress);
}

TEST_F(Delivery, CleanUpDropsOnlyPagesThatNothingNeeds) {
    TrackingService service;
    setSession("S1");
    auto stale = std::make_shared<Ostrel::OrdinaryPage>("stale", "S0", 0);
    auto busy = std::make_shared<Ostrel::OrdinaryPage>("busy", "S0", 0);
    busy->inFlightRequests = 1;
    s().ordinaryPages["stale"] = stale;
    s().ordinaryPages["busy"] = busy;
    s().ordinaryPageSelections["S0"] = "stale";
    const std::string current = firstPage();
    EXPECT_FALSE(s().ordinaryPages.count("stale"));
    EXPECT_FALSE(s().ordinaryPageSelections.count("S0"));
    EXPECT_TRUE(s().ordinaryPages.count("busy"));
    EXPECT_TRUE(s().ordinaryPages.count(current));
}

}  // namespace
}  // namespace TessivaneSensors
