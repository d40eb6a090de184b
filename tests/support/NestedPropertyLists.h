#pragma once

// Property-list documents nested deeper than a fuzz target can carry, for the tests of every
// road that reads one (settings files, bundles' Info.plist): arrays nested `levels` deep around
// the integer 1.

#include <cstdint>
#include <string>

namespace TessivaneSensors::Testing {

inline std::string nestedArraysXml(std::size_t levels) {
    std::string document = "<plist version=\"1.0\">";
    for (std::size_t i = 0; i < levels; ++i) document += "<array>";
    document += "<integer>1</integer>";
    for (std::size_t i = 0; i < levels; ++i) document += "</array>";
    return document + "</plist>";
}

/// Object i is an array holding object i + 1; references and offsets take four bytes (about
/// nine bytes a level: 90 000 levels are 810 KB).
inline std::string nestedArraysBinary(std::size_t levels) {
    std::string document = "bplist00";
    const auto bigEndian = [&](std::uint64_t value, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) document += static_cast<char>((value >> (8 * i)) & 0xff);
    };
    for (std::size_t i = 0; i < levels; ++i) {
        document += '\xa1';
        bigEndian(i + 1, 4);
    }
    document += "\x10\x01";
    const std::uint64_t tableStart = document.size();
    for (std::size_t i = 0; i <= levels; ++i) bigEndian(8 + 5 * i, 4);
    document.append(6, '\0');
    document += "\x04\x04";
    bigEndian(levels + 1, 8);
    bigEndian(0, 8);
    bigEndian(tableStart, 8);
    return document;
}

}  // namespace TessivaneSensors::Testing
