#pragma once

// The one rule both property-list readers (XML and binary) apply to the entries of a dictionary
// (see `PropertyListReading`): a key named twice has no one value, so neither is read; in the
// top dictionary an entry that cannot be read exactly is left out and named, anywhere deeper it
// makes the whole top entry unreadable. Internal to the readers.

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"

namespace TessivaneSensors::PropertyListEntries {

/// The entries of the top dictionary, with the keys left out.
class Top {
public:
    /// Adds an entry; `value` absent when the key or the value cannot be read exactly.
    void add(std::string key, std::optional<PropertyList> value) {
        if (!unreadSet_.empty() && unreadSet_.contains(key)) return;  // any further entry of an unread key stays unread
        // Keys that arrive in order, as every writer lays them out, go to the end without a search.
        if (value && (entries_.empty() || entries_.rbegin()->first < key)) {
            entries_.emplace_hint(entries_.end(), std::move(key), std::move(*value));
            return;
        }
        if (const auto found = entries_.find(key); found != entries_.end()) {
            entries_.erase(found);
            leaveOut(std::move(key));
            return;
        }
        if (!value) {
            leaveOut(std::move(key));
            return;
        }
        entries_.emplace(std::move(key), std::move(*value));
    }

    PropertyListReading finish() && {
        return PropertyListReading{PropertyList(std::move(entries_)), std::move(unread_)};
    }

private:
    void leaveOut(std::string key) {
        unread_.push_back(Unicode::sanitizeUtf8(key));
        unreadSet_.insert(std::move(key));
    }

    PropertyList::Dictionary entries_;
    std::set<std::string> unreadSet_;
    std::vector<std::string> unread_;
};

/// Inserts an entry of a dictionary below the top; false when the key is already there (the
/// caller then counts the whole top entry as unreadable). Keys that arrive in order, as every
/// writer lays them out, are inserted at the end without a search.
inline bool insertNested(PropertyList::Dictionary& dictionary, std::string key, PropertyList value) {
    if (dictionary.empty() || dictionary.rbegin()->first < key) {
        dictionary.emplace_hint(dictionary.end(), std::move(key), std::move(value));
        return true;
    }
    return dictionary.try_emplace(std::move(key), std::move(value)).second;
}

}  // namespace TessivaneSensors::PropertyListEntries
