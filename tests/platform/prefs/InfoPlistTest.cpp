// The one reader of Info.plist files: what it reads, and why it refuses what it refuses.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "TessivaneSensors/platform/prefs/InfoPlist.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

// A minimal XML property list with one string key, used wherever a readable document is needed.
constexpr const char* dictionary =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.x.app</string></dict></plist>\n";

// Why `readDocument` refuses `file`; a success is no error.
std::error_code refusal(const std::filesystem::path& file) {
    // `readDocument` must return bytes exactly when it sets no error. This returns that error so
    // the tests can compare it with a std::errc value.
    std::error_code error;
    const std::optional<std::string> bytes = InfoPlist::readDocument(file, error);
    EXPECT_EQ(bytes.has_value(), !error) << file;
    return error;
}

TEST(InfoPlist, ReadsARegularFile) {
    Testing::TempDir dir;
    Testing::writeFile(dir / "Info.plist", dictionary);
    std::error_code error;
    // `readDocument` hands back the file's bytes unchanged. `read` parses them, and `text` gives a
    // key's string value.
    EXPECT_EQ(InfoPlist::readDocument(dir / "Info.plist", error), std::string(dictionary));
    EXPECT_FALSE(error);
    const auto info = InfoPlist::read(dir / "Info.plist");
    ASSERT_TRUE(info);
    ASSERT_TRUE(InfoPlist::text(*info, "CFBundleIdentifier"));
    EXPECT_EQ(*InfoPlist::text(*info, "CFBundleIdentifier"), "com.x.app");
}

TEST(InfoPlist, AFifoIsRefusedAtOnceAndNotWaitedOn) {
    // No one writes to the FIFO: a reader that waited for a writer would never return.
    Testing::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "Info.plist").c_str(), 0600), 0);
    // A FIFO gets the same invalid_argument as a folder.
    EXPECT_EQ(refusal(dir / "Info.plist"), std::errc::invalid_argument);
    EXPECT_FALSE(InfoPlist::read(dir / "Info.plist"));
}

TEST(InfoPlist, SaysWhyAFileCannotBeRead) {
    Testing::TempDir dir;
    EXPECT_EQ(refusal(dir / "missing.plist"), std::errc::no_such_file_or_directory);

    Testing::writeFile(dir / "target.plist", dictionary);
    std::filesystem::create_symlink(dir / "target.plist", dir / "link.plist");
    // The link is refused even though its target is a readable plist, so links are not followed.
    EXPECT_EQ(refusal(dir / "link.plist"), std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(InfoPlist::read(dir / "link.plist"));

    std::filesystem::create_directory(dir / "folder.plist");
    EXPECT_EQ(refusal(dir / "folder.plist"), std::errc::invalid_argument);

    // The limit is inclusive: exactly maximumBytes is read, and one byte more is file_too_large.
    Testing::writeFile(dir / "largest.plist", std::string(InfoPlist::maximumBytes, ' '));
    EXPECT_FALSE(refusal(dir / "largest.plist"));
    Testing::writeFile(dir / "large.plist", std::string(InfoPlist::maximumBytes + 1, ' '));
    EXPECT_EQ(refusal(dir / "large.plist"), std::errc::file_too_large);
    EXPECT_FALSE(InfoPlist::read(dir / "large.plist"));
}

}  // namespace
}  // namespace TessivaneSensors
