// How the server ends: idle without replies, controlled by the parent's pipe, on a quit signal
// in the diagnostic modes, and what it leaves behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>

#include "ServerHarness.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Testing::ServerWorld;

/// After a normal end: the socket is gone, the lock file stays, empty and private.
void expectCleanEnd(const ServerWorld& world) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(world.socketPath())));
    struct stat info {};
    ASSERT_EQ(::lstat(world.lockPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_size, 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ServerEnding, SlowIdleEndingFifteenSecondsAfterTheReadyLine) {
    ServerWorld world;
    auto companion = world.startProduct({"--diagnostics"});
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(companion->readLine());
    EXPECT_EQ(json::parse(companion->readLine(40).value_or("null")), (json{{"exit", "idle"}, {"requests", 0}}));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    EXPECT_EQ(companion->wait(), 0);
    expectCleanEnd(world);
}

TEST(ServerEnding, IdleEndingCountsOnlyRepliesSentInFull) {
    ServerWorld world;
    world.idleSeconds = 3;
    auto server = world.startServer("--diagnostics");
    ASSERT_TRUE(server->readLine());
    EXPECT_EQ(world.runClient({"batteries", "batteries"}).status, 0);
    EXPECT_EQ(world.rawExchange("sensors3\n"), "");  // refused: not counted
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(server->readLine());
    EXPECT_EQ(json::parse(server->readLine(30).value_or("null")), (json{{"exit", "idle"}, {"requests", 2}}));
    EXPECT_EQ(server->wait(), 0);
    expectCleanEnd(world);
}

TEST(ServerEnding, ControlledServerEndsWhenTheParentClosesOrWritesItsPipe) {
    for (const char* mode : {"--on-demand-server", "--managed-server"}) {
        for (bool write : {false, true}) {
            ServerWorld world;
            auto server = world.startServer(mode);
            const std::optional<std::string> ready = server->readLine();
            ASSERT_TRUE(ready) << mode;
            EXPECT_EQ(json::parse(*ready),
                      (json{{"endpoint", world.socketPath().string()}, {"ready", true}, {"uid", ::geteuid()}}));
            EXPECT_EQ(world.runClient({"batteries"}).status, 0) << mode;
            if (write)
                server->writeInput("x");
            else
                server->closeInput();
            EXPECT_EQ(server->wait(), 0) << mode;
            EXPECT_EQ(server->readRest(1), "") << mode;  // the ready line is the only line
            expectCleanEnd(world);
        }
    }
}

TEST(ServerEnding, DiagnosticModesEndAsTheQuitSignalEndsThemAndTheNextStartReplacesTheSocket) {
    struct Case {
        const char* mode;
        int signal;
    };
    for (const Case& c : {Case{"--diagnostics", SIGTERM}, Case{"--manual-diagnostics", SIGINT},
                          Case{"--manual-diagnostics", SIGHUP}}) {
        SCOPED_TRACE(std::string(c.mode) + " " + strsignal(c.signal));
        ServerWorld world;
        {
            auto server = world.startServer(c.mode);
            ASSERT_TRUE(server->readLine());
            EXPECT_EQ(world.runClient({"batteries"}).status, 0);
            ASSERT_TRUE(server->readLine());  // the batteries line
            server->signal(c.signal);
            // Killed by the signal, as a script that started it can see, and without a last line.
            EXPECT_EQ(server->wait(), 128 + c.signal);
            EXPECT_EQ(server->readRest(1), "");
        }
        EXPECT_TRUE(fs::is_socket(fs::symlink_status(world.socketPath())));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(world.lockPath())));
        // The socket left behind is replaced by the next server.
        auto next = world.startServer(c.mode);
        EXPECT_EQ(json::parse(next->readLine().value_or("null")).value("ready", false), true);
        EXPECT_EQ(world.runClient({"batteries"}).status, 0);
    }
}

}  // namespace
}  // namespace TessivaneSensors
