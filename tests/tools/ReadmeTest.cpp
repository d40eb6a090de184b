// The README's "Try each part from a shell" lines, run as they stand by bash in a private home,
// against this build standing in for build/run, as a fresh account runs them after scripts/run
// (save that `disk` sizes a small folder made in the home folder, not the whole of it), and the
// lines of the same section that drive the commands demonstration.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "support/ProgramRun.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;

/// The folder the README's lines run in: build/run is this build, home and the runtime folder
/// (the group container's) private ones.
void layOutTopFolder(const fs::path& top) {
    fs::create_directories(top / "build");
    fs::create_symlink(TESSIVANE_BINARY_DIR, top / "build" / "run");
    fs::create_directories(top / "home");
    fs::create_directories(top / "runtime");
    ::chmod((top / "runtime").c_str(), 0700);
}

/// A fresh folder in `home` (hidden, named for this run), removed with everything in it when the
/// object goes away.
class FolderInHome {
public:
    explicit FolderInHome(const fs::path& home) {
        std::string pattern = (home / ".tessivane-readme-XXXXXX").string();
        if (::mkdtemp(pattern.data())) {
            path_ = pattern;
        } else {
            problem_ = std::strerror(errno);
        }
    }
    ~FolderInHome() {
        std::error_code error;
        if (!path_.empty()) fs::remove_all(path_, error);
    }
    FolderInHome(const FolderInHome&) = delete;
    FolderInHome& operator=(const FolderInHome&) = delete;

    bool made() const { return !path_.empty(); }
    const fs::path& path() const { return path_; }
    const std::string& problem() const { return problem_; }

private:
    fs::path path_;
    std::string problem_;
};

TEST(Readme, TryEachPartLinesRunAsWritten) {
    const std::string block =
        Testing::codeBlockBelow(Testing::readFile(fs::path(TESSIVANE_SOURCE_DIR) / "README.md"), "## Try each part from a shell");
    ASSERT_NE(block.find("--diagnostics &"), std::string::npos) << block;

    const Testing::TempDir top;
    layOutTopFolder(top.path());
    // The companion sizes folders of the user's home folder as the user database names it,
    // whatever HOME says, and the whole home of whoever runs the suite takes as long as its files
    // do: the `disk` line sizes a small folder made in that home for the run instead.
    const passwd* user = ::getpwuid(::geteuid());
    ASSERT_TRUE(user && user->pw_dir && user->pw_dir[0] == '/') << "no home folder in the user database";
    const FolderInHome sized(user->pw_dir);
    if (!sized.made()) GTEST_SKIP() << "cannot make a folder in the home folder " << user->pw_dir << ": " << sized.problem();
    Testing::writeFile(sized.path() / "a.txt", std::string(1000, 'a'));
    const std::string diskLine = "tessivane-sensors-client\" disk\n";
    const std::size_t disk = block.find(diskLine);
    ASSERT_NE(disk, std::string::npos) << block;
    std::string script = block;
    script.insert(disk + diskLine.size() - 1, " " + sized.path().filename().string());

    ChildProcess::Options options;
    options.program = "/bin/bash";
    options.arguments = {"bash", "-e", "-c", script};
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
    // The folder made for the run was sized, and found holding its one file.
    EXPECT_NE(out.find("\"relativePath\":\"" + sized.path().filename().string() + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"name\":\"a.txt\""), std::string::npos) << out;
    for (const char* expected : {"\"ready\":true", "\"request\":\"sensors\",\"status\":\"connected\"",
                                 "\"request\":\"batteries\",\"status\":\"connected\"",
                                 "\"request\":\"disk\",\"status\":\"connected\"", "\"phase\":\"complete\"",
                                 "\nseal valid (minimum builds not checked)\n", "usage: tessivane-update",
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

TEST(Readme, CommandsDemonstrationLinesRunAsWritten) {
    const std::string block = Testing::codeBlockBelow(Testing::readFile(fs::path(TESSIVANE_SOURCE_DIR) / "README.md"),
                                                      "## Try each part from a shell", 1);
    ASSERT_NE(block.find("tessivane-commands-demo"), std::string::npos) << block;

    const Testing::TempDir top;
    layOutTopFolder(top.path());
    ChildProcess::Options options;
    options.program = "/bin/bash";
    // The demonstration serving in the background ends with the lines, also when one fails.
    options.arguments = {"bash", "-e", "-c", "trap 'kill $(jobs -p) 2> /dev/null || true' EXIT\n" + block};
    options.workingDirectory = top.path().string();
    options.environment = std::vector<std::string>{"HOME=" + (top.path() / "home").string(),
                                                   "XDG_RUNTIME_DIR=" + (top.path() / "runtime").string(),
                                                   "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
    const Testing::ProgramRun run = Testing::runProgram(options, std::chrono::seconds(120));
    ASSERT_EQ(run.status, 0) << run.output << run.error;
    for (const char* expected : {R"("name":"click_ui")", R"("structuredContent":{"text":"hi"})",
                                 "Sensors(sensors) [selected] {\n  Temperatures {\n    Refresh(refresh)\n",
                                 R"("structuredContent":{"clicked":"Refresh","id":"refresh","path":"Sensors:Temperatures:refresh","warnings":[]})"})
        EXPECT_NE(run.output.find(expected), std::string::npos) << expected << "\n" << run.output << run.error;
}

}  // namespace
}  // namespace TessivaneSensors
