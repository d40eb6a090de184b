#pragma once

// Random (version 4) UUIDs, the program's one generator of them: 16 bytes from the system's
// cryptographic random source with the version and variant bits set, and their standard text
// form of 36 characters, upper-case hexadecimal digits in groups of 8-4-4-4-12.

#include <array>
#include <cstdint>
#include <string>

namespace TessivaneSensors::Uuid {

using Bytes = std::array<std::uint8_t, 16>;

/// A new random UUID; throws std::runtime_error only when the random source fails.
Bytes randomBytes();

/// The standard text form of `bytes` ("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").
std::string text(const Bytes& bytes);

/// The text form of a new random UUID.
std::string randomText();

/// Whether `text` is a UUID in that exact form (upper-case digits).
bool isCanonicalText(const std::string& text);

}  // namespace TessivaneSensors::Uuid
