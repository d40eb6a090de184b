#pragma once

// How the server tests and the companion test program pass bytes on a command line and on a
// line of text: as lowercase hexadecimal. Header only, since the test program links no test
// support.

#include <string>
#include <string_view>

namespace TessivaneSensors::Testing {

inline std::string toHex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

/// The bytes of `hex`; a trailing odd digit is ignored.
inline std::string fromHex(std::string_view hex) {
    const auto value = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(value(hex[i]) << 4 | value(hex[i + 1]));
    return out;
}

}  // namespace TessivaneSensors::Testing
