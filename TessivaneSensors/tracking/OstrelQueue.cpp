// The waiting queue, its batch timer and the dispatcher that decides which line may leave.

#include <vector>

#include "TessivaneSensors/native/logs/LogErrorOnce.h"
#include "TessivaneSensors/tracking/Ostrel.h"
#include "TessivaneSensors/tracking/OstrelState.h"

namespace TessivaneSensors {

using namespace OstrelInternal;

namespace {

bool isPageView(std::string_view line) { return line.starts_with("1|"); }

}  // namespace

namespace OstrelInternal {

namespace {

/// The fields the queue counts, when `line` splits as a packet (the test of `splitPacket`,
/// without its report).
struct LineFacts {
    bool splits = false;
    std::string_view type, session, page, deliveryId;
};

LineFacts factsOf(std::string_view line) {
    std::string_view fields[20];
    std::size_t count = 0;
    std::size_t start = 0;
    // The fields after those asked about change nothing: a page line is read up to its 20th
    // field, any other line up to its 6th (an action's data, however long, is not scanned).
    for (std::size_t needed = 20; count < needed;) {
        const std::size_t bar = line.find('|', start);
        fields[count] = line.substr(start, bar == std::string_view::npos ? bar : bar - start);
        if (++count == 1 && fields[0] != "1") needed = 6;
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    LineFacts facts;
    facts.splits = fields[0] == "1" ? count >= 20 : count >= 6;
    if (!facts.splits) return facts;
    facts.type = fields[0];
    facts.session = fields[1];
    facts.page = fields[2];
    if (fields[0] == "1") facts.deliveryId = fields[19];
    return facts;
}

}  // namespace

WaitingLines::WaitingLines(std::initializer_list<std::string> lines) { *this = lines; }

WaitingLines& WaitingLines::operator=(std::initializer_list<std::string> lines) {
    clear();
    for (const std::string& line : lines) push_back(line);
    return *this;
}

void WaitingLines::push_back(std::string line) {
    count(line, true);
    lines_.push_back(std::move(line));
}

void WaitingLines::push_front(std::string line) {
    count(line, true);
    lines_.push_front(std::move(line));
}

void WaitingLines::pop_front() {
    count(lines_.front(), false);
    lines_.pop_front();
}

WaitingLines::const_iterator WaitingLines::erase(const_iterator position) {
    count(*position, false);
    return lines_.erase(position);
}

void WaitingLines::clear() {
    lines_.clear();
    sessionPlaceholders_ = 0;
    pagePlaceholders_.clear();
    pageFields_.clear();
    sessions_.clear();
    pages_.clear();
}

void WaitingLines::replace(std::size_t index, std::string line) {
    count(lines_[index], false);
    count(line, true);
    lines_[index] = std::move(line);
}

std::string WaitingLines::take(std::size_t index) {
    std::string line = std::move(lines_[index]);
    count(line, false);
    lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(index));
    return line;
}

std::size_t WaitingLines::countOf(const Counts& counts, const std::string& key) {
    auto it = counts.find(key);
    return it == counts.end() ? 0 : it->second;
}

void WaitingLines::change(Counts& counts, std::string_view key, bool adding) {
    if (adding) {
        auto it = counts.find(key);
        if (it == counts.end()) it = counts.emplace(std::string(key), 0).first;
        ++it->second;
        return;
    }
    auto it = counts.find(key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
}

void WaitingLines::count(const std::string& line, bool adding) {
    const LineFacts facts = factsOf(line);
    if (!facts.splits) return;
    if (facts.session == Ostrel::sessionPlaceholder) adding ? ++sessionPlaceholders_ : --sessionPlaceholders_;
    if (facts.page == Ostrel::pagePlaceholder) change(pagePlaceholders_, facts.session, adding);
    change(pageFields_, facts.page, adding);
    change(sessions_, facts.session, adding);
    change(pages_, facts.type == "1" ? facts.deliveryId : facts.page, adding);
}

namespace {

/// The report road keeps its own once-per-process record, but asking it takes a hop to another
/// thread; a full queue drops a line at every event, so each drop asks it only the first time.
void reportDropOnce(bool& asked, std::string_view message, std::string_view location) {
    if (asked) return;
    asked = true;
    nativeLogErrorOnce("Ostrel", message, location);
}

}  // namespace

bool enqueue(std::string line) {
    auto& s = state();
    if (!fitsRequestLine(line)) {
        // However long the service stays reachable, this line could never leave.
        reportDropOnce(s.oversizedLineReportAsked, "A tracking packet is too large to be delivered and was dropped.", "Ostrel.enqueue");
        return false;
    }
    if (s.waiting.size() >= Ostrel::waitingLimit) {
        // While the service stays out of reach the queue would grow without end.
        reportQueueFull();
        return false;
    }
    s.waiting.push_back(std::move(line));
    return true;
}

void reportQueueFull() {
    reportDropOnce(state().fullQueueReportAsked, "The tracking queue is full; new packets are dropped until it drains.", "Ostrel.waiting");
}

bool fitsRequestLine(std::string_view line) {
    // The packet is one random letter and the unpadded base64url form of the line.
    const std::size_t encoded = 1 + (line.size() / 3) * 4 + (line.size() % 3 == 0 ? 0 : line.size() % 3 + 1);
    return encoded <= Ostrel::maximumPacketBytes;
}

bool dropNewestUnsentPageView(const std::string& session) {
    auto& s = state();
    const std::size_t size = s.waiting.size();
    const std::size_t first = size > pageViewReplacementWindow ? size - pageViewReplacementWindow : 0;
    for (std::size_t i = size; i-- > first;) {
        const std::string& line = s.waiting[i];
        if (!isPageView(line)) continue;
        // The newest page view decides: it is this session's, never sent, and every line of its
        // page waits behind it within the window.
        const LineFacts facts = factsOf(line);
        if (!facts.splits || facts.session != session) return false;
        const std::string deliveryId(facts.deliveryId);
        const PagePtr page = pageFor(deliveryId);
        if (!page || page->pageId || page->inFlightRequests != 0) return false;
        std::vector<std::size_t> lines;
        for (std::size_t j = first; j < size; ++j) {
            // A line that does not hold the id anywhere is not of that page.
            if (s.waiting[j].find(deliveryId) == std::string::npos) continue;
            const LineFacts other = factsOf(s.waiting[j]);
            if (other.splits && (other.type == "1" ? other.deliveryId : other.page) == deliveryId) lines.push_back(j);
        }
        if (lines.size() != s.waiting.linesOfPage(deliveryId)) return false;
        for (auto j = lines.rbegin(); j != lines.rend(); ++j) s.waiting.take(*j);
        s.ordinaryPages.erase(deliveryId);
        if (s.currentOrdinaryPage == page) s.currentOrdinaryPage.reset();
        for (auto it = s.ordinaryPageSelections.begin(); it != s.ordinaryPageSelections.end();)
            it = it->second == deliveryId ? s.ordinaryPageSelections.erase(it) : std::next(it);
        return true;
    }
    return false;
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
    ostrel(s.waiting.take(*chosen), false);
}

}  // namespace TessivaneSensors
