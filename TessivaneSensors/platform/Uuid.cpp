/*
 * Gives the same version-4 identifiers and the same upper-case 8-4-4-4-12 text as the UUID type,
 * as free functions over raw Bytes. `randomBytes` draws the bytes and marks them, `text` writes
 * them, and `randomText` chains the two. `isCanonicalText` checks the form character by character
 * without parsing it.
 */
#include "TessivaneSensors/platform/Uuid.h"

#include "TessivaneSensors/platform/RandomBytes.h"

namespace TessivaneSensors::Uuid {

Bytes randomBytes() {
    Bytes bytes{};
    RandomBytes::fill(bytes);
    // Keeps the low nibble and sets the high nibble to 4; the next line sets the top two bits of
    // byte 8 to binary 10.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    return bytes;
}

std::string text(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

std::string randomText() { return text(randomBytes()); }

bool isCanonicalText(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace TessivaneSensors::Uuid
