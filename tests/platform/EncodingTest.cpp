// The one base64 coder (both alphabets), the ASCII character rules (hexadecimal digits, letter
// case), and the one UUID value, its generator, its parser and its standard text.

#include <array>
#include <string>
#include <string_view>
#include <unordered_set>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/Ascii.h"
#include "TessivaneSensors/platform/Base64.h"
#include "TessivaneSensors/platform/UUID.h"

namespace TessivaneSensors {
namespace {

TEST(Base64, BothAlphabetsEncodeAndDecode) {
    struct Case {
        std::string bytes;
        const char* standard;
        const char* url;
    };
    // Each case pairs bytes with their padded standard text and unpadded url text: "f" is 0x66,
    // bits 011001 10, giving 25 ('Z') and 100000 = 32 ('g'), then two pads in the standard form
    // only; the last case's sextets are 62, 63, 63, 62, the two values whose digits differ between
    // alphabets.
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {std::string("\xfb\xff\xfe", 3), "+//+", "-__-"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64Encoded(c.bytes, Base64Alphabet::standard), c.standard);
        EXPECT_EQ(base64urlEncoded(c.bytes), c.url);
        // Decoding yields a byte vector, so the expected value is built from the case's string.
        const std::vector<std::uint8_t> expected(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(base64Decoded(c.standard, Base64Alphabet::standard), expected) << c.standard;
        // The url form carries no padding and must still decode.
        EXPECT_EQ(base64Decoded(c.url, Base64Alphabet::url), expected) << c.url;
    }
    // Line breaks are skipped; a digit of the other alphabet, or anything after the padding, is not.
    EXPECT_EQ(base64Decoded("Zm9v\n\tZg==\n", Base64Alphabet::standard), (std::vector<std::uint8_t>{'f', 'o', 'o', 'f'}));
    // Digits only the url alphabet has are rejected by the standard decoder, and the reverse on
    // the next line.
    EXPECT_FALSE(base64Decoded("-__-", Base64Alphabet::standard));
    EXPECT_FALSE(base64Decoded("+//+", Base64Alphabet::url));
    // Text after the padding fails the decode even though "Zg" alone would be valid.
    EXPECT_FALSE(base64Decoded("Zg==Zg", Base64Alphabet::standard));
    EXPECT_FALSE(base64Decoded("Z*g", Base64Alphabet::standard));
}

TEST(UUID, RandomIsVersionFourInTheUpperCaseText) {
    std::unordered_set<UUID> seen;
    // The set catches any repeat among the 100 values.
    for (int i = 0; i < 100; ++i) {
        const UUID uuid = UUID::random();
        const std::string text = uuid.uuidString();
        ASSERT_EQ(text.size(), 36u);
        EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF-"), std::string::npos) << text;
        // Position 14 is the first digit of the third group, the version nibble.
        EXPECT_EQ(text[14], '4');
        // Position 19 starts the fourth group; its top two bits are the variant 10, so the digit
        // is 8, 9, A or B.
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(UUID::parse(text), uuid);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, FromRandomBytesSetsOnlyTheVersionAndVariantBits) {
    const struct {
        std::uint8_t fill;
        const char* text;
    } cases[] = {
        {0x00, "00000000-0000-4000-8000-000000000000"},
        {0xff, "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF"},
        {0x5a, "5A5A5A5A-5A5A-4A5A-9A5A-5A5A5A5A5A5A"},
    };
    // Only bytes 6 and 8 change: for 0x5a, byte 6 keeps its low nibble under version 4, giving
    // 0x4a, and byte 8 becomes (0x5a & 0x3f) | 0x80 = 0x9a; for 0xff these give 0x4f and 0xbf.
    for (const auto& c : cases) {
        std::array<std::uint8_t, 16> bytes;
        bytes.fill(c.fill);
        EXPECT_EQ(UUID::fromRandomBytes(bytes).uuidString(), c.text);
    }
}

TEST(UUID, ParsesEitherCaseAndNothingElse) {
    const auto parsed = UUID::parse("5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->uuidString(), "5F0C1D2E-3A4B-4C5D-8E6F-708192A3B4C5");
    EXPECT_EQ(UUID::parse("5F0C1D2E-3A4B-4C5D-8E6F-708192A3B4C5"), parsed);
    // Rejected: empty, no dashes, one digit short or long, braces, an underscore for a dash, a
    // letter past f, and a non-ASCII byte for the last digit.
    for (const char* bad : {"", "5f0c1d2e3a4b4c5d8e6f708192a3b4c5", "5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c",
                            "5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5a", "{5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c}",
                            "5f0c1d2e-3a4b-4c5d-8e6f_708192a3b4c5", "5g0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5",
                            "5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c\xc3"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(UUID::parse(bad));
    }
}

TEST(Ascii, HexadecimalDigitsInEitherLetterCaseAndNothingElse) {
    const std::string_view lower = "0123456789abcdef", upper = "0123456789ABCDEF";
    // Covers every byte value, including those above 127 as negative chars.
    for (int code = 0; code < 256; ++code) {
        const char c = static_cast<char>(code);
        const std::size_t inLower = lower.find(c), inUpper = upper.find(c);
        // Lower is searched first; 'F' is found only in upper, at 15, and any other byte expects
        // -1.
        const int expected = inLower != std::string_view::npos   ? static_cast<int>(inLower)
                             : inUpper != std::string_view::npos ? static_cast<int>(inUpper)
                                                                 : -1;
        EXPECT_EQ(Ascii::hexDigitValue(c), expected) << code;
        EXPECT_EQ(Ascii::isHexDigit(c), expected >= 0) << code;
    }
}

TEST(Ascii, LetterCaseIsIgnoredForAToZOnly) {
    EXPECT_TRUE(Ascii::equalsIgnoringCase("Content-Length", "content-LENGTH"));
    EXPECT_TRUE(Ascii::equalsIgnoringCase("YES", "yes"));
    EXPECT_TRUE(Ascii::equalsIgnoringCase("", ""));
    // Strings of different length never match, in either order.
    EXPECT_FALSE(Ascii::equalsIgnoringCase("yes", "ye"));
    EXPECT_FALSE(Ascii::equalsIgnoringCase("ye", "yes"));
    // Only A-Z and a-z pair up: not the bytes 0x20 apart around them, nor letters outside ASCII.
    EXPECT_FALSE(Ascii::equalsIgnoringCase("@[\\]^", "`{|}~"));
    EXPECT_FALSE(Ascii::equalsIgnoringCase("\xC3\x89", "\xC3\xA9"));  // "É", "é"
    EXPECT_EQ(Ascii::toLower('Q'), 'q');
    EXPECT_EQ(Ascii::toLower('q'), 'q');
    EXPECT_EQ(Ascii::toLower('@'), '@');
    // 0xC9 is left as it is, since only A-Z are lowered.
    EXPECT_EQ(Ascii::toLower('\xC9'), '\xC9');
}

TEST(UUID, StandardTextIsTheUpperCaseFormItWrites) {
    const UUID uuid = UUID::random();
    // Whatever uuidString writes must pass the check.
    EXPECT_TRUE(UUID::isStandardText(uuid.uuidString()));
    EXPECT_TRUE(UUID::isStandardText("5F0C1D2E-3A4B-4C5D-8E6F-708192A3B4C5"));
    // Rejected: lower case, one lower-case 'b', empty, no dashes, a trailing space, and a non-hex
    // 'G'.
    for (const char* other : {"5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5", "5F0C1D2E-3A4B-4C5D-8E6F-708192A3b4C5",
                              "", "5F0C1D2E3A4B4C5D8E6F708192A3B4C5", "5F0C1D2E-3A4B-4C5D-8E6F-708192A3B4C5 ",
                              "5G0C1D2E-3A4B-4C5D-8E6F-708192A3B4C5"}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(UUID::isStandardText(other));
    }
}

}  // namespace
}  // namespace TessivaneSensors
