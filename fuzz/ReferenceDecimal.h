#pragma once

// A whole decimal number with an optional "-", read digit by digit with no library parser: the
// reference the targets hold the product's integer readers to.

#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

namespace TessivaneSensors::Fuzzing {

template <typename Integer>
std::optional<Integer> decimal(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) {
        if constexpr (std::is_unsigned_v<Integer>) return std::nullopt;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    __int128 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > (__int128{1} << 64)) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<Integer>::min() || value > std::numeric_limits<Integer>::max()) return std::nullopt;
    return static_cast<Integer>(value);
}

}  // namespace TessivaneSensors::Fuzzing
