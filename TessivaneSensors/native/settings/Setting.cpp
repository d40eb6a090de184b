#include "TessivaneSensors/native/settings/Setting.h"

#include <any>

#include "TessivaneSensors/native/settings/NativeTemporarySettings.h"
#include "TessivaneSensors/native/settings/SettingStore.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/platform/runtime/NotificationCenter.h"

namespace TessivaneSensors {

UserDefaults& SettingEnvironment::resolvedSettingDefaults() const {
    return settingDefaults ? *settingDefaults : UserDefaults::standard();
}

UserDefaults& SettingEnvironment::resolvedAppStorage() const {
    return defaultAppStorage ? *defaultAppStorage : UserDefaults::standard();
}

SettingEnvironment SettingEnvironment::settingsDefaults(UserDefaults& store) const {
    SettingEnvironment below = *this;
    below.settingDefaults = &store;
    below.defaultAppStorage = &store;
    return below;
}

namespace SettingDetail {

/// The view's state object: it registers for the temporary-settings notices (every mode) and
/// observes the key in the observation store, and asks for a redraw on the main executor.
class State : public std::enable_shared_from_this<State> {
public:
    State(std::string key, UserDefaults& resolved, std::function<void()> onChange)
        : key_(std::move(key)), store_(resolved), onChange_(std::move(onChange)) {}

    ~State() {
        if (noticeToken_) NotificationCenter::defaultCenter().removeObserver(*noticeToken_);
        if (observationToken_) UserDefaults::removeKeyObserver(*observationToken_);
    }

    void start(UserDefaults& observationStore) {
        std::weak_ptr<State> weak = weak_from_this();
        const std::string key = key_;
        noticeToken_ = NotificationCenter::defaultCenter().addObserver(
            std::string(NativeTemporarySettings::changed), [weak, key](const std::string&, const std::any& object) {
                const auto* notice = std::any_cast<NativeTemporarySettings::Notice>(&object);
                // No object: every key may have changed. An object without a key (a whole-store
                // replacement) concerns no binding.
                const bool concerns = !notice || !notice->object || (notice->key && *notice->key == key);
                if (concerns) requestRedraw(weak);
            });
        observationToken_ = observationStore.addKeyObserver(key_, [weak](const std::string&) { requestRedraw(weak); });
    }

    const std::string& key() const { return key_; }
    UserDefaults& store() const { return store_; }

private:
    static void requestRedraw(const std::weak_ptr<State>& weak) {
        if (weak.expired()) return;
        MainExecutor::shared().post([weak] {
            if (auto state = weak.lock(); state && state->onChange_) state->onChange_();
        });
    }

    std::string key_;
    UserDefaults& store_;
    std::function<void()> onChange_;
    std::optional<std::uint64_t> noticeToken_;
    std::optional<std::uint64_t> observationToken_;
};

std::shared_ptr<State> makeState(std::string key, UserDefaults* store, const SettingEnvironment& environment,
                                 std::function<void()> onChange) {
    UserDefaults& resolved = store ? *store : environment.resolvedSettingDefaults();
    // In temporary mode the key is observed in a suite nothing writes to, so the real store's
    // observation stays silent; the notices redraw instead.
    UserDefaults& observed = NativeTemporarySettings::isEnabled()
                                 ? NativeTemporarySettings::observationDefaults()
                                 : (store ? *store : environment.resolvedAppStorage());
    auto state = std::make_shared<State>(std::move(key), resolved, std::move(onChange));
    state->start(observed);
    return state;
}

std::optional<PropertyList> read(const State& state) { return getSetting(state.key(), state.store(), std::nullopt); }

void write(const State& state, const std::optional<PropertyList>& value) {
    saveSetting(state.key(), value, state.store(), std::nullopt);
}

}  // namespace SettingDetail
}  // namespace TessivaneSensors
