#pragma once

// The interface of a key-value settings store. The user defaults implement it
// (`UserDefaults` in platform/prefs/UserDefaults.h); any other store may, such as an in-memory one
// in a test or the usage tracker's own store.

#include <optional>
#include <string>

#include "TessivaneSensors/platform/prefs/PropertyList.h"

namespace TessivaneSensors {

class SettingPreferences {
public:
    virtual ~SettingPreferences() = default;

    /// The value stored under `key`, or absent.
    virtual std::optional<PropertyList> object(const std::string& key) = 0;

    /// Stores `value` under `key`; an absent value removes the key.
    virtual void set(const std::optional<PropertyList>& value, const std::string& key) = 0;

    /// Every key with its value.
    virtual PropertyList::Dictionary dictionaryRepresentation() = 0;
};

}  // namespace TessivaneSensors
