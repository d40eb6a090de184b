#pragma once

// The one road by which the shared layer reads and writes persisted settings.
//
// `getSetting` / `saveSetting` reach one key or a whole key set, depending on the temporary
// mode (NativeTemporarySettings), whether a key is given and whether a domain is given:
//
//   mode       key      domain   read                               write
//   temporary  present  ignored  the temporary value                sets it (absent removes), notice with the key
//   temporary  absent   present  the whole temporary store          a dictionary replaces the store, notice without key
//   temporary  absent   absent   the whole temporary store          fault
//   normal     present  present  the domain's value (another        the domain's value (absent removes)
//                                application's preferences)
//   normal     present  absent   `defaults.object(key)`             `defaults.set(value, key)`
//   normal     absent   present  the standard defaults' whole       a dictionary replaces that whole domain
//                                persistent domain, or absent
//   normal     absent   absent   `defaults.dictionaryRepresentation()`  fault
//
// A fault is recorded by `UIComponentFault::report` and changes nothing. Nothing here
// synchronises a store. Callers in this program pass an absent domain.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <variant>

#include "TessivaneSensors/platform/prefs/SettingPreferences.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"

namespace TessivaneSensors {

/// A URL given by a typed read: the absolute URL text ("file:///...").
struct SettingURL {
    std::string absoluteString;
    bool operator==(const SettingURL&) const = default;
};

/// Reads a key (or, without a key, a whole key set as a dictionary; see the table above).
/// Never fails.
std::optional<PropertyList> getSetting(const std::optional<std::string>& key, SettingPreferences& defaults,
                                       const std::optional<std::string>& domain);
/// The same over the standard user defaults.
std::optional<PropertyList> getSetting(const std::optional<std::string>& key, const std::optional<std::string>& domain);

/// Writes a key (an absent value removes it) or a whole key set; never throws.
void saveSetting(const std::optional<std::string>& key, const std::optional<PropertyList>& value,
                 SettingPreferences& defaults, const std::optional<std::string>& domain);
/// The same over the standard user defaults.
void saveSetting(const std::optional<std::string>& key, const std::optional<PropertyList>& value,
                 const std::optional<std::string>& domain);

/// Connects the settings store to the error road, once for the process (later calls do
/// nothing): failures of the settings files (`UserDefaults::Failure`) are reported through
/// `logError` with the domain and the error number, and error reports carry the stored website
/// session read through `getSetting`. Every program calls it as it starts (the companion's
/// entry and the tools' shared one), before anything reads or writes a setting.
void startSettingsReporting();

namespace SettingTypedRead {

enum class Type { string, boolean, integer, real, floatingPoint, url };
using Value = std::variant<std::monostate, std::string, bool, std::int64_t, double, float, SettingURL>;

/// The typed read of `key`: from the temporary store in temporary mode, else from `defaults`.
Value read(const std::string& key, Type type, UserDefaults& defaults);
/// Records the fault of a typed read of an unsupported type.
void unsupported(const std::type_info& type);

}  // namespace SettingTypedRead

/// The value of `key` converted to T, which must be one of std::string, bool, std::int64_t,
/// double, float and SettingURL (tested in that order). Text and numbers convert into each
/// other as the platform's typed reads do; bool, std::int64_t, double and float always give a
/// value (false / 0 / 0.0 when nothing usable is stored), std::string and SettingURL may give
/// absent. Any other T records a fault and gives absent.
template <class T>
std::optional<T> getSetting(const std::string& key, UserDefaults& defaults = UserDefaults::standard()) {
    using SettingTypedRead::Type;
    constexpr Type type = std::is_same_v<T, std::string>    ? Type::string
                          : std::is_same_v<T, bool>         ? Type::boolean
                          : std::is_same_v<T, std::int64_t> ? Type::integer
                          : std::is_same_v<T, double>       ? Type::real
                          : std::is_same_v<T, float>        ? Type::floatingPoint
                                                            : Type::url;
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                  std::is_same_v<T, double> || std::is_same_v<T, float> || std::is_same_v<T, SettingURL>) {
        auto value = SettingTypedRead::read(key, type, defaults);
        if (T* typed = std::get_if<T>(&value)) return std::move(*typed);
        return std::nullopt;
    } else {
        SettingTypedRead::unsupported(typeid(T));
        return std::nullopt;
    }
}

}  // namespace TessivaneSensors
