// The HTTP tests' entry. Started as "--exit-during-delivery ADDRESS", this program plays a
// program that ends while its error reports are still being sent (see ExitTest.cpp).

#include <gmock/gmock.h>

#include <cstring>

#include "TessivaneSensors/native/logs/LogError.h"

namespace {

// Sends one error report to the service at `address` in full (so that every library the road
// uses is loaded and started, and the service has seen this run), then starts a few more and
// returns from `main` at once, without waiting for them: the exit runs while their pool threads
// draw random bytes, write the diagnostics log and talk HTTP, and must neither crash nor hang.
// Waiting for the first one is what puts the others in flight on a slow machine too: without
// it, a small machine can end the process before any of them has begun.
int exitDuringDelivery(const char* address) {
    using namespace TessivaneSensors;
    const NativeClientConfig config(Url::parse(address));
    auto report = [&](int code) {
        return logError(NativeError("ExitTest", code, "still being sent at exit"), "ExitTest.deliver",
                        "tests/native/http/Main.cpp", std::nullopt, std::nullopt, config);
    };
    report(0).wait();
    for (int code = 1; code < 8; ++code) report(code);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--exit-during-delivery") == 0) return exitDuringDelivery(argv[2]);
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
