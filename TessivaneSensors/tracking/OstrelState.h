#pragma once

// The tracking client's private state and operations, shared by its source files and its
// tests; nothing else includes this header. Everything here is for the main thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "TessivaneSensors/platform/app/ApplicationClock.h"
#include "TessivaneSensors/platform/app/EventMonitor.h"
#include "TessivaneSensors/platform/runtime/Task.h"
#include "TessivaneSensors/tracking/Ostrel.h"

namespace TessivaneSensors {

class ClockSource;
class NotificationCenter;

namespace OstrelInternal {

using Fields = std::vector<std::string>;

/// The page reference of every ordinary page line.
inline constexpr std::string_view landingReferrer = "";
/// The platform field of ordinary page lines.
inline constexpr std::string_view pagePlatform = "linux";
using PagePtr = std::shared_ptr<Ostrel::OrdinaryPage>;

/// Round-trip times of deliveries, in milliseconds.
struct Timing {
    std::int64_t totalTime = 0;
    std::int64_t numRequests = 0;
    std::int64_t maxTime = 0;
    std::int64_t minTime = 10000000;
    std::int64_t averageTime = 0;
};

/// A one-shot timer of the application clock whose handler runs on the main thread; the
/// generation tells a handler already posted that it was cancelled meanwhile.
struct MainTimer {
    ApplicationTimer timer;
    std::uint64_t generation = 0;
};

struct State {
    // Set by the embedding application (see `Ostrel`).
    std::shared_ptr<SettingPreferences> defaults;
    std::optional<NativeURLSession> session;
    std::optional<std::string> companionRuntimePlatform;

    std::map<std::string, std::optional<std::string>> runtimePageIds;
    std::map<std::string, PagePtr> ordinaryPages;
    std::map<std::string, std::string> ordinaryPageSelections;
    PagePtr currentOrdinaryPage;

    std::int64_t timeOnPage = 0;
    std::optional<std::int64_t> lastVisibleTime;  // computed on first use
    std::optional<std::int64_t> pageHiddenTime;
    std::optional<std::string> pageId;
    std::optional<std::string> selectedOstrelPageId;
    std::optional<std::string> selectedOstrelSection;
    std::optional<std::string> ordinaryPageFields;

    std::deque<std::string> waiting;
    bool requestInProgress = false;
    std::optional<MainTimer> delayBeforeSending;
    Timing timing;
    std::int64_t lastActionActivity = 0;

    bool hidden = false;
    bool sendUnload = false;
    std::optional<MainTimer> heartbeatTimer;
    bool realUser = false;
    bool userInteracted = false;
    bool initialPageStarted = false;

    std::vector<std::pair<NotificationCenter*, std::uint64_t>> observers;
    std::optional<std::uint64_t> closingObserver;
    std::optional<EventMonitor::Handle> realUserMonitor;
    std::optional<EventMonitor::Handle> interactionMonitor;

    std::uint64_t nextTimerGeneration = 1;
    /// Rises at every reset, so that a completion from before a reset changes nothing.
    std::uint64_t epoch = 0;
    /// The HTTP exchanges under way (their tasks end before their completions run).
    std::vector<TaskHandle> exchanges;
};

State& state();

/// The ordinary page of `deliveryId`, if it is known.
PagePtr pageFor(const std::string& deliveryId);
/// The ordinary page selected for `session`, if any.
PagePtr selectedPage(const std::string& session);

// --- Clocks (wall clock in milliseconds; time on page) ------------------------------------

std::int64_t now();
std::int64_t getTimeOnPage();
std::int64_t lastVisibleTime();

// --- Values computed on first use ---------------------------------------------------------

const std::string& interfaceLocale();
const std::optional<std::string>& appVersion();
/// The version when it is 1 to 80 user-perceived characters.
std::optional<std::string> usableAppVersion(const std::optional<std::string>& shortVersion);

// --- Packet lines -------------------------------------------------------------------------

Fields splitLine(std::string_view line);
std::optional<Fields> splitPacket(std::string_view line);
Fields splitPageFields(std::string_view text, std::string_view location);
std::string joinFields(const Fields& fields);
/// The decimal value of a field, or absent when it is not a signed 64-bit integer.
std::optional<std::int64_t> readInteger(std::string_view field);
std::string newDeliveryId();
/// A uniformly random double in [0, 1) from the system's random source.
double randomUnit();
std::optional<std::string> readSessionId();
std::string stringify(const NativeAIValue& value);
/// Whether `value` may stand as one field of a line: no "|", no line break, no control
/// character, well-formed UTF-8.
bool isSafeField(std::string_view value);
/// Whether `value` matches `Ostrel::locationSegmentPattern` whole.
bool matchesLocationSegment(std::string_view value);
/// The percent-encoded form keeping only "A-Z a-z 0-9 - _ . ! ~ * ' ( )".
std::string encodeURIComponent(std::string_view text);
/// Replaces the session placeholder in every queued line and moves its page selection.
void fillInSessionId(const std::string& sessionId);

/// The page id a delivery reply carries: the text after a leading "p:" up to the first "|";
/// none when that is empty.
std::optional<std::string> replyPageId(const std::string& text);

// --- Queue --------------------------------------------------------------------------------

/// Appends a produced line, unless the queue is full and the line is not a page view (then the
/// line is dropped and the first drop of the process reported). Answers whether it was kept.
bool enqueue(std::string line);
/// Inserts a line at the front (page views and lines put back are always kept).
void putFirst(std::string line);

// --- Lifecycle ----------------------------------------------------------------------------

void visibilitychange(bool hidden);
void scheduleTick();
/// Starts a one-shot main-thread timer on the application clock.
MainTimer startMainTimer(double seconds, std::function<void(std::uint64_t generation)> fire);
void cancel(std::optional<MainTimer>& timer);
/// Runs `job` now when on the main thread, else on the main executor.
void onMain(std::function<void()> job);

// --- Seams for tests and tools ------------------------------------------------------------

/// Opens an address for `navigateAwayTo` (http and https only); the workspace by default.
void setUrlOpenerForTesting(std::function<void(const Url&)> opener);
void openUrl(const Url& url);
/// Hands an http or https address to the workspace's opener; anything else is refused.
void openUrlInWorkspace(const Url& url);
/// The time limit of one whole delivery exchange (30 seconds); absent restores it.
void setTransferLimitForTesting(std::optional<double> seconds);
/// The wall clock `now()` reads; null restores the system clock.
void setClockForTesting(const ClockSource* clock);
/// Waits up to `seconds` for the HTTP exchanges under way; answers whether all ended.
bool waitForExchanges(double seconds);
/// Back to the state at launch; observers and monitors are removed. Waits for exchanges first.
void resetForTesting();

}  // namespace OstrelInternal
}  // namespace TessivaneSensors
