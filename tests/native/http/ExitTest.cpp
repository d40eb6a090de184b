// A program that exits while error reports are in flight ends cleanly: no library (OpenSSL,
// libcurl, ICU, the library's own shared objects) is torn down under a pool thread that still
// uses it. The exit is a race, so it runs many times; each run is this program in the role of
// Main.cpp, against a real service on 127.0.0.1.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "support/TestHttpServer.h"
#include "support/TestSupport.h"

extern char** environ;

namespace TessivaneSensors {
namespace {

using Testing::HttpRequest;
using Testing::TestHttpServer;

std::string describeStatus(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("signal ") + strsignal(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

TEST(OrderlyExit, AProgramThatExitsWhileReportsAreSentNeitherCrashesNorHangs) {
    TestHttpServer service(20081, [](const HttpRequest&) { return TestHttpServer::reply(200, "{}"); }, true);
    Testing::TempDir home;
    // The runs keep their preferences and diagnostics log in a home of their own. A process
    // that ends mid-work still holds that work's memory: the leak check at its exit has nothing
    // to say (the sanitizers' other checks stay on).
    const char* sanitizerOptions = std::getenv("ASAN_OPTIONS");
    std::vector<std::string> environment{"HOME=" + home.path().string(),
                                         std::string("ASAN_OPTIONS=") + (sanitizerOptions ? sanitizerOptions : "") +
                                             ":detect_leaks=0"};
    for (char** variable = environ; *variable; ++variable)
        if (std::strncmp(*variable, "HOME=", 5) != 0 && std::strncmp(*variable, "XDG_", 4) != 0 &&
            std::strncmp(*variable, "ASAN_OPTIONS=", 13) != 0)
            environment.emplace_back(*variable);

    constexpr int runs = 200;
    for (int run = 0; run < runs; ++run) {
        ChildProcess::Options options;
        options.program = "/proc/self/exe";
        options.arguments = {"tests_native_http", "--exit-during-delivery", service.baseUrl() + "access/"};
        options.environment = environment;
        options.standardError = ChildProcess::Stream::inherit;
        ChildProcess child = ChildProcess::spawn(options);
        ChildProcess::RunLimits limits;
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        const ChildProcess::Result result = child.run(limits);
        ASSERT_EQ(result.ending, ChildProcess::Result::Ending::exited) << "run " << run << " did not end in time";
        ASSERT_EQ(result.status, 0) << "run " << run << ": " << describeStatus(result.status);
    }
    // Each run sent its first report in full before the racing ones began.
    EXPECT_GE(service.requests().size(), static_cast<std::size_t>(runs));
}

}  // namespace
}  // namespace TessivaneSensors
