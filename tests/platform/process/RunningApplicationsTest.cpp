#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/platform/process/RunningApplication.h"
#include "support/CodeSigningFixture.h"
#include "support/NestedPropertyLists.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using namespace std::chrono_literals;
using Testing::TempDir;

/// A bundle whose main executable is a copy of the system shell, so that processes started
/// from it run an executable inside the bundle.
std::filesystem::path shellBundle(const TempDir& dir, const std::string& name, const std::string& identifier) {
    const auto bundle = dir / (name + ".app");
    Testing::makeBundle(bundle,
                        Testing::infoPlist({{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", name}}), name,
                        "/bin/sh");
    return bundle;
}

ChildProcess startShell(const std::filesystem::path& bundle, const std::string& script) {
    const auto executable = bundle / "Contents" / "MacOS" / bundle.stem();
    ChildProcess::Options options;
    options.program = executable.string();
    options.arguments = {executable.string(), "-c", script, executable.string()};
    return ChildProcess::spawn(options);
}

std::vector<pid_t> pidsOf(const std::vector<RunningApplication>& applications) {
    std::vector<pid_t> pids;
    for (const auto& application : applications) pids.push_back(application.processIdentifier());
    return pids;
}

/// Waits until `count` processes run `executable`, so that a child has really started.
void waitForProcesses(const std::filesystem::path& executable, std::size_t count) {
    for (int i = 0; i < 500; ++i) {
        std::size_t seen = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path() / "exe", error) == executable) ++seen;
        }
        if (seen >= count) return;
        std::this_thread::sleep_for(10ms);
    }
    FAIL() << "fewer than " << count << " processes run " << executable;
}

TEST(RunningApplications, ListsTheApplicationsOfAnIdentifierButNotTheirOwnChildren) {
    TempDir dir;
    const auto companion = shellBundle(dir, "Tessivane Sensors", "com.example.companion");
    const auto other = shellBundle(dir, "Other", "com.example.other");
    // The application starts a child from its own bundle (as the companion starts its server);
    // loops keep the shells from replacing themselves with sleep.
    ChildProcess parent = startShell(companion, "\"$0\" -c 'while :; do sleep 1; done' & while :; do sleep 1; done");
    ChildProcess unrelated = startShell(other, "while :; do sleep 1; done");
    waitForProcesses(companion / "Contents/MacOS/Tessivane Sensors", 2);

    const auto listed = RunningApplication::runningApplications("com.example.companion");
    EXPECT_EQ(pidsOf(listed), std::vector<pid_t>{parent.pid()});
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].bundleURL(), companion);
    EXPECT_EQ(pidsOf(RunningApplication::runningApplications("com.example.other")), std::vector<pid_t>{unrelated.pid()});
    EXPECT_TRUE(RunningApplication::runningApplications("com.example.Companion").empty()) << "identifiers are exact";

    // Stopping goes through the pidfd: the listed process ends, the handle then says so.
    EXPECT_TRUE(listed[0].terminate());
    for (int i = 0; i < 500 && !parent.tryWait(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(parent.reaped());
    EXPECT_TRUE(listed[0].isTerminated());
    EXPECT_FALSE(listed[0].terminate()) << "a reaped process cannot be signalled again";

    // With the parent gone, its orphaned child is an application of its own.
    const auto orphans = RunningApplication::runningApplications("com.example.companion");
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_NE(orphans[0].processIdentifier(), parent.pid());
    ::kill(orphans[0].processIdentifier(), SIGKILL);
}

TEST(RunningApplications, ProcessesOutsideBundlesAreNoApplications) {
    TempDir dir;
    ChildProcess plain = ChildProcess::spawn({.program = "/bin/sleep", .arguments = {"sleep", "30"}});
    for (const auto& application : RunningApplication::runningApplications("com.example.companion"))
        EXPECT_NE(application.processIdentifier(), plain.pid());
    EXPECT_FALSE(RunningApplication::withProcessIdentifier(plain.pid()).has_value());
}

TEST(RunningApplications, DeepInfoPlistOfARunningBundleIsNoApplication) {
    // 90 000 nested arrays in 810 KB of binary Info.plist: once enough to crash every walk of
    // the running applications. The bound of the one reader refuses it; the walk goes on.
    TempDir dir;
    const auto deep = dir / "Deep.app";
    Testing::makeBundle(deep, Testing::nestedArraysBinary(90000), "Deep", "/bin/sh");
    const auto companion = shellBundle(dir, "Tessivane Sensors", "com.example.deep-walk");
    ChildProcess deepProcess = startShell(deep, "while :; do sleep 1; done");
    ChildProcess listedProcess = startShell(companion, "while :; do sleep 1; done");
    waitForProcesses(deep / "Contents/MacOS/Deep", 1);
    waitForProcesses(companion / "Contents/MacOS/Tessivane Sensors", 1);

    EXPECT_FALSE(RunningApplication::withProcessIdentifier(deepProcess.pid()).has_value());
    EXPECT_EQ(pidsOf(RunningApplication::runningApplications("com.example.deep-walk")),
              std::vector<pid_t>{listedProcess.pid()});
}

}  // namespace
}  // namespace TessivaneSensors
