#pragma once

// Comparison of a property-list value with what a settings file gives back after it was written.
// XML settings files hold dates to the second, so a date read from a binary file with a fraction
// of a second comes back within a second of itself; every other value comes back equal.

#include <cmath>

#include "TessivaneSensors/platform/prefs/PropertyList.h"

namespace TessivaneSensors::Fuzzing {

inline bool sameStoredValue(const PropertyList& a, const PropertyList& b) {
    if (a.kind() != b.kind() || a.isNumber()) return a == b;
    if (const auto* date = a.date()) return std::fabs(date->secondsSince1970 - b.date()->secondsSince1970) < 1.0;
    if (const auto* array = a.array()) {
        const auto& other = *b.array();
        if (array->size() != other.size()) return false;
        for (std::size_t i = 0; i < array->size(); ++i)
            if (!sameStoredValue((*array)[i], other[i])) return false;
        return true;
    }
    if (const auto* dictionary = a.dictionary()) {
        const auto& other = *b.dictionary();
        if (dictionary->size() != other.size()) return false;
        for (auto i = dictionary->begin(), j = other.begin(); i != dictionary->end(); ++i, ++j)
            if (i->first != j->first || !sameStoredValue(i->second, j->second)) return false;
        return true;
    }
    return a == b;
}

inline bool sameStoredValue(const PropertyList::Dictionary& a, const PropertyList::Dictionary& b) {
    return sameStoredValue(PropertyList(a), PropertyList(b));
}

}  // namespace TessivaneSensors::Fuzzing
