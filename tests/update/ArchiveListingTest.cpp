#include <string>

#include <gtest/gtest.h>

#include "TessivaneSensors/update/ArchiveListing.h"

namespace TessivaneSensors {
namespace {

std::string line(const std::string& mode, const std::string& size, const std::string& name) {
    return mode + "  0 0      0    " + size + " Dec 14 12:41 " + name + "\n";
}

TEST(ArchiveListing, ParsesNamesExactlyAfterTheDate) {
    auto entry = ArchiveListing::parseLine("-rwxr-xr-x  0 1000   1000     12345 Dec  4  2025   two  spaces ");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, '-');
    EXPECT_EQ(entry->permissions, "rwxr-xr-x");
    EXPECT_EQ(entry->size, 12345);
    EXPECT_EQ(entry->name, "  two  spaces ");

    entry = ArchiveListing::parseLine("hrw-r--r--  0 0      0           0 Dec 14 12:41 g link to f");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, 'h');

    for (const char* bad : {"", "drwx", "-rw-r--r--  0 0 0 1 Dec 14 12:41", "-rw-r--r--  0 0 0 x1 Dec 14 12:41 f",
                            "-rw-r--r--  0 0 0 -1 Dec 14 12:41 f", "-rw  0 0 0 1 Dec 14 12:41 f"})
        EXPECT_FALSE(ArchiveListing::parseLine(bad)) << bad;
}

TEST(ArchiveListing, AcceptsAPlainBundle) {
    const std::string listing = line("drwxr-xr-x", "0", "Tessivane Sensors.app/") +
                                line("drwxr-xr-x", "0", "Tessivane Sensors.app/Contents/") +
                                line("-rw-r--r--", "512", "Tessivane Sensors.app/Contents/Info.plist") +
                                line("-rwxr-xr-x", "536870399", "Tessivane Sensors.app/Contents/MacOS/Tessivane Sensors") +
                                line("-rw-r--r--", "1", "Tessivane Sensors.app/Contents/we\\nird \\\\ name");
    EXPECT_EQ(ArchiveListing::refusal(listing), std::nullopt);
}

TEST(ArchiveListing, RefusesHostileEntries) {
    struct Case {
        const char* why;
        std::string listing;
    };
    const Case cases[] = {
        {"symbolic link", line("lrwxrwxrwx", "0", "A.app/link -> /etc/passwd")},
        {"hard link", line("hrw-r--r--", "0", "A.app/g link to A.app/f")},
        {"character device", line("crw-r--r--", "1,3", "A.app/null")},
        {"block device", line("brw-r--r--", "8,0", "A.app/disk")},
        {"FIFO", line("prw-r--r--", "0", "A.app/fifo")},
        {"socket", line("srw-r--r--", "0", "A.app/socket")},
        {"set-user-ID", line("-rwsr-xr-x", "3", "A.app/Contents/MacOS/A")},
        {"set-user-ID without execute", line("-rwSr--r--", "3", "A.app/f")},
        {"set-group-ID", line("-rwxr-sr-x", "3", "A.app/f")},
        {"set-group-ID folder", line("drwxr-sr-x", "0", "A.app/")},
        {"absolute name", line("-rw-r--r--", "1", "/tmp/abs")},
        {"parent component", line("-rw-r--r--", "1", "../x")},
        {"inner parent component", line("-rw-r--r--", "1", "A.app/../../x")},
        {"trailing parent component", line("drwxr-xr-x", "0", "A.app/..")},
        {"dot component", line("-rw-r--r--", "1", "A.app/./f")},
        {"lone dot", line("drwxr-xr-x", "0", "./")},
        {"empty component", line("-rw-r--r--", "1", "A.app//f")},
        {"file named like a folder", line("-rw-r--r--", "1", "A.app/")},
        {"empty name", "-rw-r--r--  0 0      0    1 Dec 14 12:41 \n"},
        {"file over the limit", line("-rw-r--r--", "536870913", "A.app/big")},
        {"total over the limit", line("-rw-r--r--", "536870912", "A.app/a") + line("-rw-r--r--", "1", "A.app/b")},
        {"unreadable line", line("drwxr-xr-x", "0", "A.app/") + "garbage\n"},
        {"empty archive", ""},
    };
    for (const Case& c : cases) EXPECT_NE(ArchiveListing::refusal(c.listing), std::nullopt) << c.why;
}

TEST(ArchiveListing, CountsEntriesAgainstTheLimit) {
    std::string listing;
    for (int i = 0; i < 8192; ++i) listing += line("-rw-r--r--", "0", "A.app/f" + std::to_string(i));
    EXPECT_EQ(ArchiveListing::refusal(listing), std::nullopt);
    listing += line("drwxr-xr-x", "0", "A.app/last/");
    EXPECT_NE(ArchiveListing::refusal(listing), std::nullopt);
}

}  // namespace
}  // namespace TessivaneSensors
