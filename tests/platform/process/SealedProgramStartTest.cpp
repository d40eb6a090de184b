// The first step of a sealed program: a descriptor table of its own, and no code that the
// loader's variables bring in. Run on the socket peer program, which takes that step first.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/process/SealedProgramStart.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
namespace fs = std::filesystem;

namespace {

const fs::path socketPeer = fs::path(TESSIVANE_BINARY_DIR) / "tessivane-socket-peer";
const fs::path tableSharingPreload = TESSIVANE_TABLE_SHARING_PRELOAD;

/// What became of the socket peer started with `environment` alone, holding nothing: whether it
/// got ready, and then the environment and maps it runs with, or else its status and standard
/// error.
struct Start {
    bool ready = false;
    std::string environment, maps;
    int status = -1;
    std::string error;
};

std::string readAll(int fd) {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

Start start(std::vector<std::string> environment) {
    std::vector<std::string> arguments{socketPeer.string(), "hold", "30"};
    std::vector<char*> argv, envp;
    for (std::string& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    UniqueFd outRead(out[0]), outWrite(out[1]), errRead(err[0]), errWrite(err[1]);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(outWrite.get(), STDOUT_FILENO);
        ::dup2(errWrite.get(), STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    outWrite.reset();
    errWrite.reset();
    Start result;
    char line[6] = {};
    pollfd entry {outRead.get(), POLLIN, 0};
    if (::poll(&entry, 1, 20000) == 1 && ::read(outRead.get(), line, 6) == 6 && std::string(line, 6) == "ready\n") {
        result.ready = true;
        result.environment = Testing::readFile("/proc/" + std::to_string(pid) + "/environ");
        result.maps = Testing::readFile("/proc/" + std::to_string(pid) + "/maps");
        ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!result.ready) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.error = readAll(errRead.get());
    }
    return result;
}

}  // namespace

TEST(SealedProgramStart, StartsAgainWithoutTheLoadersVariablesOrRefusesWhatTheyLeftBehind) {
    Testing::TempDir dir;
    const std::string folder = dir.path().string();
    {
        SCOPED_TRACE("LD_LIBRARY_PATH naming a folder of the user's, and a preload");
        const Start s = start({"LD_LIBRARY_PATH=" + folder, "LD_PRELOAD=" + tableSharingPreload.string(),
                               "GCONV_PATH=" + folder, "KEPT=1"});
        ASSERT_TRUE(s.ready) << s.error;
        EXPECT_EQ(s.environment, std::string("KEPT=1") + '\0');
        EXPECT_EQ(s.maps.find(tableSharingPreload.string()), std::string::npos);
    }
    {
        SCOPED_TRACE("a preload that removed LD_LIBRARY_PATH from the environment after the loader read it");
        const Start s = start({"LD_LIBRARY_PATH=" + folder, "LD_PRELOAD=" + tableSharingPreload.string(),
                               "TESSIVANE_SPY_HIDE=environment", "TESSIVANE_SPY_CONTROL=" + (dir / "none").string()});
        ASSERT_FALSE(s.ready);
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.error, "tessivane-socket-peer: refusing to start: the loader searches " + folder +
                               " for libraries, which is not a system library folder that only root can change\n");
    }
}

TEST(SealedProgramStart, TellsTheVariablesThatLoadCode) {
    struct Case {
        const char* entry;
        bool loads;
    } cases[] = {
        {"LD_PRELOAD=/tmp/x.so", true}, {"LD_LIBRARY_PATH=", true}, {"LD_AUDIT=a.so", true},
        {"LD_BIND_NOW=1", true},        {"GCONV_PATH=/tmp", true},  {"GCONV_PATHS=/tmp", false},
        {"XLD_PRELOAD=1", false},       {"LDPRELOAD=1", false},     {"PATH=/usr/bin", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(SealedProgramStart::loadsCode(c.entry), c.loads) << c.entry;
}

TEST(SealedProgramStart, ThisProgramsLoaderSearchesOnlyTheSystemsFolders) {
    if (std::getenv("LD_LIBRARY_PATH")) GTEST_SKIP() << "LD_LIBRARY_PATH is set for the tests";
    EXPECT_EQ(SealedProgramStart::foreignSearchFolders(), std::vector<std::string>{});
}
