// Start of tracking, the first page, sleep and wake, the first pointer movement and interaction,
// and the heartbeat chain.

#include "TessivaneSensors/native/logs/LogErrorOnce.h"
#include "TessivaneSensors/platform/app/ApplicationWindows.h"
#include "TessivaneSensors/platform/app/SystemInfo.h"
#include "TessivaneSensors/platform/app/WorkspaceNotifications.h"
#include "TessivaneSensors/tracking/Ostrel.h"
#include "TessivaneSensors/tracking/OstrelState.h"

namespace TessivaneSensors {

using namespace OstrelInternal;

namespace {

std::string windowSize() {
    for (const auto& window : ApplicationWindows::windows()) {
        if (!window.isVisible) continue;
        return std::to_string(nativeInt(window.contentWidth, "Ostrel.recordInitialPageLoad")) + "x" +
               std::to_string(nativeInt(window.contentHeight, "Ostrel.recordInitialPageLoad"));
    }
    return {};
}

std::string firstPageFields() {
    const auto languages = SystemInfo::preferredLanguages();
    std::string joined;
    for (std::size_t i = 0; i < languages.size(); ++i) joined += (i ? "," : "") + languages[i];
    const auto& page = state().selectedOstrelPageId;
    return joinFields({SystemInfo::timeZoneIdentifier(), interfaceLocale(), languages.empty() ? "" : languages.front(),
                       joined, windowSize(), page ? "internal:" + *page : std::string("/app"), "0", "0", "0", "0", "0",
                       std::string(pagePlatform), "", ""});
}

}  // namespace

// A non-empty observer list marks tracking as already started, so a repeated call adds no second
// set of observers or monitors and does not record the first page again.
void Ostrel::initOstrel() {
    auto& s = state();
    if (!s.observers.empty()) return;
    NotificationCenter& center = WorkspaceNotifications::center();
    for (const auto& entry : {std::pair{WorkspaceNotifications::willSleep, true},
                              std::pair{WorkspaceNotifications::didWake, false}}) {
        // Sleep maps to hidden true and wake to hidden false; the flag is captured by value, so
        // each observer carries its own.
        const bool hidden = entry.second;
        const std::uint64_t token = center.addObserver(
            entry.first, [hidden](const std::string&, const std::any&) { onMain([hidden] { visibilitychange(hidden); }); });
        s.observers.emplace_back(&center, token);
    }
    // Pointer movement marks a real user; the event is returned unchanged, so it still reaches the
    // application, and setRealUser removes this monitor after the first hit.
    s.realUserMonitor = EventMonitor::addLocalMonitor(EventMask::mouseMoved | EventMask::mouseEntered, [](const Event& event) {
        setRealUser();
        return event;
    });
    // Clicks, key presses and scrolling mark an interaction; setInteracted removes this monitor
    // and the pointer one together.
    s.interactionMonitor = EventMonitor::addLocalMonitor(EventMask::leftMouseDown | EventMask::rightMouseDown |
                                                             EventMask::otherMouseDown | EventMask::keyDown |
                                                             EventMask::scrollWheel,
                                                         [](const Event& event) {
                                                             setInteracted();
                                                             return event;
                                                         });
    recordInitialPageLoad();
}

// Runs once per process, guarded by initialPageStarted, and is reached both from initOstrel and
// from flushPendingPackets when the app is hidden before the page was recorded.
void Ostrel::recordInitialPageLoad() {
    auto& s = state();
    if (s.initialPageStarted) return;
    // The flag is set before any line is built, so every later call returns at once.
    s.initialPageStarted = true;
    // The fields are kept in ordinaryPageFields; createStringLine then overwrites their last field
    // with a fresh delivery id.
    s.ordinaryPageFields = firstPageFields();
    // The page line goes in through putFirst, unlike the enqueue used for other lines; by then
    // createStringLine has already tied waiting lines of this session to the new delivery id.
    putFirst(createStringLine(1, *s.ordinaryPageFields));
    if (const auto& version = appVersion())
        ostrelAction("client-version", NativeAIValue::object({{"appVersion", NativeAIValue::string(*version)}}));
    sendWaiting();
}

void Ostrel::flushPendingPackets() {
    auto& s = state();
    // Hiding before initOstrel recorded the page still produces the page line, so lines queued so
    // far are not left waiting for a page.
    if (!s.initialPageStarted && s.hidden) recordInitialPageLoad();
    if (!s.waiting.empty()) sendWaiting();
}

void Ostrel::setRealUser() {
    auto& s = state();
    if (s.realUser) return;
    s.realUser = true;
    if (s.realUserMonitor) EventMonitor::removeMonitor(*s.realUserMonitor);
    s.realUserMonitor.reset();
    ostrelAction("realuser");
}

// An interaction implies a real user, so a missing "realuser" action is sent first, keeping it
// ahead of "interacted".
void Ostrel::setInteracted() {
    auto& s = state();
    if (s.userInteracted) return;
    s.userInteracted = true;
    if (!s.realUser) {
        s.realUser = true;
        ostrelAction("realuser");
    }
    if (s.realUserMonitor) EventMonitor::removeMonitor(*s.realUserMonitor);
    if (s.interactionMonitor) EventMonitor::removeMonitor(*s.interactionMonitor);
    s.realUserMonitor.reset();
    s.interactionMonitor.reset();
    ostrelAction("interacted");
}

void Ostrel::startHeartbeat() {
    auto& s = state();
    // The heartbeat starts only when no timer runs and a page id exists; a second call while the
    // timer runs does nothing.
    if (!s.heartbeatTimer && s.pageId) scheduleTick();
}

void Ostrel::ostrelHeartbeat() {
    auto& s = state();
    if (!s.pageId) return;
    // A heartbeat is a type 3 line with empty data, queued and then handed to startWaiting.
    enqueue(createStringLine(3, ""));
    startWaiting();
}

namespace OstrelInternal {

void visibilitychange(bool hidden) {
    auto& s = state();
    // Repeated notifications with the same state are ignored, so two sleeps in a row send one
    // "hidden" action.
    if (hidden == s.hidden) return;
    if (hidden) {
        // Time on page is read while hidden is still false and before the hidden time is stamped;
        // the result is discarded.
        getTimeOnPage();
        s.hidden = true;
        s.pageHiddenTime = now();
        cancel(s.heartbeatTimer);
        Ostrel::ostrelAction("hidden");
        Ostrel::flushPendingPackets();
        return;
    }
    s.hidden = false;
    // A wake that was not preceded by a hide only clears the flag and does not restart the
    // heartbeat.
    if (!s.pageHiddenTime) return;
    s.lastVisibleTime = now();
    Ostrel::startHeartbeat();
}

void scheduleTick() {
    auto& s = state();
    const std::int64_t idle = now() - s.lastActionActivity;
    // Idle time is measured from the last action; at or past activeThreshold the slower
    // idleHeartbeat interval is used, otherwise activeHeartbeat.
    const std::int64_t interval = idle >= Ostrel::activeThreshold ? Ostrel::idleHeartbeat : Ostrel::activeHeartbeat;
    cancel(s.heartbeatTimer);
    // The interval is in milliseconds and startMainTimer takes seconds, so 5000 becomes 5.0.
    s.heartbeatTimer = startMainTimer(static_cast<double>(interval) / 1000.0, [epoch = s.epoch](std::uint64_t generation) {
        auto& s = state();
        // A callback from an earlier epoch, a cancelled timer or a replaced timer is dropped;
        // otherwise each tick sends one heartbeat and schedules the next, so the chain runs until
        // the timer is cancelled.
        if (s.epoch != epoch || !s.heartbeatTimer || s.heartbeatTimer->generation != generation) return;
        Ostrel::ostrelHeartbeat();
        scheduleTick();
    });
}

}  // namespace OstrelInternal
}  // namespace TessivaneSensors
