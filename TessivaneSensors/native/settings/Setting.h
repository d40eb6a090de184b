#pragma once

// The settings view binding: one settings key bound to an interface view. The view reads the
// key's value (or an initial value when nothing usable is stored), writes through the settings
// store (`getSetting` / `saveSetting`), hands a two-way binding of the value to its controls,
// and is told to redraw — its change callback, always run on the main executor — when the key
// changes: in the real store in normal mode (any writer in this process), in the temporary
// store in a run with temporary settings.
//
// A `Setting` is a value; its copies share one state object (the view's), which holds the
// registrations and the callback and drops them when the last copy goes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"

namespace TessivaneSensors {

/// What a view hierarchy passes down for settings: `settingDefaults`, the store a binding
/// without a store of its own reads and writes, and `defaultAppStorage`, the store such a
/// binding observes. Both are the standard user defaults unless a view above called
/// `settingsDefaults(store)`.
struct SettingEnvironment {
    UserDefaults* settingDefaults = nullptr;    // null: the standard user defaults
    UserDefaults* defaultAppStorage = nullptr;  // null: the standard user defaults

    UserDefaults& resolvedSettingDefaults() const;
    UserDefaults& resolvedAppStorage() const;
    /// The environment of the views below one that sets `store` as both values.
    SettingEnvironment settingsDefaults(UserDefaults& store) const;
};

namespace SettingDetail {

class State;

/// The state shared by a binding's copies: the key, the resolved stores, the registrations.
std::shared_ptr<State> makeState(std::string key, UserDefaults* store, const SettingEnvironment& environment,
                                 std::function<void()> onChange);
std::optional<PropertyList> read(const State& state);
void write(const State& state, const std::optional<PropertyList>& value);

}  // namespace SettingDetail

/// Value is bool, double, std::int64_t, std::string or std::optional<std::string>.
template <class Value>
class Setting {
    static_assert(std::is_same_v<Value, bool> || std::is_same_v<Value, double> || std::is_same_v<Value, std::int64_t> ||
                      std::is_same_v<Value, std::string> || std::is_same_v<Value, std::optional<std::string>>,
                  "a Setting binds a Boolean, a Double, an Int, a String or an optional String");

public:
    /// A binding with an initial value. `store` (may be null) wins over the environment's.
    /// `onChange` is the view's redraw request, run on the main executor.
    Setting(Value wrappedValue, std::string key, UserDefaults* store, const SettingEnvironment& environment = {},
            std::function<void()> onChange = {})
        : state_(SettingDetail::makeState(std::move(key), store, environment, std::move(onChange))),
          initialValue_(std::move(wrappedValue)) {}

    /// The optional-text binding, whose initial value is absent.
    template <class V = Value, std::enable_if_t<std::is_same_v<V, std::optional<std::string>>, int> = 0>
    Setting(std::string key, UserDefaults* store, const SettingEnvironment& environment = {},
            std::function<void()> onChange = {})
        : Setting(std::nullopt, std::move(key), store, environment, std::move(onChange)) {}

    /// The stored value when it has the bound type (nothing is converted: text is never read as
    /// a number nor a number as text), else the initial value.
    Value wrappedValue() const {
        const auto stored = SettingDetail::read(*state_);
        if (!stored) return initialValue_;
        if constexpr (std::is_same_v<Value, bool>) {
            if (const bool* b = stored->boolean()) return *b;
        } else if constexpr (std::is_same_v<Value, std::int64_t>) {
            if (const std::int64_t* i = stored->integer()) return *i;
        } else if constexpr (std::is_same_v<Value, double>) {
            if (const double* d = stored->real()) return *d;
            if (const std::int64_t* i = stored->integer()) return static_cast<double>(*i);
        } else {
            if (const std::string* s = stored->string()) return *s;
        }
        return initialValue_;
    }

    /// Writes the value through the settings store (absent removes the key).
    void setWrappedValue(const Value& value) const {
        if constexpr (std::is_same_v<Value, std::optional<std::string>>) {
            SettingDetail::write(*state_, value ? std::optional<PropertyList>(*value) : std::nullopt);
        } else {
            SettingDetail::write(*state_, PropertyList(value));
        }
    }

    /// Reads, changes and writes back.
    template <class Change>
    void modify(Change&& change) const {
        Value value = wrappedValue();
        std::forward<Change>(change)(value);
        setWrappedValue(value);
    }

    /// A two-way binding for controls, working on a copy of this binding.
    struct Binding {
        std::function<Value()> get;
        std::function<void(const Value&)> set;
    };
    Binding projectedValue() const {
        const Setting copy = *this;
        return Binding{[copy] { return copy.wrappedValue(); }, [copy](const Value& v) { copy.setWrappedValue(v); }};
    }

private:
    std::shared_ptr<SettingDetail::State> state_;
    Value initialValue_;
};

}  // namespace TessivaneSensors
