#pragma once

// The tracking client's private state and operations, shared by its source files
// (tracking/Ostrel*.cpp) and by the code that examines them from inside: the tests
// (tests/tracking/TrackingFixture.h, tests/tracking/loopback/ToolTest.cpp), the fuzz target
// fuzz/tracking_reply.cpp and the benchmark bench/tracking_queue.cpp. Programs use Ostrel.h.
// Everything here is for the main thread only, but for a delivery observer's `ended`, which is
// called where Ostrel.h says.

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

/// Hashes every kind of text alike, so that tables keyed by text are looked up by a view
/// without a copy. The tables below are looked up on every event and hold an entry per kept
/// page (thousands in a queue at its bound): a hash costs one pass over the key where an
/// ordered tree compares it a dozen times.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};
template <class Value>
using TextTable = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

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

/// The waiting queue: packet lines in order, and the few facts about them that the dispatcher
/// asks on every event (is any line still without its session, which sessions and pages do
/// queued lines refer to), kept up to date as lines come and go. Each line is read once when
/// it enters and once when it leaves, so no event has to split the whole queue again. Lines
/// are read through const access only; a line changes through `replace`.
class WaitingLines {
public:
    using Container = std::deque<std::string>;
    using const_iterator = Container::const_iterator;

    WaitingLines() = default;
    WaitingLines(std::initializer_list<std::string> lines);
    WaitingLines& operator=(std::initializer_list<std::string> lines);

    bool empty() const { return lines_.empty(); }
    std::size_t size() const { return lines_.size(); }
    const std::string& front() const { return lines_.front(); }
    const std::string& back() const { return lines_.back(); }
    const std::string& operator[](std::size_t index) const { return lines_[index]; }
    const_iterator begin() const { return lines_.begin(); }
    const_iterator end() const { return lines_.end(); }

    void push_back(std::string line);
    void push_front(std::string line);
    void pop_front();
    const_iterator erase(const_iterator position);
    void clear();
    /// Puts `line` in place of the line at `index`.
    void replace(std::size_t index, std::string line);
    /// Takes the line at `index` out of the queue.
    std::string take(std::size_t index);

    /// Lines whose session field is still the session placeholder.
    std::size_t sessionPlaceholderLines() const { return sessionPlaceholders_; }
    /// Lines of `session` whose page field is the page placeholder.
    std::size_t pagePlaceholderLines(const std::string& session) const { return countOf(pagePlaceholders_, session); }
    /// Lines whose page field is exactly `reference` (a runtime page placeholder, say).
    std::size_t linesReferring(const std::string& reference) const { return countOf(pageFields_, reference); }
    /// Lines that split and refer to `page` (as `holdsPage`).
    std::size_t linesOfPage(const std::string& page) const { return countOf(pages_, page); }
    /// Whether a line that splits names `session`.
    bool holdsSession(const std::string& session) const { return countOf(sessions_, session) != 0; }
    /// Whether a line that splits refers to `page`: field 19 of a page line, field 2 otherwise.
    bool holdsPage(const std::string& page) const { return countOf(pages_, page) != 0; }

private:
    using Counts = TextTable<std::size_t>;
    static std::size_t countOf(const Counts& counts, const std::string& key);
    void count(const std::string& line, bool adding);
    static void change(Counts& counts, std::string_view key, bool adding);

    Container lines_;
    std::size_t sessionPlaceholders_ = 0;
    Counts pagePlaceholders_;  // by session
    Counts pageFields_;        // by field 2
    Counts sessions_;
    Counts pages_;
};

struct State {
    // Set by the embedding application (see `Ostrel`).
    std::shared_ptr<SettingPreferences> defaults;
    std::optional<NativeURLSession> session;
    std::optional<std::string> companionRuntimePlatform;

    std::map<std::string, std::optional<std::string>> runtimePageIds;
    TextTable<PagePtr> ordinaryPages;
    std::map<std::string, std::string> ordinaryPageSelections;
    PagePtr currentOrdinaryPage;

    std::int64_t timeOnPage = 0;
    std::optional<std::int64_t> lastVisibleTime;  // computed on first use
    std::optional<std::int64_t> pageHiddenTime;
    std::optional<std::string> pageId;
    std::optional<std::string> selectedOstrelPageId;
    std::optional<std::string> selectedOstrelSection;
    std::optional<std::string> ordinaryPageFields;

    WaitingLines waiting;
    bool requestInProgress = false;
    /// The service refused the body of the last request (413): the next unforced request
    /// carries no further lines, so that it shows whether the line in its address is too large.
    bool sendNextAlone = false;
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
    /// Whether a dropped line was already handed to the once-only report (see `enqueue`); kept
    /// here so that a reset starts counting afresh, as the report's own record does.
    bool oversizedLineReportAsked = false;
    bool fullQueueReportAsked = false;
    /// Rises at every reset, so that a completion from before a reset changes nothing.
    std::uint64_t epoch = 0;
    /// The HTTP exchanges under way (their tasks end before their completions run).
    std::vector<TaskHandle> exchanges;
    Ostrel::DeliveryObserver deliveryObserver;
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

/// Appends a produced line, unless the queue is full or the line is too large to be ever
/// delivered (then the line is dropped, and the first drop of each kind in the process is
/// reported). Answers whether it was kept. Page views of a page change are admitted by
/// `Ostrel::pagechange` itself, which makes room for them.
bool enqueue(std::string line);
void reportQueueFull();
/// Whether the packet of `line` stays within `Ostrel::maximumPacketBytes`.
bool fitsRequestLine(std::string_view line);
/// How far from the end of a full queue a page change looks for a page view to replace.
inline constexpr std::size_t pageViewReplacementWindow = 8;
/// With the queue full: takes out the newest page view when it is within the last
/// `pageViewReplacementWindow` lines, belongs to `session`, was never sent, and every line of
/// its page follows it within that window; those lines go too, and the page leaves the page
/// table, the selections and the current page. Answers whether it did.
bool dropNewestUnsentPageView(const std::string& session);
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

// --- Seams for tests ----------------------------------------------------------------------

/// Where a test stands in for what tracking reaches outside itself (platform/TestHooks.h). The
/// tracking client keeps no instances, so no object owns them: they are lent through
/// `setTestHooks`, before tracking starts.
struct TestHooks {
    /// Opens an address for `navigateAwayTo` in place of the workspace.
    std::function<void(const Url&)> openUrl = {};
    /// The time limit of one whole delivery exchange in place of 30 seconds.
    std::optional<double> transferLimit = {};
    /// The wall clock `now()` reads in place of the system clock.
    const ClockSource* clock = nullptr;
};
void setTestHooks(const TestHooks* hooks);
/// The hooks a test lent, or null.
const TestHooks* testHooks();

void openUrl(const Url& url);
/// Hands an http or https address to the workspace's opener; anything else is refused.
void openUrlInWorkspace(const Url& url);
/// Waits up to `seconds` for the HTTP exchanges under way; answers whether all ended.
bool waitForExchanges(double seconds);
/// Back to the state at launch; observers and monitors are removed. Waits for exchanges first.
void resetForTesting();

}  // namespace OstrelInternal
}  // namespace TessivaneSensors
