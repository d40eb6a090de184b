// Page changes, actions, companion actions and the one unload notice of a run.

#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/logs/LogErrorOnce.h"
#include "TessivaneSensors/platform/app/Workspace.h"
#include "TessivaneSensors/tracking/Ostrel.h"
#include "TessivaneSensors/tracking/OstrelState.h"

namespace TessivaneSensors {

using namespace OstrelInternal;

namespace {

constexpr std::string_view filename = "TessivaneSensors/ostrel";

std::optional<std::string> validated(const std::optional<std::string>& value) {
    if (value && matchesLocationSegment(*value)) return value;
    return std::nullopt;
}

void recordClientVersion() {
    if (const auto& version = appVersion())
        Ostrel::ostrelAction("client-version", NativeAIValue::object({{"appVersion", NativeAIValue::string(*version)}}));
}

}  // namespace

void Ostrel::pagechange(std::optional<std::string> requestedPageId, std::optional<std::string> section) {
    auto& s = state();
    s.selectedOstrelPageId = validated(requestedPageId);
    s.selectedOstrelSection = validated(section);
    if (!s.initialPageStarted || !s.selectedOstrelPageId || !s.ordinaryPageFields) return;

    Fields pageFields = splitPageFields(*s.ordinaryPageFields, "Ostrel.pagechange");
    pageFields[5] = "internal:" + *s.selectedOstrelPageId;
    for (std::size_t i = 6; i <= 9; ++i) pageFields[i] = "0";
    pageFields[13].clear();
    s.ordinaryPageFields = joinFields(pageFields);

    // A page view opens a page, and a page's lines wait for its page view: so the page view
    // must find room, or no page is opened. In a full queue the newest page view that never
    // left gives up its place (the visit it recorded is lost); when there is none, the page
    // change is not recorded and the current page stays.
    if (s.waiting.size() + 2 > Ostrel::waitingLimit) {
        if (!dropNewestUnsentPageView(readSessionId().value_or(std::string(sessionPlaceholder)))) {
            reportQueueFull();
            sendWaiting();
            return;
        }
    } else if (const PagePtr leaving = s.currentOrdinaryPage) {
        enqueue("3|" + leaving->sessionId + "|" + leaving->deliveryId + "|" + std::to_string(s.timing.averageTime) +
                "|" + std::to_string(s.timing.maxTime) + "|" + std::to_string(getTimeOnPage()) + "|");
    }
    // Room was made above: the page view is queued whatever the bound says.
    s.waiting.push_back(createStringLine(1, *s.ordinaryPageFields));
    recordClientVersion();
    sendWaiting();
}

void Ostrel::ostrelAction(const std::string& action, std::optional<NativeAIValue> data) {
    auto& s = state();
    if (!isSafeField(action)) {
        // The name would shift the fields of the line; its text stays out of the report.
        nativeLogErrorOnce("Ostrel", "An action name cannot stand in a tracking packet; the action was not recorded.",
                           "Ostrel.ostrelAction");
        return;
    }
    s.lastActionActivity = now();
    std::string location;
    if (auto current = readOstrelLocation()) location = encodeURIComponent(*current);
    const std::string dataText = data ? stringify(*data) : std::string();
    std::string line = createStringLine(6, location + "|" + action + "|" + dataText);
    if (action == "unload") {
        ostrel(std::move(line), true);
        return;
    }
    if (s.ordinaryPageFields) startWaiting();
    enqueue(std::move(line));
}

void Ostrel::trackOstrelAction(const std::string& action, std::optional<NativeAIValue> data) {
    ostrelAction(action, std::move(data));
}

void Ostrel::trackOstrelRouteChange() {
    const auto& page = state().selectedOstrelPageId;
    ostrelAction("routechange", NativeAIValue::string(page ? "internal:" + *page : std::string("/app")));
}

void Ostrel::ostrelCompanionAction(const std::string& runtimePlatform, const std::string& action,
                                   const NativeAIValue& data) {
    auto& s = state();
    const std::optional<std::string> sessionId = readSessionId();
    if (!sessionId || !s.companionRuntimePlatform || *s.companionRuntimePlatform != runtimePlatform) {
        logError(NativeError("Companion tracking requires the signed session and configured runtime.", 1,
                             NativeDetailValue::Map{}),
                 "ostrel.ostrelCompanionAction", filename);
        return;
    }
    if (!isSafeField(action) || !isSafeField(runtimePlatform)) {
        nativeLogErrorOnce("Ostrel", "A companion action cannot stand in a tracking packet; the action was not recorded.",
                           "Ostrel.ostrelCompanionAction");
        return;
    }
    s.lastActionActivity = now();
    const std::string key = *sessionId + ":" + runtimePlatform;
    if (!s.runtimePageIds.count(key)) {
        // Without its page view queued no line of this runtime could leave: when the queue
        // refuses it, the action goes too and the next one tries again.
        if (!enqueue(joinFields({"1", *sessionId, "", "0", "0", "0", "", interfaceLocale(), "", "", "", "/watch", "0",
                                 "0", "0", "0", "1", runtimePlatform, "", newDeliveryId()})))
            return;
        s.runtimePageIds[key] = std::nullopt;
    }
    const auto& known = s.runtimePageIds[key];
    const std::string reference = known ? *known : std::string(runtimePagePrefix) + key;
    enqueue(joinFields({"2", *sessionId, reference, "0", "0", "0", action, stringify(data)}));
    startWaiting();
}

void Ostrel::navigateAwayTo(const Url& url) {
    auto& s = state();
    if (!s.sendUnload) {
        s.sendUnload = true;
        cancel(s.heartbeatTimer);
        ostrel(createStringLine(2, "unload"), true);
    }
    openUrl(url);
}

void Ostrel::appClosing() {
    auto& s = state();
    if (s.sendUnload) return;
    s.sendUnload = true;
    cancel(s.heartbeatTimer);
    ostrelAction("unload");
}

namespace OstrelInternal {

void openUrlInWorkspace(const Url& url) {
    // Whether the address was opened is not looked at: the unload notice is already on its way.
    try {
        Workspace::openURL(url.absoluteString());
    } catch (const WorkspaceError&) {
    }
}

}  // namespace OstrelInternal
}  // namespace TessivaneSensors
