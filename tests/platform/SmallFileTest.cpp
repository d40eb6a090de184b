// The one reader of small files, on a descriptor its caller opened: what it reads, and why it
// reads nothing when it does.

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/SmallFile.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

TEST(SmallFile, AnOpenFileIsReadWholeUpToItsLimitAndSaysWhyItIsNot) {
    Testing::TempDir dir;
    constexpr std::size_t limit = 10000;  // over the first read's 4096 bytes
    Testing::writeFile(dir / "whole", std::string(limit, 'x'));
    Testing::writeFile(dir / "over", std::string(limit + 1, 'x'));

    std::error_code error = std::make_error_code(std::errc::io_error);
    UniqueFd whole(::open((dir / "whole").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(SmallFile::readOpen(whole.get(), limit, error), std::string(limit, 'x'));
    EXPECT_FALSE(error) << "a success leaves no error behind";

    UniqueFd over(::open((dir / "over").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(SmallFile::readOpen(over.get(), limit, error));
    EXPECT_EQ(error, std::errc::file_too_large);

    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(SmallFile::readOpen(folder.get(), limit, error));
    EXPECT_EQ(error, std::errc::is_a_directory);

    EXPECT_FALSE(SmallFile::readOpen(-1, limit, error));
    EXPECT_EQ(error, std::errc::bad_file_descriptor);
}

TEST(SmallFile, AKeptBufferHoldsEachFileReadIntoItAlone) {
    // A walk over /proc reads every file into one buffer: a short file after a long one must
    // not keep the long one's tail, and a file over the limit is refused as without a buffer.
    Testing::TempDir dir;
    Testing::writeFile(dir / "long", std::string(9000, 'l'));
    Testing::writeFile(dir / "short", "s\n");
    Testing::writeFile(dir / "empty", "");
    UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string buffer;
    EXPECT_EQ(SmallFile::readAt(folder.get(), "long", 10000, SmallFile::Reads::untilEnd, buffer), std::string(9000, 'l'));
    EXPECT_EQ(SmallFile::readAt(folder.get(), "short", 10000, SmallFile::Reads::oneRecord, buffer), "s\n");
    EXPECT_EQ(SmallFile::readAt(folder.get(), "empty", 10000, SmallFile::Reads::oneRecord, buffer), "");
    EXPECT_FALSE(SmallFile::readAt(folder.get(), "long", 8999, SmallFile::Reads::untilEnd, buffer));
    EXPECT_FALSE(SmallFile::readAt(folder.get(), "missing", 10000, SmallFile::Reads::untilEnd, buffer));
    EXPECT_EQ(SmallFile::readAt(folder.get(), "short", 1, SmallFile::Reads::oneRecord, buffer), std::nullopt);
    EXPECT_EQ(SmallFile::readAt(folder.get(), "short", 2, SmallFile::Reads::oneRecord, buffer), "s\n");
}

}  // namespace
}  // namespace TessivaneSensors
