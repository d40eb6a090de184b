/*
 * Checks moving items into a trash folder made of files and info subfolders: each move renames the
 * item under files and writes a .trashinfo record with its percent-encoded original path and
 * deletion time. Clashing names take the next numbered suffix, links are moved as themselves, and
 * refusals leave the item where it was. An item on another file system goes to that volume's own
 * .Trash-<uid> folder, while a move to a trash elsewhere fails with EXDEV instead of copying.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/app/Trash.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using Testing::TempDir;
using Testing::modeOf;

// Returns the code of the std::system_error a move throws, or 0 when the move succeeds; other
// exceptions propagate.
int errorOf(const fs::path& item, const fs::path& trash) {
    try {
        Trash::moveToTrash(item, trash);
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

TEST(Trash, MovesAnItemWithItsInformationIntoPrivateFolders) {
    TempDir dir;
    // The space and the percent sign exercise the encoding of the Path line.
    const fs::path item = dir / "Tessivane-Sensors-1 2%";
    Testing::writeFile(item / "unpacked" / "file", "contents");
    const fs::path trash = dir / "data" / "Trash";

    const fs::path moved = Trash::moveToTrash(item, trash);
    EXPECT_EQ(moved, trash / "files" / "Tessivane-Sensors-1 2%");
    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(Testing::readFile(moved / "unpacked" / "file"), "contents");
    // The empty name checks the trash folder itself, which is made along with its subfolders.
    for (const char* folder : {"", "files", "info"}) EXPECT_EQ(modeOf(trash / folder), 0700u) << folder;

    const fs::path info = trash / "info" / "Tessivane-Sensors-1 2%.trashinfo";
    EXPECT_EQ(modeOf(info), 0600u);
    const std::string text = Testing::readFile(info);
    const std::string expectedPath = Trash::encodePath(item.string());
    EXPECT_NE(expectedPath.find("Tessivane-Sensors-1%202%25"), std::string::npos);
    // The record is the header, the encoded path, then a second-resolution time with no zone and a
    // final newline.
    const std::string head = "[Trash Info]\nPath=" + expectedPath + "\nDeletionDate=";
    ASSERT_EQ(text.substr(0, head.size()), head) << text;
    EXPECT_TRUE(std::regex_match(text.substr(head.size()), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n")))
        << text;
}

TEST(Trash, EncodesEveryByteOutsideThePlainSet) {
    EXPECT_EQ(Trash::encodePath("/home/a b/Orvanta Sensors.app"), "/home/a%20b/Orvanta%20Sensors.app");
    // Each byte is encoded on its own, so a two-byte UTF-8 character gives two escapes, while
    // tilde, underscore, hyphen and dot pass unchanged.
    EXPECT_EQ(Trash::encodePath("/x/%\n\xC3\xA9~_-."), "/x/%25%0A%C3%A9~_-.");
}

TEST(Trash, TakesTheNextFreeNameOnAClash) {
    TempDir dir;
    const fs::path trash = dir / "Trash";
    // "name" is taken through its information file, "name.2" by an item without one.
    Testing::writeFile(trash / "info" / "name.trashinfo", "[Trash Info]\n");
    fs::create_directories(trash / "files" / "name.2");
    Testing::writeFile(dir / "name", "first");

    EXPECT_EQ(Trash::moveToTrash(dir / "name", trash), trash / "files" / "name.3");
    EXPECT_TRUE(fs::exists(trash / "info" / "name.3.trashinfo"));
    EXPECT_FALSE(fs::exists(trash / "info" / "name.2.trashinfo")) << "the information of a failed move is removed";
    EXPECT_EQ(Testing::readFile(trash / "files" / "name.3"), "first");

    Testing::writeFile(dir / "name", "second");
    EXPECT_EQ(Trash::moveToTrash(dir / "name", trash), trash / "files" / "name.4");
}

TEST(Trash, MovesASymbolicLinkAsItself) {
    TempDir dir;
    Testing::writeFile(dir / "target", "kept");
    fs::create_symlink(dir / "target", dir / "link");
    const fs::path moved = Trash::moveToTrash(dir / "link", dir / "Trash");
    // The link is moved, not followed, so its target keeps its place and contents.
    EXPECT_TRUE(fs::is_symlink(moved));
    EXPECT_EQ(Testing::readFile(dir / "target"), "kept");
}

// Each refusal comes before anything moves: a trash root or files folder that is a symbolic link,
// a missing item, a relative path and a path ending in a dot.
TEST(Trash, RefusesWithoutMovingAnything) {
    TempDir dir;
    Testing::writeFile(dir / "item", "x");

    // A Trash folder that is a link to somewhere else is never followed.
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "LinkedTrash");
    EXPECT_NE(errorOf(dir / "item", dir / "LinkedTrash"), 0);
    fs::create_directories(dir / "Trash2");
    fs::create_directory_symlink(dir / "elsewhere", dir / "Trash2" / "files");
    EXPECT_NE(errorOf(dir / "item", dir / "Trash2"), 0);

    EXPECT_EQ(errorOf(dir / "missing", dir / "Trash"), ENOENT);
    EXPECT_EQ(errorOf("relative/item", dir / "Trash"), EINVAL);
    EXPECT_EQ(errorOf(dir.path() / ".", dir / "Trash"), EINVAL);

    EXPECT_TRUE(fs::exists(dir / "item"));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
    // The info folder may not exist, since a refusal can come before it is made.
    EXPECT_TRUE(!fs::exists(dir / "Trash" / "info") || fs::is_empty(dir / "Trash" / "info"));
}

TEST(Trash, AnotherFileSystemIsAnErrorNotACopy) {
    TempDir dir;
    struct stat tmp {}, shm {};
    if (::stat(dir.path().c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system than the temp folder";
    const fs::path item = "/dev/shm/tessivane-trash-test-" + std::to_string(::getpid());
    Testing::writeFile(item, "stays");
    EXPECT_EQ(errorOf(item, dir / "Trash"), EXDEV);
    EXPECT_EQ(Testing::readFile(item), "stays");
    // Both folders exist but stay empty: the folders are made before the refusal, and nothing is
    // copied.
    EXPECT_TRUE(fs::is_empty(dir / "Trash" / "info"));
    EXPECT_TRUE(fs::is_empty(dir / "Trash" / "files"));
    fs::remove(item);
}

TEST(Trash, AnItemOnAnotherFileSystemGoesToThatVolumesOwnTrash) {
    const std::optional<fs::path> home = Trash::homeTrash();
    if (!home) GTEST_SKIP() << "no home folder";
    fs::path homeExisting = *home;
    while (!fs::exists(homeExisting)) homeExisting = homeExisting.parent_path();
    struct stat homeInfo {}, shm {};
    if (::stat(homeExisting.c_str(), &homeInfo) != 0 || ::stat("/dev/shm", &shm) != 0 || homeInfo.st_dev == shm.st_dev)
        GTEST_SKIP() << "needs /dev/shm on another file system than the home Trash";
    EXPECT_EQ(Trash::mountPoint("/dev/shm"), fs::path("/dev/shm"));

    const fs::path volumeTrash = "/dev/shm/.Trash-" + std::to_string(::geteuid());
    const bool existed = fs::exists(volumeTrash);
    const std::string name = "tessivane-volume-trash-test-" + std::to_string(::getpid());
    const fs::path item = "/dev/shm" / fs::path(name);
    fs::create_directory(item);
    Testing::writeFile(item / "inside", "kept");
    EXPECT_EQ(Trash::trashFor(item), volumeTrash);

    // With no trash given, the item's device decides the trash, here the volume's own.
    const fs::path moved = Trash::moveToTrash(item);
    EXPECT_EQ(moved, volumeTrash / "files" / name);
    EXPECT_FALSE(fs::exists(item));
    EXPECT_EQ(Testing::readFile(moved / "inside"), "kept");
    EXPECT_EQ(modeOf(volumeTrash), 0700u);
    EXPECT_TRUE(fs::exists(volumeTrash / "info" / (name + ".trashinfo")));

    fs::remove_all(moved);
    fs::remove(volumeTrash / "info" / (name + ".trashinfo"));
    // The volume trash is removed only when the test created it.
    if (!existed) fs::remove_all(volumeTrash);
}

}  // namespace
}  // namespace TessivaneSensors
