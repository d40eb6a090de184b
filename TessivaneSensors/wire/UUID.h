#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace TessivaneSensors {

/// A 128-bit universally unique identifier, as the wire messages carry job identifiers.
struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    bool operator==(const UUID&) const = default;

    /// A random (version 4) identifier from the system's cryptographic generator.
    static UUID random();

    /// Parses the canonical 36-character text (8-4-4-4-12 hexadecimal digits joined by hyphens),
    /// digits in either letter case; anything else gives absent.
    static std::optional<UUID> parse(std::string_view text);

    /// The canonical text with upper-case digits.
    std::string uuidString() const;
};

}  // namespace TessivaneSensors

template <>
struct std::hash<TessivaneSensors::UUID> {
    std::size_t operator()(const TessivaneSensors::UUID& uuid) const noexcept {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(uuid.bytes.data()), uuid.bytes.size()));
    }
};
