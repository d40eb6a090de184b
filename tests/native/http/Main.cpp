// The HTTP tests' entry. Started as "--exit-during-delivery ADDRESS", this program plays a
// program that ends while its error reports are still being sent (see ExitTest.cpp).

#include <gmock/gmock.h>

#include <cstring>

#include "TessivaneSensors/native/errors/LogError.h"

namespace {

// Starts a few error reports to the service at `address` and returns from `main` at once,
// without waiting for them: the exit runs while their pool threads draw random bytes, write the
// diagnostics log and talk HTTP, and must neither crash nor hang.
int exitDuringDelivery(const char* address) {
    using namespace TessivaneSensors;
    const NativeClientConfig config(Url::parse(address));
    for (int report = 0; report < 8; ++report)
        logError(NativeError("ExitTest", report, "still being sent at exit"), "ExitTest.deliver",
                 "tests/native/http/Main.cpp", std::nullopt, std::nullopt, config);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--exit-during-delivery") == 0) return exitDuringDelivery(argv[2]);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
