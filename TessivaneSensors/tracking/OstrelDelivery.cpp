// Delivery: one packet line settles its session and page at the moment it leaves, takes further
// lines of the same page along, and goes out as one POST. The HTTP exchange runs as a detached
// task; its completion comes back to the main executor, learns the page id from the reply,
// puts the lines of a failed delivery back at the front of the queue and drops pages that
// nothing needs any more.

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <stop_token>
#include <utility>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/native/logs/LogErrorOnce.h"
#include "TessivaneSensors/native/http/NativeURLError.h"
#include "TessivaneSensors/platform/app/Application.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/platform/runtime/NotificationCenter.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"
#include "TessivaneSensors/platform/runtime/Task.h"
#include "TessivaneSensors/tracking/Ostrel.h"
#include "TessivaneSensors/tracking/OstrelState.h"

namespace TessivaneSensors {

using namespace OstrelInternal;

namespace {

constexpr std::size_t maximumFurtherPackets = 199;
constexpr std::size_t maximumBodyBytes = 65536;
/// Seconds one delivery exchange may take as a whole.
constexpr double wholeTransferLimit = 30;
double transferLimit() {
    const TestHooks* hooks = testHooks();
    return hooks && hooks->transferLimit ? *hooks->transferLimit : wholeTransferLimit;
}

/// What one delivery hands to its completion.
struct Delivery {
    std::uint64_t epoch = 0;
    std::string encodedPacket;
    std::string body;
    NativeURLSession session;
    std::int64_t startTime = 0;
    bool pageLine = false;
    bool ordinaryPageLine = false;
    bool companionPageLine = false;
    PagePtr page;
    std::string companionKey;
    std::string sessionId;
    bool forced = false;
    std::string packet;
    std::vector<std::string> furtherPackets;
};

/// The reply of the exchange, when there was one.
struct Reply {
    int status = 0;
    std::string body;
};

void putBack(std::string packet) {
    putFirst(std::move(packet));
    Ostrel::startWaiting();
}

/// `value` less `start`, never below 0 (and never overflowing).
std::int64_t relativeTime(std::string_view field, std::int64_t start) {
    const std::int64_t value = readInteger(field).value_or(0);
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(value, start, &difference)) return value > start ? INT64_MAX : 0;
    return std::max<std::int64_t>(0, difference);
}

void registerClosingObserver() {
    state().closingObserver = NotificationCenter::defaultCenter().addObserver(
        Application::willTerminateNotification,
        [](const std::string&, const std::any&) { onMain([] { Ostrel::appClosing(); }); });
}

void cleanUp() {
    auto& s = state();
    // The queue keeps the sessions and pages its lines refer to, so this costs nothing per line.
    const std::optional<std::string> stored = readSessionId();
    for (auto it = s.ordinaryPageSelections.begin(); it != s.ordinaryPageSelections.end();) {
        const PagePtr page = pageFor(it->second);
        const bool drop = stored && it->first != *stored && page && page->inFlightRequests == 0 &&
                          !s.waiting.holdsSession(it->first);
        it = drop ? s.ordinaryPageSelections.erase(it) : std::next(it);
    }
    std::set<std::string> kept;
    for (const auto& [session, deliveryId] : s.ordinaryPageSelections) kept.insert(deliveryId);
    if (s.currentOrdinaryPage) kept.insert(s.currentOrdinaryPage->deliveryId);
    for (auto it = s.ordinaryPages.begin(); it != s.ordinaryPages.end();) {
        const bool drop = it->second->inFlightRequests == 0 && !kept.count(it->first) &&
                          !s.waiting.holdsPage(it->first);
        it = drop ? s.ordinaryPages.erase(it) : std::next(it);
    }
}

/// Whether the service refused the request for its size: its body (413), its address (414) or
/// its header fields (431).
bool refusedAsTooLarge(const std::optional<Reply>& reply) {
    return reply && (reply->status == 413 || reply->status == 414 || reply->status == 431);
}

/// Whether the refusal names the line in the address, which would be refused again at every
/// try: its address or header fields were too large, or the request was too large with no
/// further line in its body. A 413 to a body of further lines says nothing of any one line.
bool refusesTheAddressLine(const Delivery& delivery, const std::optional<Reply>& reply) {
    return refusedAsTooLarge(reply) && (reply->status != 413 || delivery.furtherPackets.empty());
}

/// Takes out every queued line that refers to `reference` (field 2) and that nothing could
/// send any more.
void dropLinesReferring(const std::string& reference) {
    auto& s = state();
    for (std::size_t i = s.waiting.size(); i-- > 0 && s.waiting.linesReferring(reference) != 0;) {
        auto fields = splitLine(s.waiting[i]);
        if (fields.size() > 2 && fields[0] != "1" && fields[2] == reference) s.waiting.take(i);
    }
}

/// A page line that can never be delivered: its page will never have a service page id, so
/// the lines that wait for it go too, and later lines start a new page.
void abandonPage(const Delivery& delivery) {
    auto& s = state();
    if (delivery.companionPageLine) {
        s.runtimePageIds.erase(delivery.companionKey);
        dropLinesReferring(std::string(Ostrel::runtimePagePrefix) + delivery.companionKey);
        return;
    }
    const PagePtr& page = delivery.page;
    if (!delivery.ordinaryPageLine || !page || page->pageId) return;
    dropLinesReferring(page->deliveryId);
    for (auto it = s.ordinaryPageSelections.begin(); it != s.ordinaryPageSelections.end();)
        it = it->second == page->deliveryId ? s.ordinaryPageSelections.erase(it) : std::next(it);
    if (s.currentOrdinaryPage == page) s.currentOrdinaryPage.reset();
}

void complete(Delivery delivery, const std::optional<Reply>& reply) {
    auto& s = state();
    if (delivery.epoch != s.epoch) return;
    bool succeeded = false;
    if (reply && reply->status >= 200 && reply->status <= 299) {
        const std::string text = Unicode::sanitizeUtf8(reply->body);
        Ostrel::updateTiming(delivery.startTime);
        const std::optional<std::string> pageId = replyPageId(text);
        if (delivery.pageLine && !pageId) {
            if (delivery.ordinaryPageLine && delivery.page && !delivery.page->pageId && reply->status == 200)
                delivery.page->missingAcknowledgement = true;
        } else {
            if (delivery.companionPageLine && pageId) {
                s.runtimePageIds[delivery.companionKey] = *pageId;
                const std::string placeholder = std::string(Ostrel::runtimePagePrefix) + delivery.companionKey;
                for (std::size_t i = 0; i < s.waiting.size() && s.waiting.linesReferring(placeholder) != 0; ++i) {
                    auto fields = splitPacket(s.waiting[i]);
                    if (!fields || (*fields)[1] != delivery.sessionId || (*fields)[2] != placeholder) continue;
                    (*fields)[2] = *pageId;
                    s.waiting.replace(i, joinFields(*fields));
                }
            }
            if (delivery.ordinaryPageLine && pageId && delivery.page) {
                const PagePtr& page = delivery.page;
                page->pageId = *pageId;
                if (auto stored = readSessionId()) {
                    auto selection = s.ordinaryPageSelections.find(*stored);
                    if (selection != s.ordinaryPageSelections.end() && selection->second == page->deliveryId)
                        s.pageId = *pageId;
                }
                page->missingAcknowledgement = false;
                for (std::size_t i = 0;
                     i < s.waiting.size() && s.waiting.pagePlaceholderLines(delivery.sessionId) != 0; ++i) {
                    auto fields = splitPacket(s.waiting[i]);
                    if (!fields || (*fields)[1] != delivery.sessionId || (*fields)[2] != Ostrel::pagePlaceholder)
                        continue;
                    (*fields)[2] = page->deliveryId;
                    s.waiting.replace(i, joinFields(*fields));
                }
                if (!s.closingObserver) registerClosingObserver();
                Ostrel::startHeartbeat();
            }
            succeeded = true;
        }
    }
    if (!succeeded && !delivery.forced) {
        // The failed request's lines go first again, in the order they had; but a line refused
        // for its size would block everything behind it forever, so it is dropped. A body
        // refused for its size is tried no more: the next request goes without one.
        const bool dropLine = refusesTheAddressLine(delivery, reply);
        if (refusedAsTooLarge(reply) && !dropLine) s.sendNextAlone = true;
        for (auto it = delivery.furtherPackets.rbegin(); it != delivery.furtherPackets.rend(); ++it)
            s.waiting.push_front(std::move(*it));
        if (dropLine) {
            nativeLogErrorOnce("Ostrel", "The tracking service refused a packet as too large; it was dropped.",
                               "Ostrel.ostrel", std::map<std::string, std::string>{{"status", std::to_string(reply->status)}});
            if (delivery.pageLine) abandonPage(delivery);
        } else {
            s.waiting.push_front(std::move(delivery.packet));
        }
    }
    if (delivery.page) --delivery.page->inFlightRequests;
    cleanUp();
    if (!delivery.forced) {
        s.requestInProgress = false;
        if (!s.waiting.empty()) {
            if (succeeded && s.hidden) {
                Ostrel::sendWaiting();
            } else {
                Ostrel::startWaiting();
            }
        }
    }
}

void start(Delivery delivery) {
    auto& s = state();
    std::optional<Url> url;
    try {
        url = Ostrel::getOstrelUrl(delivery.encodedPacket);
    } catch (const std::exception&) {
    }
    if (!url) {
        MainExecutor::shared().post([delivery = std::move(delivery)]() mutable { complete(std::move(delivery), std::nullopt); });
        return;
    }
    NativeHTTP::Request request(*url);
    request.method = "POST";
    request.setValue(NativeHTTP::userAgent(), "User-Agent");
    request.setValue("text/plain;charset=UTF-8", "Content-Type");
    request.body = delivery.body;
    std::erase_if(s.exchanges, [](const TaskHandle& exchange) { return exchange.isFinished(); });
    // The whole exchange, not only each quiet stretch of it, has a time limit.
    auto stop = std::make_shared<std::stop_source>();
    QueueTimer limit = scheduleTimer(transferLimit(), [stop](const QueueTimer&) { stop->request_stop(); });
    if (s.deliveryObserver.started) s.deliveryObserver.started();
    s.exchanges.push_back(Task::detached([request = std::move(request), delivery = std::move(delivery), stop,
                                          limit, ended = s.deliveryObserver.ended]() mutable {
        std::optional<Reply> reply;
        Ostrel::DeliveryEnd end;
        try {
            auto [body, response] = NativeHTTP::read(request, delivery.session, NativeHTTP::maximumResponseBytes,
                                                     false, stop->get_token());
            reply = Reply{response.statusCode, std::move(body)};
            end.status = response.statusCode;
            end.withoutPageId = delivery.pageLine && reply->status >= 200 && reply->status <= 299 &&
                                !replyPageId(Unicode::sanitizeUtf8(reply->body));
        } catch (const std::exception&) {
            // Every failure takes the same road: the lines are kept for the next send.
            end.failure = std::current_exception();
        }
        limit.cancel();
        if (ended) ended(end);
        MainExecutor::shared().post(
            [delivery = std::move(delivery), reply = std::move(reply)]() mutable { complete(std::move(delivery), reply); });
    }));
}

}  // namespace

void Ostrel::ostrel(std::string packet, bool force) {
    auto& s = state();
    auto parsed = splitPacket(packet);
    if (!parsed) return;
    Fields& fields = *parsed;

    std::string sessionId;
    if (fields[1] == sessionPlaceholder) {
        auto stored = readSessionId();
        if (!stored) {
            if (!force) putBack(std::move(packet));
            return;
        }
        sessionId = *stored;
    } else {
        sessionId = fields[1];
    }
    fields[1] = sessionId;
    packet = joinFields(fields);

    if (s.requestInProgress && !force && !s.hidden) {
        putBack(std::move(packet));
        return;
    }

    const bool pageLine = fields[0] == "1";
    const bool companionPageLine = pageLine && s.companionRuntimePlatform && fields[17] == *s.companionRuntimePlatform;
    const bool ordinaryPageLine = pageLine && !companionPageLine;

    PagePtr page = pageFor(ordinaryPageLine ? fields[19] : fields[2]);
    if (!page && fields[2] == pagePlaceholder) page = selectedPage(sessionId);

    // A page whose acknowledgement went missing is replaced when the stored session changed.
    if (ordinaryPageLine && page && page->missingAcknowledgement && !page->pageId) {
        const std::optional<std::string> stored = readSessionId();
        if (stored && *stored != sessionId) {
            const std::string& newSession = *stored;
            PagePtr fresh;
            if (page->refreshedSessionId == newSession && page->refreshedPage) {
                fresh = page->refreshedPage;
                if (!fresh->pageId) fresh->startedTimeOnPage = std::min(fresh->startedTimeOnPage, page->startedTimeOnPage);
            } else {
                fresh = std::make_shared<OrdinaryPage>(newDeliveryId(), newSession, page->startedTimeOnPage);
                page->refreshedSessionId = newSession;
                page->refreshedPage = fresh;
                s.ordinaryPages[fresh->deliveryId] = fresh;
                if (s.currentOrdinaryPage == page) {
                    s.ordinaryPageSelections[newSession] = fresh->deliveryId;
                    s.currentOrdinaryPage = fresh;
                }
            }
            for (std::size_t i = 0; i < s.waiting.size(); ++i) {
                auto queued = splitPacket(s.waiting[i]);
                if (!queued || (*queued)[1] != sessionId) continue;
                if ((*queued)[2] != page->deliveryId && (*queued)[2] != pagePlaceholder) continue;
                (*queued)[1] = newSession;
                (*queued)[2] = fresh->deliveryId;
                s.waiting.replace(i, joinFields(*queued));
            }
            sessionId = newSession;
            fields[1] = sessionId;
            fields[19] = fresh->deliveryId;
            page = fresh;
            bool pageViewQueued = false;
            for (const auto& line : s.waiting) {
                if (!line.starts_with("1|")) continue;
                auto queued = splitPacket(line);
                if (queued && (*queued)[1] == sessionId && (*queued)[19] == fresh->deliveryId) pageViewQueued = true;
            }
            if (fresh->pageId || pageViewQueued) {
                startWaiting();
                return;
            }
        }
    }

    // A page line whose page is not known yet opens its page now.
    if (ordinaryPageLine && !page) {
        const std::string deliveryId = fields[19].empty() ? newDeliveryId() : fields[19];
        const std::int64_t start = s.ordinaryPages.empty() && !s.pageId ? 0 : readInteger(fields[5]).value_or(0);
        page = std::make_shared<OrdinaryPage>(deliveryId, sessionId, start);
        std::optional<Fields> templateLine;
        bool sawRealUser = false;
        bool sawInteracted = false;
        for (std::size_t i = 0; i < s.waiting.size() && s.waiting.pagePlaceholderLines(sessionId) != 0; ++i) {
            auto queued = splitPacket(s.waiting[i]);
            if (!queued || (*queued)[1] != sessionId || (*queued)[2] != pagePlaceholder) continue;
            if (auto value = readInteger((*queued)[5]); value && *value < page->startedTimeOnPage)
                page->startedTimeOnPage = *value;
            if (!templateLine || ((*templateLine)[0] != "6" && (*queued)[0] == "6")) templateLine = *queued;
            if ((*queued)[0] == "6" && queued->size() > 7) {
                if ((*queued)[7] == "realuser") sawRealUser = true;
                if ((*queued)[7] == "interacted") sawInteracted = true;
            }
        }
        s.ordinaryPages[deliveryId] = page;
        s.ordinaryPageSelections[sessionId] = deliveryId;
        if (readSessionId() == sessionId) s.currentOrdinaryPage = page;
        if (templateLine) {
            const Fields& t = *templateLine;
            const std::string prefix = "6|" + t[1] + "|" + t[2] + "|" + t[3] + "|" + t[4] + "|" + t[5] + "|" +
                                       (t[0] == "6" && t.size() > 6 ? t[6] : std::string());
            if (s.realUser && !sawRealUser) enqueue(prefix + "|realuser|");
            if (s.userInteracted && !sawInteracted) enqueue(prefix + "|interacted|");
        }
    }

    if (ordinaryPageLine) {
        fields[19] = page->deliveryId;
        page->sessionId = sessionId;
    }
    if (!pageLine && page) fields[2] = page->deliveryId;
    packet = joinFields(fields);

    // Lines other than page views carry the service's page id of their page.
    if (!pageLine && (fields[2] == pagePlaceholder || page)) {
        if (!page || !page->pageId) {
            putBack(std::move(packet));
            return;
        }
        fields[2] = *page->pageId;
    }
    if (fields[2].starts_with(runtimePagePrefix)) {
        putBack(std::move(packet));
        return;
    }

    Delivery delivery;
    delivery.epoch = s.epoch;
    delivery.companionKey = sessionId + ":" + s.companionRuntimePlatform.value_or("");
    if (page) fields[5] = std::to_string(relativeTime(fields[5], page->startedTimeOnPage));
    delivery.encodedPacket = encodeString(joinFields(fields));

    if (!force) s.requestInProgress = true;
    cancel(s.delayBeforeSending);

    // Further lines of the same session and page ride along in the body, unless the service
    // refused the last body for its size.
    std::vector<std::string> encodedFurther;
    const bool alone = !force && std::exchange(s.sendNextAlone, false);
    if (!pageLine && !alone) {
        std::size_t total = 2;
        while (!s.waiting.empty() && delivery.furtherPackets.size() < maximumFurtherPackets) {
            const std::string& front = s.waiting.front();
            if (front.starts_with("1|") || front.find("|RUNTIME_PAGEID_") != std::string::npos) break;
            auto queued = splitPacket(front);
            if (!queued) {
                s.waiting.pop_front();
                continue;
            }
            Fields& q = *queued;
            if (q[1] != sessionId || q[2].starts_with(runtimePagePrefix)) break;
            PagePtr queuedPage = pageFor(q[2]);
            if (!queuedPage && q[2] == pagePlaceholder) queuedPage = page;
            if (queuedPage != page) break;
            if (queuedPage && !queuedPage->pageId) break;
            if (q[2] == pagePlaceholder && (!page || !page->pageId)) break;
            if (queuedPage) {
                q[2] = *queuedPage->pageId;
                q[5] = std::to_string(relativeTime(q[5], queuedPage->startedTimeOnPage));
            }
            std::string encoded = encodeString(joinFields(q));
            const std::size_t cost = encoded.size() + 2 + (delivery.furtherPackets.empty() ? 0 : 1);
            if (total + cost > maximumBodyBytes) break;
            total += cost;
            delivery.furtherPackets.push_back(s.waiting.take(0));
            encodedFurther.push_back(std::move(encoded));
        }
    }
    if (encodedFurther.empty()) {
        delivery.body = "null";
    } else {
        delivery.body = "[";
        for (std::size_t i = 0; i < encodedFurther.size(); ++i) {
            if (i) delivery.body += ',';
            delivery.body += '"' + encodedFurther[i] + '"';
        }
        delivery.body += ']';
    }

    delivery.session = session();
    delivery.startTime = now();
    if (page) ++page->inFlightRequests;
    delivery.pageLine = pageLine;
    delivery.ordinaryPageLine = ordinaryPageLine;
    delivery.companionPageLine = companionPageLine;
    delivery.page = page;
    delivery.sessionId = sessionId;
    delivery.forced = force;
    delivery.packet = std::move(packet);
    start(std::move(delivery));
}

namespace OstrelInternal {

std::optional<std::string> replyPageId(const std::string& text) {
    if (!text.starts_with("p:")) return std::nullopt;
    const std::size_t bar = text.find('|', 2);
    std::string id = text.substr(2, bar == std::string::npos ? std::string::npos : bar - 2);
    if (id.empty()) return std::nullopt;
    return id;
}

}  // namespace OstrelInternal

void Ostrel::updateTiming(std::int64_t startTime) {
    auto& timing = state().timing;
    const std::int64_t roundTrip = now() - startTime;
    timing.totalTime += roundTrip;
    timing.numRequests += 1;
    timing.averageTime =
        static_cast<std::int64_t>(std::llround(static_cast<double>(timing.totalTime) / static_cast<double>(timing.numRequests)));
    timing.maxTime = std::max(timing.maxTime, roundTrip);
    timing.minTime = std::min(timing.minTime, roundTrip);
}

}  // namespace TessivaneSensors
