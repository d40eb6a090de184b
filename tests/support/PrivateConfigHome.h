#pragma once

// Every test program that includes this header gets a private configuration home, so that the
// standard user defaults and other applications' preferences live in a temp folder instead of the
// real one, and a client configuration without a service address, so that reports stay local.

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "support/TestSupport.h"

namespace TessivaneSensors::Testing {

class PrivateConfigHome : public ::testing::Environment {
public:
    void SetUp() override {
        home_ = std::make_unique<TempDir>();
        ::setenv("XDG_CONFIG_HOME", home_->path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_->path() / "data").c_str(), 1);
        // Reports made by these tests never leave the machine.
        TessivaneSensors::setClientConfig(TessivaneSensors::NativeClientConfig(std::nullopt));
    }
    void TearDown() override { home_.reset(); }

private:
    std::unique_ptr<TempDir> home_;
};

/// Registered once per test program, before main runs.
inline ::testing::Environment* const privateConfigHomeEnvironment =
    ::testing::AddGlobalTestEnvironment(new PrivateConfigHome);

}  // namespace TessivaneSensors::Testing
