/*
 * Holds the process-wide switch and the in-memory dictionary behind temporary settings. One lazily
 * built State reads the process arguments once to set the switch. `access` hands callers a copy of
 * the dictionary on the serial queue and stores back whatever they leave in it. `reset` and
 * `resetForTesting` clear the dictionary on that queue, and `postChange` broadcasts the change
 * notice.
 */
#include "TessivaneSensors/native/settings/NativeTemporarySettings.h"

#include <any>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/UUID.h"
#include "TessivaneSensors/platform/runtime/NotificationCenter.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"

namespace TessivaneSensors::NativeTemporarySettings {
namespace {

// Splits /proc/self/cmdline on NUL bytes, so "a\0b\0" yields {"a","b"}. A last argument without a
// trailing NUL is still kept, and an unreadable file gives an empty list.
std::vector<std::string> processArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        const auto end = all.find('\0', start);
        arguments.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return arguments;
}

struct State {
    std::atomic<bool> enabled;
    SerialQueue queue{"native-temporary-settings"};
    PropertyList::Dictionary values;  // touched only on `queue`

    // The switch is set here once, when `state()` is first called. After that, only `reset` and
    // `resetForTesting` change it.
    State() : enabled(argumentsAskForTemporarySettings(processArguments())) {}
};

State& state() {
    static NeverDestroyed<State> shared;
    return *shared;
}

}  // namespace

bool argumentsAskForTemporarySettings(const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (argument == "--temporary-settings") return true;
    }
    return false;
}

bool isEnabled() { return state().enabled.load(); }

UserDefaults& observationDefaults() {
    static NeverDestroyed<UserDefaults> defaults("NativeTemporarySettings." + UUID::random().uuidString());
    return *defaults;
}

void reset() {
    State& s = state();
    s.queue.sync([&] {
        s.values.clear();
        s.enabled.store(true);
    });
    // The notice is posted after `sync` has returned, so its observers run outside the queue
    // section.
    detail::postChange(nullptr, std::nullopt);
}

void resetForTesting() {
    State& s = state();
    s.queue.sync([&] {
        s.values.clear();
        s.enabled.store(false);
    });
}

namespace detail {

void access(const std::function<void(std::optional<PropertyList::Dictionary>&)>& operation) {
    State& s = state();
    if (!s.enabled.load()) {
        std::optional<PropertyList::Dictionary> none;
        operation(none);
        return;
    }
    s.queue.sync([&] {
        std::optional<PropertyList::Dictionary> store = s.values;
        operation(store);
        // An operation that empties the optional clears the store rather than turning temporary
        // mode off; the switch is left untouched.
        s.values = store ? std::move(*store) : PropertyList::Dictionary{};
    });
}

void postChange(const SettingPreferences* object, std::optional<std::string> key) {
    NotificationCenter::defaultCenter().post(std::string(changed), std::any(Notice{object, std::move(key)}));
}

}  // namespace detail
}  // namespace TessivaneSensors::NativeTemporarySettings
