/*
 * Turns a finished nettle context into a 32-byte string, offers a one-shot digest of a whole
 * buffer, and formats raw bytes as hex.
 */
#include "TessivaneSensors/platform/Sha256.h"

namespace TessivaneSensors {

std::string Sha256::finish() {
    std::string out(digestBytes, '\0');
    sha256_digest(&context_, digestBytes, reinterpret_cast<std::uint8_t*>(out.data()));
    return out;
}

std::string Sha256::digest(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish();
}

std::string Sha256::lowerHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        // The high four bits pick the first digit and the low four the second, so byte 0xa7 gives
        // "a7".
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

}  // namespace TessivaneSensors
