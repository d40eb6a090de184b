/*
 * Encodes and decodes base64 in either alphabet. Encoding packs each three bytes into a 24-bit
 * number cut into four 6-bit digits. Decoding shifts 6 bits per digit into a buffer and takes out
 * a byte whenever 8 or more bits are held.
 */
#include "TessivaneSensors/platform/Base64.h"

namespace TessivaneSensors {

namespace {

constexpr char standardDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char urlDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool isWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Both alphabets share A-Z, a-z and 0-9 as values 0 to 61 and differ only in the digits for 62 and
// 63; -1 marks any other character.
int digitValue(char c, Base64Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (alphabet == Base64Alphabet::standard) return c == '+' ? 62 : c == '/' ? 63 : -1;
    return c == '-' ? 62 : c == '_' ? 63 : -1;
}

}  // namespace

std::string base64Encoded(std::string_view bytes, Base64Alphabet alphabet) {
    const char* digits = alphabet == Base64Alphabet::standard ? standardDigits : urlDigits;
    const bool padded = alphabet == Base64Alphabet::standard;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        out += digits[(n >> 6) & 63];
        out += digits[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // With one byte left, such as 'M' (0x4D), n is 0x4D0000 and gives the digits 19 and 16, "TQ",
    // plus "==" when padded; two bytes left give three digits and one "=".
    if (rest > 0) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += digits[(n >> 18) & 63];
        out += digits[(n >> 12) & 63];
        if (rest == 2) out += digits[(n >> 6) & 63];
        if (padded) out.append(3 - rest, '=');
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64Decoded(std::string_view text, Base64Alphabet alphabet) {
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    bool padding = false;
    for (const char c : text) {
        if (isWhite(c)) continue;
        // Padding is only noted here: a digit after it fails below, while further "=" and white
        // space are still accepted.
        if (c == '=') {
            padding = true;
            continue;
        }
        const int value = digitValue(c, alphabet);
        if (value < 0 || padding) return std::nullopt;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        // The buffer's older bits shift out of the 32-bit word, and the 0xFF mask keeps only the
        // byte just completed.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace TessivaneSensors
