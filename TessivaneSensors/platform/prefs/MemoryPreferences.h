#pragma once

// A settings store held in memory for the life of the object: nothing is read from or written
// to disk. For programs and tests that must not touch the user's preferences. Thread-safe.

#include <mutex>

#include "TessivaneSensors/platform/prefs/SettingPreferences.h"

namespace TessivaneSensors {

class MemoryPreferences final : public SettingPreferences {
public:
    MemoryPreferences() = default;
    explicit MemoryPreferences(PropertyList::Dictionary values) : values_(std::move(values)) {}

    std::optional<PropertyList> object(const std::string& key) override {
        std::lock_guard lock(mutex_);
        auto found = values_.find(key);
        if (found == values_.end()) return std::nullopt;
        return found->second;
    }

    void set(const std::optional<PropertyList>& value, const std::string& key) override {
        std::lock_guard lock(mutex_);
        if (value) {
            values_.insert_or_assign(key, *value);
        } else {
            values_.erase(key);
        }
    }

    PropertyList::Dictionary dictionaryRepresentation() override {
        std::lock_guard lock(mutex_);
        return values_;
    }

private:
    std::mutex mutex_;
    PropertyList::Dictionary values_;
};

}  // namespace TessivaneSensors
