// The README's "Try each part from a shell" lines, run as they stand by bash in a private home,
// against this build standing in for build/run, as a fresh account runs them after scripts/run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;

TEST(Readme, ScriptsRunBuildsWhatTheNextSectionsUse) {
    // "Try each part" and "Releases and updates" use the tools of build/run right after
    // scripts/run: it builds the whole tree, not only the bundles.
    std::istringstream script(Testing::readFile(fs::path(TESSIVANE_SOURCE_DIR) / "scripts" / "run"));
    int builds = 0;
    for (std::string line; std::getline(script, line);)
        if (line.starts_with("cmake --build")) {
            ++builds;
            EXPECT_EQ(line.find("--target"), std::string::npos) << line;
        }
    EXPECT_EQ(builds, 1);
}

TEST(Readme, TryEachPartLinesRunAsWritten) {
    const std::string block =
        Testing::codeBlockBelow(Testing::readFile(fs::path(TESSIVANE_SOURCE_DIR) / "README.md"), "## Try each part from a shell");
    ASSERT_NE(block.find("--diagnostics &"), std::string::npos) << block;

    // The folder the lines run in: build/run is this build, the group container a private one.
    const Testing::TempDir top;
    fs::create_directories(top.path() / "build");
    fs::create_symlink(TESSIVANE_BINARY_DIR, top.path() / "build" / "run");
    fs::create_directories(top.path() / "home");
    fs::create_directories(top.path() / "runtime");
    ::chmod((top.path() / "runtime").c_str(), 0700);
    // The folder sizes are of the user's home folder as the user database names it, whatever
    // HOME says: the lines must hold for a fresh account's home as it is, so nothing is made in
    // it first.

    ChildProcess::Options options;
    options.program = "/bin/bash";
    options.arguments = {"bash", "-e", "-c", block};
    options.workingDirectory = top.path().string();
    options.environment = std::vector<std::string>{"HOME=" + (top.path() / "home").string(),
                                                   "XDG_RUNTIME_DIR=" + (top.path() / "runtime").string(),
                                                   "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    options.standardOutput = ChildProcess::Stream::capture;
    options.standardError = ChildProcess::Stream::capture;
    options.newProcessGroup = true;  // so that a companion left running by a failed line is ended too
    ChildProcess shell = ChildProcess::spawn(options);
    const pid_t group = shell.pid();
    ChildProcess::RunLimits limits;
    limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const ChildProcess::Result result = shell.run(limits);
    ::kill(-group, SIGKILL);
    std::string errors;
    char buffer[4096];
    for (ssize_t got; (got = ::read(shell.errorFd(), buffer, sizeof buffer)) > 0;)
        errors.append(buffer, static_cast<std::size_t>(got));

    ASSERT_TRUE(result.succeeded()) << result.output << errors;
    const std::string& out = result.output;
    for (const char* expected : {"\"ready\":true", "\"request\":\"sensors\",\"status\":\"connected\"",
                                 "\"request\":\"batteries\",\"status\":\"connected\"",
                                 "\"request\":\"disk\",\"status\":\"connected\"", "\"phase\":\"complete\"",
                                 "\nvalid\n", "usage: tessivane-update",
                                 "usage: tessivane-account", "tessivane-tracking "})
        EXPECT_NE(out.find(expected), std::string::npos) << expected << "\n" << out << errors;
    // The client writes paths as they are, not as the wire's "\/" (the companion's own diagnostic
    // lines keep the wire's form).
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.find("\"request\":") != std::string::npos) {
            EXPECT_EQ(line.find("\\/"), std::string::npos) << line;
        }
    // Killed by the signal, the companion wrote no final line.
    EXPECT_EQ(out.find("\"exit\":"), std::string::npos) << out;
}

}  // namespace
}  // namespace TessivaneSensors
