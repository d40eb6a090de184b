/*
 * Holds the template bodies that turn one JSON value into an exact integer of a chosen type and
 * decode a whole array element by element. `integer` checks the stored 64-bit value against the
 * range of `T` before narrowing it. `array` checks the type and count before it calls the element
 * decoder. Every refusal surfaces as `JsonDecodeError`.
 */
#pragma once

// Template bodies of JsonReader.h. Only translation units that decode include this, through
// JsonReader.h; it needs the full nlohmann header.

#include <limits>

#include <nlohmann/json.hpp>

namespace TessivaneSensors::Json {

template <class T>
T integer(const nlohmann::json& value, std::string_view what) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    auto fail = [&]() -> T {
        throw JsonDecodeError("expected an integer for " + std::string(what));
    };
    // Unsigned is tested first because nlohmann also reports an unsigned value as an integer, and
    // reading a value above 2^63-1 as int64 would wrap it. For T = uint8_t, 300 fails here.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return fail();
        return static_cast<T>(u);
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<T>) {
            // Every negative value fails for an unsigned `T`, so -1 read as uint32_t throws.
            if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return fail();
        } else {
            if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                return fail();
        }
        return static_cast<T>(i);
    }
    // Doubles, strings, booleans, null and containers all end here.
    return fail();
}

template <class T>
std::vector<T> array(const nlohmann::json& value, std::size_t maximumCount,
                     const std::function<T(const nlohmann::json&)>& element, std::string_view what) {
    if (!value.is_array()) throw JsonDecodeError("expected an array for " + std::string(what));
    // The count is checked before reserving, so an oversize array neither allocates nor runs any
    // element decoder.
    if (value.size() > maximumCount) throw JsonDecodeError("too many elements in " + std::string(what));
    std::vector<T> out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(element(item));
    return out;
}

}  // namespace TessivaneSensors::Json
