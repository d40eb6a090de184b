// How the server ends: idle without replies, controlled by the parent's pipe, on a quit signal
// in the diagnostic modes (with a folder-size job's `du` running), and what it leaves behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "ServerHarness.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "TessivaneSensors/wire/StorageDirectoryRequest.h"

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
    EXPECT_TRUE(Testing::succeeded(world.runClient({"batteries", "batteries"})));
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
            EXPECT_TRUE(Testing::succeeded(world.runClient({"batteries"}))) << mode;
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
            EXPECT_TRUE(Testing::succeeded(world.runClient({"batteries"})));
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
        EXPECT_TRUE(Testing::succeeded(world.runClient({"batteries"})));
    }
}

TEST(ServerEnding, AQuitSignalEndsTheServerAtOnceAndTheFolderSizeJobsDuWithIt) {
    ServerWorld world;
    Testing::TempDir tools;
    const fs::path marks = tools / "marks";
    fs::create_directory(marks);
    // A `du` that never ends; it names itself in `marks` once it runs.
    world.duProgram = tools / "du";
    Testing::writeFile(*world.duProgram,
                       "#!/bin/sh\necho > '" + marks.string() + "/'$$\nwhile :; do sleep 0.05; done\n");
    fs::permissions(*world.duProgram, fs::perms::owner_all);

    auto server = world.startServer("--diagnostics");
    ASSERT_TRUE(server->readLine());
    StorageDirectoryRequest start;
    start.jobID = UUID::random();
    const std::optional<std::string> body = StorageDirectoryRequest::encode(start);
    ASSERT_TRUE(body);
    EXPECT_NE(world.rawExchange(std::string(SensorTransport::storageRequest) + Testing::framed(*body)), "");
    ASSERT_TRUE(Testing::waitUntil([&] { return !Testing::entriesOf(marks).empty(); }));
    const pid_t du = std::stoi(Testing::entriesOf(marks).front());

    server->signal(SIGTERM);
    EXPECT_EQ(server->wait(), 128 + SIGTERM);
    EXPECT_EQ(server->readRest(1), "");
    // Killed with the server's worker, and reaped by whoever inherited it: the pid no longer
    // runs the fake `du` (a zombie's command line is empty).
    EXPECT_TRUE(Testing::waitUntil([&] {
        std::ifstream commandLine("/proc/" + std::to_string(du) + "/cmdline");
        const std::string text((std::istreambuf_iterator<char>(commandLine)), std::istreambuf_iterator<char>());
        return text.find(world.duProgram->string()) == std::string::npos;
    }));
}

}  // namespace
}  // namespace TessivaneSensors
