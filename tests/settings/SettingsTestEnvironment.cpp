// Every settings test program gets a private configuration home, so that the standard user
// defaults and other applications' preferences live in a temp folder instead of the real one.

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "support/TestSupport.h"

namespace {

class PrivateConfigHome : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::make_unique<TessivaneSensors::Testing::TempDir>();
        ::setenv("XDG_CONFIG_HOME", home_->path().c_str(), 1);
    }
    void TearDown() override { home_.reset(); }

private:
    std::unique_ptr<TessivaneSensors::Testing::TempDir> home_;
};

[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new PrivateConfigHome);

}  // namespace
