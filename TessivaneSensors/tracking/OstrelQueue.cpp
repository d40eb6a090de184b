// The waiting queue, its batch timer and the dispatcher that decides which line may leave.

#include "TessivaneSensors/native/errors/LogErrorOnce.h"
#include "TessivaneSensors/tracking/Ostrel.h"
#include "TessivaneSensors/tracking/OstrelState.h"

namespace TessivaneSensors {

using namespace OstrelInternal;

namespace {

bool isPageView(std::string_view line) { return line.starts_with("1|"); }

}  // namespace

namespace OstrelInternal {

bool enqueue(std::string line) {
    auto& s = state();
    if (s.waiting.size() >= Ostrel::waitingLimit && !isPageView(line)) {
        // While the service stays out of reach the queue would grow without end; page views
        // are kept because the lines of their page depend on them.
        nativeLogErrorOnce("Ostrel", "The tracking queue is full; new packets are dropped until it drains.",
                           "Ostrel.waiting");
        return false;
    }
    s.waiting.push_back(std::move(line));
    return true;
}

void putFirst(std::string line) { state().waiting.push_front(std::move(line)); }

}  // namespace OstrelInternal

void Ostrel::startWaiting() {
    auto& s = state();
    if (s.delayBeforeSending) return;
    const double delay = (3000.0 + randomUnit() * 1500.0) / 1000.0;
    s.delayBeforeSending = startMainTimer(delay, [epoch = s.epoch](std::uint64_t generation) {
        auto& s = state();
        if (s.epoch != epoch || !s.delayBeforeSending || s.delayBeforeSending->generation != generation) return;
        s.delayBeforeSending.reset();
        sendWaiting();
    });
}

void Ostrel::sendWaiting() {
    auto& s = state();
    if (s.requestInProgress && !s.hidden) {
        startWaiting();
        return;
    }
    if (s.waiting.empty()) return;
    if (auto session = readSessionId()) fillInSessionId(*session);

    auto head = splitPacket(s.waiting.front());
    if (!head) {
        s.waiting.pop_front();
        if (!s.waiting.empty()) startWaiting();
        return;
    }
    const std::string& session = (*head)[1];
    if (session == sessionPlaceholder) {
        startWaiting();
        return;
    }

    const std::optional<std::string>& platform = s.companionRuntimePlatform;
    const bool companion = (*head)[2] == std::string(runtimePagePrefix) + session + ":" + platform.value_or("");
    PagePtr page = pageFor((*head)[2]);
    if (!page && (*head)[2] == pagePlaceholder) page = selectedPage(session);
    const bool needsPage = (*head)[0] == "1" ? false : ((*head)[2] == pagePlaceholder ? true : page != nullptr);
    const bool waitsForPage = needsPage && (!page || !page->pageId);

    std::optional<std::size_t> chosen;
    if (!companion && !waitsForPage) {
        chosen = 0;
    } else {
        // The page view this head depends on leaves first.
        for (std::size_t i = 0; i < s.waiting.size() && !chosen; ++i) {
            auto fields = splitPacket(s.waiting[i]);
            if (!fields || (*fields)[0] != "1" || (*fields)[1] != session) continue;
            const bool companionPage = platform && (*fields)[17] == *platform;
            if (companion) {
                if (companionPage) chosen = i;
            } else if (!companionPage && (!page || (*fields)[19] == page->deliveryId)) {
                chosen = i;
            }
        }
        if (!chosen && waitsForPage && !companion && s.ordinaryPageFields && (!page || page->inFlightRequests == 0)) {
            putFirst("1|" + session + "|" + std::string(landingReferrer) + "|" + std::to_string(s.timing.averageTime) +
                     "|" + std::to_string(s.timing.maxTime) + "|" + std::to_string(getTimeOnPage()) + "|" +
                     *s.ordinaryPageFields);
            chosen = 0;
        }
        if (!chosen) {
            startWaiting();
            return;
        }
    }
    std::string line = std::move(s.waiting[*chosen]);
    s.waiting.erase(s.waiting.begin() + static_cast<std::ptrdiff_t>(*chosen));
    ostrel(std::move(line), false);
}

}  // namespace TessivaneSensors
