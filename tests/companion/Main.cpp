// The server tests' entry: this program also plays the sealed companion and a raw client when a
// test starts it in one of those roles (see ServerHarness.h).

#include <gmock/gmock.h>

#include "ServerHarness.h"

int main(int argc, char** argv) {
    if (const std::optional<int> status = TessivaneSensors::Testing::runRequestedRole(argc, argv)) return *status;
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
