// The tracking client's state, clocks, first-use values and the members the layer may set.

#include "TessivaneSensors/tracking/Ostrel.h"

#include <algorithm>
#include <mutex>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/native/settings/NativeLocalization.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/TestHooks.h"
#include "TessivaneSensors/platform/app/Application.h"
#include "TessivaneSensors/platform/app/ApplicationSupport.h"
#include "TessivaneSensors/platform/app/SystemInfo.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "TessivaneSensors/platform/runtime/Clock.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/platform/runtime/NotificationCenter.h"
#include "TessivaneSensors/tracking/OstrelState.h"

namespace TessivaneSensors {

using namespace OstrelInternal;

Ostrel::OrdinaryPage::OrdinaryPage(std::string deliveryId, std::string sessionId, std::int64_t startedTimeOnPage)
    : deliveryId(std::move(deliveryId)), sessionId(std::move(sessionId)), startedTimeOnPage(startedTimeOnPage) {}

// A link that something else still holds, such as the page table, ends the walk: dropping `next`
// then only lowers its count, and that other owner frees it later.
Ostrel::OrdinaryPage::~OrdinaryPage() {
    // Walk the chain while this walk is the only owner of each link, so that freeing a link
    // never recurses into the next one.
    std::shared_ptr<OrdinaryPage> next = std::move(refreshedPage);
    while (next && next.use_count() == 1) {
        std::shared_ptr<OrdinaryPage> after = std::move(next->refreshedPage);
        next = std::move(after);
    }
}

SettingPreferences& Ostrel::defaults() {
    auto& s = state();
    // The standard defaults are wrapped with a deleter that does nothing, so the state can hold
    // them like a replaced store without ever deleting the shared object.
    if (!s.defaults) s.defaults = std::shared_ptr<SettingPreferences>(&UserDefaults::standard(), [](auto*) {});
    return *s.defaults;
}

void Ostrel::setDefaults(std::shared_ptr<SettingPreferences> store) { state().defaults = std::move(store); }

// Built only on the first call when `setSession` has not given one; later calls return the stored
// session.
NativeURLSession Ostrel::session() {
    auto& s = state();
    if (!s.session) {
        NativeURLSessionConfiguration configuration = NativeURLSessionConfiguration::ephemeral();
        configuration.timeoutIntervalForRequest = 15;
        configuration.timeoutIntervalForResource = 30;
        configuration.httpShouldSetCookies = true;
        s.session = NativeURLSession(std::move(configuration));
    }
    return *s.session;
}

void Ostrel::setSession(NativeURLSession session) { state().session = std::move(session); }

std::optional<std::string> Ostrel::companionRuntimePlatform() { return state().companionRuntimePlatform; }

void Ostrel::setCompanionRuntimePlatform(std::optional<std::string> platform) {
    state().companionRuntimePlatform = std::move(platform);
}

void Ostrel::setDeliveryObserver(DeliveryObserver observer) { state().deliveryObserver = std::move(observer); }

bool Ostrel::waitForDeliveries(double seconds) { return waitForExchanges(seconds); }

std::size_t Ostrel::waitingLineCount() { return state().waiting.size(); }

bool Ostrel::hasUsableSession() { return readSessionId().has_value(); }

namespace OstrelInternal {
namespace {

constinit GlobalTestHooks<TestHooks> lentHooks;

}  // namespace

State& state() {
    static NeverDestroyed<State> instance;
    return *instance;
}

PagePtr pageFor(const std::string& deliveryId) {
    auto& s = state();
    auto found = s.ordinaryPages.find(deliveryId);
    return found == s.ordinaryPages.end() ? nullptr : found->second;
}

// Null when the session has no selection, or when its selection names a delivery id no longer in
// the page table.
PagePtr selectedPage(const std::string& session) {
    auto& s = state();
    auto selection = s.ordinaryPageSelections.find(session);
    return selection == s.ordinaryPageSelections.end() ? nullptr : pageFor(selection->second);
}

// Milliseconds since 1970 from the clock the test hooks lend, else the system clock; the cast
// truncates, so 1.5009 seconds becomes 1500.
std::int64_t now() {
    const TestHooks* hooks = testHooks();
    const ClockSource& clock = hooks && hooks->clock ? *hooks->clock : ClockSource::system();
    return static_cast<std::int64_t>(clock.epochSeconds() * 1000.0);
}

// The first call sets the mark to the present, so time before that first call never counts as
// visible.
std::int64_t lastVisibleTime() {
    auto& s = state();
    if (!s.lastVisibleTime) s.lastVisibleTime = now();
    return *s.lastVisibleTime;
}

// While the page is visible, the time since the last mark is added and the mark moves forward. For
// example, a total of 4000 with the mark at 10000 and the time now at 12500 gives 6500, with the
// mark moved to 12500. While hidden, the stored total is returned unchanged.
std::int64_t getTimeOnPage() {
    auto& s = state();
    if (!s.hidden) {
        const std::int64_t current = now();
        s.timeOnPage += current - lastVisibleTime();
        s.lastVisibleTime = current;
    }
    return s.timeOnPage;
}

std::optional<std::string> usableAppVersion(const std::optional<std::string>& shortVersion) {
    if (!shortVersion) return std::nullopt;
    // Counts grapheme clusters rather than bytes: 1 to 80 are kept, while an empty version or one
    // of 81 becomes absent.
    const std::size_t length = Unicode::graphemeCount(*shortVersion);
    if (length < 1 || length > 80) return std::nullopt;
    return shortVersion;
}

const std::optional<std::string>& appVersion() {
    // Read from the main bundle once, on the first call, and kept for the rest of the run.
    static const NeverDestroyed<std::optional<std::string>> value(
        usableAppVersion(SystemInfo::mainBundleInfoString("CFBundleShortVersionString")));
    return *value;
}

const std::string& interfaceLocale() {
    // Computed once: the bundle's localizations other than "Base" are matched against the user's
    // preferred languages. The result is "en" when there is no bundle path, no localization, no
    // match, or when the first match fails `isSafeField`.
    static const NeverDestroyed<std::string> value([] {
        const auto bundlePath = ApplicationSupport::mainBundlePath();
        if (!bundlePath) return std::string("en");
        LocalizationBundle bundle(*bundlePath);
        std::vector<std::string> supported;
        for (auto& name : bundle.localizations())
            if (name != "Base") supported.push_back(name);
        if (supported.empty()) return std::string("en");
        const auto preferred = NativeLocalization::preferredLocalizations(supported, SystemInfo::preferredLanguages());
        if (preferred.empty() || !isSafeField(preferred.front())) return std::string("en");
        return preferred.front();
    }());
    return *value;
}

MainTimer startMainTimer(double seconds, std::function<void(std::uint64_t)> fire) {
    MainTimer timer;
    // Each timer takes the next generation number and hands it to `fire`, so a handler can tell
    // this timer from one armed after it.
    timer.generation = state().nextTimerGeneration++;
    const std::uint64_t generation = timer.generation;
    timer.timer = Application::shared().clock().after(seconds, [generation, fire = std::move(fire)] {
        // The application clock fires on its timer thread (or, under a manual clock, on the
        // thread that moves it): the handler itself runs on the main thread.
        onMain([generation, fire] { fire(generation); });
    });
    return timer;
}

// On the main thread the job runs before this returns; from any other thread it runs later, in
// posting order.
void onMain(std::function<void()> job) {
    if (MainExecutor::shared().isMainThread()) {
        job();
    } else {
        MainExecutor::shared().post(std::move(job));
    }
}

// With no timer armed this only leaves the optional empty.
void cancel(std::optional<MainTimer>& timer) {
    if (timer) timer->timer.cancel();
    timer.reset();
}

void setTestHooks(const TestHooks* hooks) { lentHooks.set(hooks); }

const TestHooks* testHooks() { return lentHooks.get(); }

// All exchanges share one deadline, so each wait gets only what remains, never below 0. For
// example, with 5 seconds and a first exchange taking 3, the second gets up to 2. The list is
// cleared only when every exchange ended; on the first that does not end, it returns false and
// keeps the list.
bool waitForExchanges(double seconds) {
    auto& s = state();
    const double deadline = Clock::uptime() + seconds;
    for (auto& exchange : s.exchanges)
        if (!exchange.waitFor(std::max(0.0, deadline - Clock::uptime()))) return false;
    s.exchanges.clear();
    return true;
}

void resetForTesting() {
    // The state is reset even when the wait ran out.
    waitForExchanges(60);
    auto& s = state();
    cancel(s.delayBeforeSending);
    cancel(s.heartbeatTimer);
    for (auto& [center, token] : s.observers) center->removeObserver(token);
    if (s.closingObserver) NotificationCenter::defaultCenter().removeObserver(*s.closingObserver);
    if (s.realUserMonitor) EventMonitor::removeMonitor(*s.realUserMonitor);
    if (s.interactionMonitor) EventMonitor::removeMonitor(*s.interactionMonitor);
    // The epoch goes up instead of starting over, so completions of deliveries started before the
    // reset no longer match it and are ignored.
    const std::uint64_t epoch = s.epoch + 1;
    s = State{};
    s.epoch = epoch;
}

void openUrl(const Url& url) {
    // A test hook, when set, receives the URL in place of the workspace.
    if (const TestHooks* hooks = testHooks(); hooks && hooks->openUrl) {
        hooks->openUrl(url);
        return;
    }
    openUrlInWorkspace(url);
}

}  // namespace OstrelInternal
}  // namespace TessivaneSensors
