#pragma once

// Exact comparison of property-list values, for the fuzz targets: the store promises values
// back exactly as they were given, so `PropertyList::operator==` (the platform's equality, which
// takes true, 1 and 1.0 as equal) cannot judge it.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "TessivaneSensors/platform/prefs/PropertyList.h"

namespace TessivaneSensors::Fuzzing {

inline bool sameBits(double a, double b) {
    std::uint64_t x = 0, y = 0;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

/// The same kind, the same integer, the same bits of a real or a date, the same bytes of text or
/// data, and containers the same element by element (dictionaries key by key, in order).
inline bool sameValue(const PropertyList& a, const PropertyList& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case PropertyList::Kind::boolean: return *a.boolean() == *b.boolean();
    case PropertyList::Kind::integer: return *a.integer() == *b.integer();
    case PropertyList::Kind::unsignedInteger: return *a.unsignedInteger() == *b.unsignedInteger();
    case PropertyList::Kind::real: return sameBits(*a.real(), *b.real());
    case PropertyList::Kind::date: return sameBits(a.date()->secondsSince2001, b.date()->secondsSince2001);
    case PropertyList::Kind::string: return *a.string() == *b.string();
    case PropertyList::Kind::data: return *a.data() == *b.data();
    case PropertyList::Kind::array: {
        const auto& x = *a.array();
        const auto& y = *b.array();
        if (x.size() != y.size()) return false;
        for (std::size_t i = 0; i < x.size(); ++i)
            if (!sameValue(x[i], y[i])) return false;
        return true;
    }
    case PropertyList::Kind::dictionary: {
        const auto& x = *a.dictionary();
        const auto& y = *b.dictionary();
        if (x.size() != y.size()) return false;
        for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
            if (i->first != j->first || !sameValue(i->second, j->second)) return false;
        return true;
    }
    }
    return false;
}

inline bool sameValue(const PropertyList::Dictionary& a, const PropertyList::Dictionary& b) {
    return sameValue(PropertyList(a), PropertyList(b));
}

/// `value` as the XML form holds it, exactly: dates to the whole second below them (written as
/// such, a zero second read as +0), every not-a-number as the one the form's "nan" reads as.
inline PropertyList asXmlHolds(const PropertyList& value) {
    if (const auto* date = value.date()) return PropertyList::Date{std::floor(date->secondsSince2001) + 0.0};
    if (const double* real = value.real(); real && std::isnan(*real)) return std::numeric_limits<double>::quiet_NaN();
    if (const auto* array = value.array()) {
        PropertyList::Array out;
        out.reserve(array->size());
        for (const auto& element : *array) out.push_back(asXmlHolds(element));
        return out;
    }
    if (const auto* dictionary = value.dictionary()) {
        PropertyList::Dictionary out;
        for (const auto& [key, element] : *dictionary) out.emplace_hint(out.end(), key, asXmlHolds(element));
        return out;
    }
    return value;
}

}  // namespace TessivaneSensors::Fuzzing
