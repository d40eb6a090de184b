#pragma once

// The usage-tracking client. It treats the running application as a web page that the maker's
// service counts: page views, actions, heartbeats and leaving become pipe-separated packet
// lines, which wait in one queue and leave in batches as HTTP POSTs to the service path
// "ostrel/" (the first packet encoded in the path, up to 199 more in a JSON-array body).
//
// A packet line never reaches the service before the page view that gives it its page id: the
// dispatcher holds lines back until the service has acknowledged their page ("p:<page id>"),
// and a failed delivery puts its lines back at the front of the queue, in order, except a line
// the service refuses as too large, which is dropped (reported once) so that nothing behind it
// waits forever. Only the line in the address is known to be too large: for its address or
// header fields (414, 431), or for a body (413) when it went alone. A 413 to a request with
// further lines refuses the body, so every line goes back and the next request goes alone. The queue is bounded (`waitingLimit`, page views included; see there): past
// it, new lines are dropped (reported once); lines put back after a failure are always kept.
// The work of one event does not grow with the queue: the queue keeps count of what the
// dispatcher asks about, and a line is split again only when something in it must change.
//
// Threads: every member is for the main thread only (the main executor); timers, workspace
// notices and event monitors arrive there. A delivery's HTTP exchange runs as a detached task
// and its completion is posted back to the main executor, so nothing here blocks the main
// thread. Times are wall-clock milliseconds since 1970; timers run on the application clock.
//
// The client keeps no instances: `Ostrel` is a namespace of static members, and
// `Ostrel::OrdinaryPage` is the one object kind, one per tracked page.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/platform/Url.h"

namespace TessivaneSensors {

class SettingPreferences;

class Ostrel {
public:
    Ostrel() = delete;

    /// One tracked page: the page line the client built or sent, and what the service said.
    class OrdinaryPage {
    public:
        OrdinaryPage(std::string deliveryId, std::string sessionId, std::int64_t startedTimeOnPage);
        /// Frees a long chain of refreshed pages one link at a time, without nested destruction.
        ~OrdinaryPage();
        OrdinaryPage(const OrdinaryPage&) = delete;
        OrdinaryPage& operator=(const OrdinaryPage&) = delete;

        /// The service's page id, once the reply to the page line brought it.
        std::optional<std::string> pageId;
        /// The client-made id (32 lower-case hexadecimal digits); key in the page table.
        const std::string deliveryId;
        /// The website session of the page, or "SESSIONID_NOT_YET_KNOWN".
        std::string sessionId;
        /// Deliveries under way whose first line belongs to this page.
        std::int64_t inFlightRequests = 0;
        /// The service answered the page line with status 200 but without a page id.
        bool missingAcknowledgement = false;
        /// The time on page (milliseconds) at which the page began.
        std::int64_t startedTimeOnPage;
        /// The session for which this unacknowledged page was replaced by `refreshedPage`.
        std::optional<std::string> refreshedSessionId;
        std::shared_ptr<OrdinaryPage> refreshedPage;
    };

    // --- Members the rest of the layer may set -------------------------------------------

    /// The store "sessionId" is read from; the standard user defaults until replaced.
    static SettingPreferences& defaults();
    static void setDefaults(std::shared_ptr<SettingPreferences> store);
    /// The session of every delivery: 15-second request and 30-second whole-transfer limits,
    /// cookies kept for the session, redirects refused. Built on first use unless replaced.
    static NativeURLSession session();
    static void setSession(NativeURLSession session);
    /// The one companion runtime platform whose actions may be tracked; unset by default.
    static std::optional<std::string> companionRuntimePlatform();
    static void setCompanionRuntimePlatform(std::optional<std::string> platform);

    // --- What a program that reports on its tracking reads (the tracking tool) ----------------

    /// How one delivery's HTTP exchange ended: with a reply and its status, or without one.
    struct DeliveryEnd {
        /// The status of the service's reply; absent when none came.
        std::optional<int> status;
        /// Why no reply came (what the exchange threw: `NativeURLError`, ...); null with a reply.
        std::exception_ptr failure;
        /// Set for a reply of status 2xx to a page line that gives the page no identifier: the
        /// delivery fails as if refused, and its lines are kept.
        bool withoutPageId = false;
    };
    /// Told of every delivery whose request goes out, and of how its exchange ended; the
    /// tracking client itself says nothing. Whatever it captures must outlive the exchanges
    /// under way.
    struct DeliveryObserver {
        /// On the main thread, as a delivery's request goes out.
        std::function<void()> started = {};
        /// On the exchange's own thread, once the exchange has ended and before its completion
        /// is posted to the main thread: also for the exchanges that end after the run loop has.
        std::function<void(const DeliveryEnd&)> ended = {};
    };
    /// Tells `observer` of the deliveries that start from now on; set before tracking starts.
    /// An application sets none.
    static void setDeliveryObserver(DeliveryObserver observer);
    /// Waits up to `seconds` for the HTTP exchanges under way; answers whether all ended.
    static bool waitForDeliveries(double seconds);
    /// How many lines wait in the queue.
    static std::size_t waitingLineCount();
    /// Whether the store holds a session identifier that can stand in a tracking line.
    static bool hasUsableSession();

    // --- Constants ---------------------------------------------------------------------------

    /// What a requested page id and a section must match whole (checked by a scan, not a
    /// regular-expression engine).
    static constexpr std::string_view locationSegmentPattern = "^[A-Za-z0-9_-]{1,1200}$";
    static constexpr std::size_t locationSegmentLimit = 1200;
    /// Heartbeat intervals after recent activity and when idle, and the idle threshold (ms).
    static constexpr std::int64_t activeHeartbeat = 15000;
    static constexpr std::int64_t idleHeartbeat = 30000;
    static constexpr std::int64_t activeThreshold = 60000;
    /// The most lines the queue holds. Past it new lines are dropped, except that a page change
    /// replaces the newest page view of its session that was never sent (with that page's
    /// lines), so that the page table stays bounded with the queue.
    static constexpr std::size_t waitingLimit = 10000;
    /// The largest packet (the encoded line in the request's address) that is queued: with the
    /// method, the service's path and the protocol it stays within the 8 KiB request line that
    /// common HTTP servers take. A larger line could never be delivered and is dropped.
    static constexpr std::size_t maximumPacketBytes = 7936;
    /// Placeholders that stand in a line for values not known yet.
    static constexpr std::string_view sessionPlaceholder = "SESSIONID_NOT_YET_KNOWN";
    static constexpr std::string_view pagePlaceholder = "PAGEID_NOT_YET_KNOWN";
    static constexpr std::string_view runtimePagePrefix = "RUNTIME_PAGEID_";

    // --- Page changes and actions ------------------------------------------------------------

    /// The application now shows another page. A page id or section that is not 1 to 1200 of
    /// "A-Z a-z 0-9 _ -" counts as absent.
    static void pagechange(std::optional<std::string> requestedPageId, std::optional<std::string> section);
    /// Records a named action with optional JSON data. "unload" is sent at once. A name holding
    /// "|", a line break or another control character is refused (reported once).
    static void ostrelAction(const std::string& action, std::optional<NativeAIValue> data = std::nullopt);
    static void trackOstrelAction(const std::string& action, std::optional<NativeAIValue> data = std::nullopt);
    /// Records "routechange" with the current location.
    static void trackOstrelRouteChange();
    /// Records an action that the companion runtime reports through this client.
    static void ostrelCompanionAction(const std::string& runtimePlatform, const std::string& action,
                                      const NativeAIValue& data);
    /// Sends the unload notice unless sent, then opens `url` (http and https only).
    static void navigateAwayTo(const Url& url);
    /// Sends the unload notice unless sent; called when the application terminates.
    static void appClosing();

    // --- Lifecycle, heartbeat and user activity ----------------------------------------------

    /// Starts tracking once: sleep and wake observers, the two event monitors, the first page.
    static void initOstrel();
    /// Builds the first page line once per run and sends the queue.
    static void recordInitialPageLoad();
    /// On sleep: records the first page if needed, then sends what is queued at once.
    static void flushPendingPackets();
    static void setRealUser();
    static void setInteracted();
    /// Starts the heartbeat chain unless it runs or the service's page id is unknown.
    static void startHeartbeat();
    /// Queues one heartbeat line (nothing while the page id is unknown).
    static void ostrelHeartbeat();

    // --- Packet lines, queue and delivery ----------------------------------------------------

    /// Builds a line of `type` with `data` after the common fields; a page view (type 1) also
    /// opens its page and may queue the real-user and interaction notices.
    static std::string createStringLine(int type, const std::string& data);
    /// The selected page id, "." and the section when one is selected; absent without a page id
    /// or past 1200 characters.
    static std::optional<std::string> readOstrelLocation();
    /// A random letter followed by the unpadded base64url form of the line's bytes.
    static std::string encodeString(const std::string& line);
    /// The service address joined with "ostrel/" and the packet; throws `NativeURLError`
    /// (bad URL) when the service address is unusable.
    static Url getOstrelUrl(const std::string& packet);
    /// Arms the 3.0 to 4.5 second batch timer unless armed.
    static void startWaiting();
    /// Sends the next line that may leave.
    static void sendWaiting();
    /// Sends one packet line, taking further queued lines of the same page along.
    static void ostrel(std::string packet, bool force = false);
    /// Records one round trip that started at `startTime` (epoch milliseconds).
    static void updateTiming(std::int64_t startTime);
};

}  // namespace TessivaneSensors
