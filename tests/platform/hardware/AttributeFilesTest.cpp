// Attribute files read through kept descriptors: always the file as it is now, never a file
// that has gone, and never more descriptors than the bound.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TessivaneSensors/platform/hardware/AttributeFiles.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using Testing::TempDir;
using Testing::writeFile;

TEST(AttributeFiles, ReadsTheFileAsItIsNowAndNeverOneThatHasGone) {
    TempDir dir;
    AttributeFiles files;
    const std::filesystem::path input = dir / "temp1_input";

    writeFile(input, "40000\n");
    EXPECT_EQ(files.read(input, 64), "40000");
    EXPECT_EQ(files.size(), 1u);

    writeFile(input, "41500\n");  // rewritten in place, as a driver's value changes
    EXPECT_EQ(files.read(input, 64), "41500");
    EXPECT_EQ(files.size(), 1u);

    writeFile(dir / "next", "42000\n");  // replaced by a rename: the kept file is no longer the path's
    std::filesystem::rename(dir / "next", input);
    EXPECT_EQ(files.read(input, 64), "42000");

    std::filesystem::remove(input);
    EXPECT_EQ(files.read(input, 64), std::nullopt);
    EXPECT_EQ(files.size(), 0u);

    writeFile(input, "43000\n");
    EXPECT_EQ(files.read(input, 64), "43000");
}

TEST(AttributeFiles, RefusesWhatIsNotASmallRegularFile) {
    TempDir dir;
    AttributeFiles files;
    writeFile(dir / "exact", std::string(63, '7') + "\n");
    writeFile(dir / "long", std::string(65, '7'));
    writeFile(dir / "empty", "");
    std::filesystem::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

    EXPECT_EQ(files.read(dir / "exact", 64), std::string(63, '7'));
    EXPECT_EQ(files.read(dir / "empty", 64), "");
    for (const char* name : {"long", "folder", "pipe", "missing"}) EXPECT_EQ(files.read(dir / name, 64), std::nullopt) << name;
    EXPECT_EQ(files.read(dir / "long", 65), std::string(65, '7'));  // the same file under a larger limit
}

TEST(AttributeFiles, KeepsNoMoreDescriptorsThanItsBound) {
    TempDir dir;
    AttributeFiles files;
    for (std::size_t i = 0; i < AttributeFiles::capacity + 10; ++i) {
        const std::filesystem::path file = dir / ("in" + std::to_string(i) + "_input");
        writeFile(file, std::to_string(i));
        ASSERT_EQ(files.read(file, 64), std::to_string(i));
        ASSERT_LE(files.size(), AttributeFiles::capacity);
    }
    EXPECT_GT(files.size(), 0u);
    files.clear();
    EXPECT_EQ(files.size(), 0u);
}

TEST(AttributeFiles, KeepsItsDescriptorsAboveTheFloor) {
    // The numbers below the floor stay for the descriptors that come and go: a connection
    // accepted now gets a low number, which a peer check looking in ascending order meets first.
    TempDir dir;
    AttributeFiles files;
    for (int i = 0; i < 20; ++i) {
        writeFile(dir / ("temp" + std::to_string(i) + "_input"), "40000");
        ASSERT_EQ(files.read(dir / ("temp" + std::to_string(i) + "_input"), 64), "40000");
    }
    const std::filesystem::path folder = std::filesystem::canonical(dir.path());
    std::size_t kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), error);
        if (error || target.parent_path() != folder) continue;
        ++kept;
        EXPECT_GE(std::stoi(entry.path().filename().string()), AttributeFiles::descriptorFloor) << target;
    }
    EXPECT_EQ(kept, 20u);
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_LT(next, AttributeFiles::descriptorFloor);
    ::close(next);
}

}  // namespace
}  // namespace TessivaneSensors
