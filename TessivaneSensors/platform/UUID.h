#pragma once

// The program's one UUID value: 16 bytes, made at random (version 4, from the system's
// cryptographic random source) or read from the standard text form, and written as that form
// with upper-case digits ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"). The wire's job identifiers,
// the command listener's connection tokens and every name or key that carries a fresh UUID
// (recovery copies, staging folders, report identifiers) use it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace TessivaneSensors {

struct UUID {
    std::array<std::uint8_t, 16> bytes{};

    bool operator==(const UUID&) const = default;

    /// A new random (version 4, RFC 4122 variant) identifier; throws std::runtime_error only
    /// when the random source fails.
    static UUID random();

    /// The version-4 identifier made of 16 random bytes from a source of the caller's: the
    /// version and variant bits are set, the other 122 bits are the bytes' own.
    static UUID fromRandomBytes(const std::array<std::uint8_t, 16>& bytes);

    /// Parses the standard 36-character text (8-4-4-4-12 hexadecimal digits joined by hyphens),
    /// digits in either letter case; anything else gives absent.
    static std::optional<UUID> parse(std::string_view text);

    /// Whether `text` is a UUID's standard text exactly as `uuidString` writes it (upper-case
    /// digits): the form of every name and key that carries one of the program's UUIDs.
    static bool isStandardText(std::string_view text);

    /// The standard text with upper-case digits.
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
