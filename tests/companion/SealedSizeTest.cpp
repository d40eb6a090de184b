// Every peer check hashes every byte its peer's bundle seals, within an exchange's time: the
// programs the tests seal must be of the size of a real bundle's program of the same build, or
// the tests would measure a test program's size rather than the product (a fast processor
// hides the difference, a slow one does not).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "ServerHarness.h"
#include "support/CodeSigningFixture.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;

TEST(SealedTestPrograms, AreNoLargerThanARealBundlesProgram) {
    // The largest program the build seals in its own bundles.
    std::uintmax_t largest = 0;
    fs::path real;
    for (const auto& bundle : fs::directory_iterator(fs::path(TESSIVANE_BINARY_DIR) / "bundles")) {
        if (bundle.path().extension() != ".app") continue;
        for (const auto& program : fs::directory_iterator(bundle.path() / "Contents" / "MacOS"))
            if (program.is_regular_file() && program.file_size() > largest) {
                largest = program.file_size();
                real = program.path();
            }
    }
    ASSERT_GT(largest, 0u) << "no sealed bundle in " << TESSIVANE_BINARY_DIR << "/bundles";

    const Testing::SealedCompanion& sealed = Testing::sealedCompanion();
    const fs::path build = TESSIVANE_BINARY_DIR;
    // What the server tests seal, and the build's programs that other tests seal in bundles.
    for (const fs::path& program :
         {sealed.server, sealed.rawClient, sealed.client, Testing::bundledProgram(build / "tessivane-socket-peer"),
          Testing::bundledProgram(build / "tessivane-test-application"),
          Testing::bundledProgram(build / "tessivane-codesign")}) {
        // A fifth more than the real one at most: a test program is the library and a little code.
        EXPECT_LE(fs::file_size(program), largest + largest / 5)
            << program << " is " << fs::file_size(program) << " bytes, the largest real one " << real << " "
            << largest;
    }
}

}  // namespace
}  // namespace TessivaneSensors
