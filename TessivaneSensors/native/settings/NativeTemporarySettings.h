#pragma once

// Temporary settings: a run started with the command-line argument "--temporary-settings"
// keeps every setting in memory instead of the real stores and announces each change with the
// notice "native-temporary-settings-changed" on the default notification center.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/platform/prefs/PropertyList.h"

namespace TessivaneSensors {

class SettingPreferences;
class UserDefaults;

namespace NativeTemporarySettings {

/// The name of the change notice.
inline constexpr std::string_view changed = "native-temporary-settings-changed";

/// What a change notice carries (the notice's object and user information): the store that a
/// keyed or whole-store write went through (absent for `reset()`, which means that every key
/// may have changed) and the key written (absent for a whole-store replacement and `reset()`).
struct Notice {
    const SettingPreferences* object = nullptr;
    std::optional<std::string> key;
};

/// Whether the run keeps its settings in memory: decided at first use from the process's
/// arguments (one of them equal to "--temporary-settings"), afterwards changed only by `reset()`.
bool isEnabled();

/// A user-defaults suite "NativeTemporarySettings.<UUID>" that nothing ever writes to: in
/// temporary mode the view binding observes it so that observation of the real store stays
/// silent. Created at first use.
UserDefaults& observationDefaults();

/// Empties the temporary store and turns the temporary mode on, then posts a notice without
/// object or key.
void reset();

/// Back to the state at launch: the temporary mode off and the temporary store empty, without
/// a notice (platform/TestHooks.h).
void resetForTesting();

/// Whether these arguments ask for temporary settings (whole elements are compared).
bool argumentsAskForTemporarySettings(const std::vector<std::string>& arguments);

namespace detail {

/// Runs `operation` with the temporary store: in temporary mode synchronously on the serial
/// queue "native-temporary-settings", with a copy of the store that becomes the store when the
/// operation returns (an absent one becomes empty); otherwise at once, with an absent store.
/// Operations never call back into the settings store.
void access(const std::function<void(std::optional<PropertyList::Dictionary>&)>& operation);

/// Posts the change notice on the calling thread.
void postChange(const SettingPreferences* object, std::optional<std::string> key);

}  // namespace detail
}  // namespace NativeTemporarySettings
}  // namespace TessivaneSensors
