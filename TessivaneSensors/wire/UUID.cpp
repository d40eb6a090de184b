/*
 * Converts job identifiers between 16 raw bytes and their hyphenated hexadecimal text, and draws
 * random ones; parsing takes two digits per byte and expects a hyphen at each of the four fixed
 * positions.
 */
#include "TessivaneSensors/wire/UUID.h"

#include "TessivaneSensors/platform/Uuid.h"

namespace TessivaneSensors {
namespace {

// Gives the digit's value from 0 to 15, or -1 for any other character, which makes parse refuse
// the whole text.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

UUID UUID::random() {
    UUID uuid;
    uuid.bytes = Uuid::randomBytes();
    return uuid;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // For example, "3f" gives high 3 and low 15, stored as the byte 0x3F.
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return uuid;
}

std::string UUID::uuidString() const { return Uuid::text(bytes); }

}  // namespace TessivaneSensors
