/*
 * Builds the UUID value. `random` draws 16 bytes and passes them through `fromRandomBytes`, which
 * forces the version and variant bits. `parse` and `uuidString` convert to and from the
 * 36-character form, and `isStandardText` ties the two together.
 */
#include "TessivaneSensors/platform/UUID.h"

#include "TessivaneSensors/platform/Ascii.h"
#include "TessivaneSensors/platform/RandomBytes.h"

namespace TessivaneSensors {
namespace {

// Offsets of the four hyphens in 8-4-4-4-12 text.
bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

UUID UUID::random() {
    std::array<std::uint8_t, 16> bytes;
    RandomBytes::fill(bytes);
    return fromRandomBytes(bytes);
}

UUID UUID::fromRandomBytes(const std::array<std::uint8_t, 16>& bytes) {
    UUID uuid{bytes};
    // Keeps the low nibble and sets the high nibble to 4.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);  // version 4
    // Keeps the low six bits and sets the top two to binary 10.
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    UUID uuid;
    std::size_t byte = 0;
    // Every group has an even length, so a digit pair never straddles a hyphen and text[i + 1]
    // always lies within the 36 characters. Exactly 16 bytes are filled.
    for (std::size_t i = 0; i < 36;) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        const int high = Ascii::hexDigitValue(text[i]);
        const int low = Ascii::hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high << 4 | low);
        i += 2;
    }
    return uuid;
}

bool UUID::isStandardText(std::string_view text) {
    const std::optional<UUID> uuid = parse(text);
    // A round trip: `parse` accepts lower case but `uuidString` writes upper case, so "e621..."
    // fails and only upper-case text passes.
    return uuid && uuid->uuidString() == text;
}

std::string UUID::uuidString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, the
        // positions `parse` expects.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace TessivaneSensors
