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

}  // namespace
}  // namespace TessivaneSensors
