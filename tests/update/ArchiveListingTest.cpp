/*
 * Tests how the archive-listing reader turns each listing line into an entry and how `refusal`
 * judges a whole listing. `refusal` answers nothing for an acceptable archive and otherwise one
 * reason string. The listings are built from `line`, which fixes every column except mode, size
 * and name. A closing format line ends each listing.
 */
#include <string>

#include <gtest/gtest.h>

#include "TessivaneSensors/update/ArchiveListing.h"

namespace TessivaneSensors {
namespace {

std::string line(const std::string& mode, const std::string& size, const std::string& name) {
    // Links, owner and group are zero and the date is fixed. For example, `line("-rw-r--r--",
    // "512", "x")` gives "-rw-r--r--  0 0      0    512 Dec 14 12:41 x" plus a line feed.
    return mode + "  0 0      0    " + size + " Dec 14 12:41 " + name + "\n";
}

// `refusal` needs this closing line to name both the format and the compression. As the cases
// below show, "ZIP" and "ZIP 2.0 ..." pass, while "ZIPPY", another format, a compression other
// than none, or a missing compression are refused.
const std::string zipFormat = "Archive Format: ZIP 2.0 (deflation),  Compression: none\n";

// After the date, a year form included, one space separates the date from the name. Everything
// after that space is the name, so "2025   two  spaces " yields a name of "  two  spaces ".
TEST(ArchiveListing, ParsesNamesExactlyAfterTheDate) {
    auto entry = ArchiveListing::parseLine("-rwxr-xr-x  0 1000   1000     12345 Dec  4  2025   two  spaces ");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, '-');
    EXPECT_EQ(entry->permissions, "rwxr-xr-x");
    EXPECT_EQ(entry->size, 12345);
    EXPECT_EQ(entry->name, "  two  spaces ");

    // A hard-link line ('h') still parses. Its type is only refused later by `refusal`.
    entry = ArchiveListing::parseLine("hrw-r--r--  0 0      0           0 Dec 14 12:41 g link to f");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->type, 'h');

    // Unreadable lines are: empty, a mode alone, no space and name after the date, a size that is
    // not all digits or is negative, and a mode shorter than ten characters.
    for (const char* bad : {"", "drwx", "-rw-r--r--  0 0 0 1 Dec 14 12:41", "-rw-r--r--  0 0 0 x1 Dec 14 12:41 f",
                            "-rw-r--r--  0 0 0 -1 Dec 14 12:41 f", "-rw  0 0 0 1 Dec 14 12:41 f"})
        EXPECT_FALSE(ArchiveListing::parseLine(bad)) << bad;
}

TEST(ArchiveListing, AcceptsAPlainBundle) {
    // The sizes add up to 512 + 536870399 + 1 = 536870912, the largest total accepted (one byte
    // more is refused below). The escaped backslash sequences in the last name are taken as
    // ordinary name characters.
    const std::string listing = line("drwxr-xr-x", "0", "Tessivane Sensors.app/") +
                                line("drwxr-xr-x", "0", "Tessivane Sensors.app/Contents/") +
                                line("-rw-r--r--", "512", "Tessivane Sensors.app/Contents/Info.plist") +
                                line("-rwxr-xr-x", "536870399", "Tessivane Sensors.app/Contents/MacOS/Tessivane Sensors") +
                                line("-rw-r--r--", "1", "Tessivane Sensors.app/Contents/we\\nird \\\\ name");
    // With the plain listing, an absent reason means acceptance.
    EXPECT_EQ(ArchiveListing::refusal(listing + zipFormat), std::nullopt);
    EXPECT_EQ(ArchiveListing::refusal(listing + "Archive Format: ZIP,  Compression: none"), std::nullopt)
        << "a streamed zip, without the final line feed";
}

TEST(ArchiveListing, RefusesHostileArchivesEachWithItsReason) {
    struct Case {
        std::string listing;
        std::string reason;
    };
    const std::string plain = line("drwxr-xr-x", "0", "A.app/");
    // Each listing breaks exactly one rule. Only files and folders are allowed, whatever the size
    // column holds ("1,3" for a device). An s or S in the owner or group execute slot is refused.
    // So are absolute names, "." or ".." components anywhere, and empty components, which includes
    // a file name ending in "/". The limits are 536870912 bytes per file and in total. The
    // name-less line keeps its trailing space; that makes it readable but nameless, whereas
    // without the space it is unreadable.
    const Case cases[] = {
        {line("lrwxrwxrwx", "0", "A.app/link -> /etc/passwd") + zipFormat,
         "an entry that is neither a file nor a folder: A.app/link -> /etc/passwd"},
        {line("hrw-r--r--", "0", "A.app/g link to A.app/f") + zipFormat,
         "an entry that is neither a file nor a folder: A.app/g link to A.app/f"},
        {line("crw-r--r--", "1,3", "A.app/null") + zipFormat, "an entry that is neither a file nor a folder: A.app/null"},
        {line("brw-r--r--", "8,0", "A.app/disk") + zipFormat, "an entry that is neither a file nor a folder: A.app/disk"},
        {line("prw-r--r--", "0", "A.app/fifo") + zipFormat, "an entry that is neither a file nor a folder: A.app/fifo"},
        {line("srw-r--r--", "0", "A.app/socket") + zipFormat, "an entry that is neither a file nor a folder: A.app/socket"},
        {line("-rwsr-xr-x", "3", "A.app/Contents/MacOS/A") + zipFormat,
         "a set-user-ID or set-group-ID entry: A.app/Contents/MacOS/A"},
        {line("-rwSr--r--", "3", "A.app/f") + zipFormat, "a set-user-ID or set-group-ID entry: A.app/f"},
        {line("-rwxr-sr-x", "3", "A.app/f") + zipFormat, "a set-user-ID or set-group-ID entry: A.app/f"},
        {line("drwxr-sr-x", "0", "A.app/") + zipFormat, "a set-user-ID or set-group-ID entry: A.app/"},
        {line("-rw-r--r--", "1", "/tmp/abs") + zipFormat, "an absolute name: /tmp/abs"},
        {line("-rw-r--r--", "1", "../x") + zipFormat, "a \".\" or \"..\" name component: ../x"},
        {line("-rw-r--r--", "1", "A.app/../../x") + zipFormat, "a \".\" or \"..\" name component: A.app/../../x"},
        {line("drwxr-xr-x", "0", "A.app/..") + zipFormat, "a \".\" or \"..\" name component: A.app/.."},
        {line("-rw-r--r--", "1", "A.app/./f") + zipFormat, "a \".\" or \"..\" name component: A.app/./f"},
        {line("drwxr-xr-x", "0", "./") + zipFormat, "a \".\" or \"..\" name component: ./"},
        {line("-rw-r--r--", "1", "A.app//f") + zipFormat, "an empty name component: A.app//f"},
        {line("-rw-r--r--", "1", "A.app/") + zipFormat, "an empty name component: A.app/"},
        {"-rw-r--r--  0 0      0    1 Dec 14 12:41 \n" + zipFormat, "an entry without a name"},
        {line("-rw-r--r--", "536870913", "A.app/big") + zipFormat, "a file larger than allowed: A.app/big"},
        {line("-rw-r--r--", "536870912", "A.app/a") + line("-rw-r--r--", "1", "A.app/b") + zipFormat,
         "more content than allowed"},
        {plain + "garbage\n" + zipFormat, "an unreadable listing line"},
        {zipFormat, "an empty archive"},
        // The format the tool read the archive as, whatever its first bytes say.
        {"", "the listing does not name the archive's format"},
        {plain, "the listing does not name the archive's format"},
        {plain + "Archive Format: POSIX ustar format,  Compression: none\n", "not a zip archive: POSIX ustar format"},
        {plain + "Archive Format: ZIPPY,  Compression: none\n", "not a zip archive: ZIPPY"},
        {plain + "Archive Format: ZIP 2.0 (deflation),  Compression: gzip\n", "a zip archive inside gzip compression"},
        {plain + "Archive Format: ZIP 2.0 (deflation)\n", "the listing does not name the archive's compression"},
    };
    // The reason must match word for word, and the listing is printed on failure.
    for (const Case& c : cases) EXPECT_EQ(ArchiveListing::refusal(c.listing), c.reason) << c.listing;
}

// The limit counts lines: 8192 file entries pass, and one more entry, even a folder, makes the
// 8193rd and is refused.
TEST(ArchiveListing, CountsEntriesAgainstTheLimit) {
    std::string listing;
    for (int i = 0; i < 8192; ++i) listing += line("-rw-r--r--", "0", "A.app/f" + std::to_string(i));
    EXPECT_EQ(ArchiveListing::refusal(listing + zipFormat), std::nullopt);
    listing += line("drwxr-xr-x", "0", "A.app/last/");
    EXPECT_EQ(ArchiveListing::refusal(listing + zipFormat), "more than 8192 entries");
}

}  // namespace
}  // namespace TessivaneSensors
