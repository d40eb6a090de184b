/*
 * Converts text to and from "%HH" escapes: the encoder copies ASCII letters, digits and the
 * caller's punctuation and escapes every other byte, and the decoder turns each escape back into
 * its byte and copies every other character unchanged.
 */
#include "TessivaneSensors/platform/PercentEncoding.h"

#include "TessivaneSensors/platform/Ascii.h"

namespace TessivaneSensors {

std::string percentEncoded(std::string_view text, std::string_view keptPunctuation) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // "%" is escaped even when the caller lists it, so decoding the output gives back the
        // input; a space (0x20), for instance, becomes "%20".
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                          (c != '%' && c != '\0' && keptPunctuation.find(c) != std::string_view::npos);
        if (kept) {
            out += c;
        } else {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0f];
        }
    }
    return out;
}

std::optional<std::string> percentDecoded(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs two characters after "%": in "a%4" (size 3), i is 1 and 3 >= 3, so the
        // text is rejected.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = Ascii::hexDigitValue(text[i + 1]);
        const int low = Ascii::hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high << 4 | low);
        i += 2;
    }
    return out;
}

}  // namespace TessivaneSensors
