// The one base64 coder (both alphabets) and the one UUID generator.

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/Base64.h"
#include "TessivaneSensors/platform/Uuid.h"
#include "TessivaneSensors/wire/UUID.h"

namespace TessivaneSensors {
namespace {

TEST(Base64, BothAlphabetsEncodeAndDecode) {
    struct Case {
        std::string bytes;
        const char* standard;
        const char* url;
    };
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
        const std::vector<std::uint8_t> expected(c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(base64Decoded(c.standard, Base64Alphabet::standard), expected) << c.standard;
        EXPECT_EQ(base64Decoded(c.url, Base64Alphabet::url), expected) << c.url;
    }
    // Line breaks are skipped; a digit of the other alphabet, or anything after the padding, is not.
    EXPECT_EQ(base64Decoded("Zm9v\n\tZg==\n", Base64Alphabet::standard), (std::vector<std::uint8_t>{'f', 'o', 'o', 'f'}));
    EXPECT_FALSE(base64Decoded("-__-", Base64Alphabet::standard));
    EXPECT_FALSE(base64Decoded("+//+", Base64Alphabet::url));
    EXPECT_FALSE(base64Decoded("Zg==Zg", Base64Alphabet::standard));
    EXPECT_FALSE(base64Decoded("Z*g", Base64Alphabet::standard));
}

TEST(Uuid, VersionFourInTheCanonicalTextEverywhere) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string text = Uuid::randomText();
        EXPECT_TRUE(Uuid::isCanonicalText(text)) << text;
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
    const UUID wire = UUID::random();
    EXPECT_TRUE(Uuid::isCanonicalText(wire.uuidString()));
    EXPECT_EQ(UUID::parse(wire.uuidString()), wire);
}

}  // namespace
}  // namespace TessivaneSensors
