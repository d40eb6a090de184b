// A program started with a standard stream closed where /dev/null cannot be opened in its place
// (a mount namespace with an empty /dev): it refuses to start in one line, rather than let the
// first file it opens become that stream.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/TestSupport.h"

extern char** environ;

namespace TessivaneSensors {
namespace {

struct ToolRun {
    int status = -1;
    std::string errors;
};

/// `program --version` with standard output closed, in a mount namespace of its own whose /dev
/// is an empty tmpfs; status 125 when this machine gives the test no such namespace.
ToolRun runWithoutDevNull(const std::string& program) {
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) return {};
    std::string path = program, version = "--version";
    char* argv[] = {path.data(), version.data(), nullptr};
    const pid_t child = Testing::forkWhenQuiet();
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
            ::_exit(125);
        if (::dup2(errors[1], STDERR_FILENO) < 0) ::_exit(126);
        ::close(STDOUT_FILENO);
        ::execve(argv[0], argv, environ);
        ::_exit(127);
    }
    ::close(errors[1]);
    ToolRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(errors[0], buffer, sizeof buffer)) > 0;) run.errors.append(buffer, static_cast<std::size_t>(n));
    ::close(errors[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

TEST(StandardDescriptors, WithoutDevNullAProgramWhoseOutputIsClosedRefusesToStart) {
    for (const std::string tool : {"tessivane-account", "tessivane-codesign", "tessivane-tracking", "tessivane-update"}) {
        SCOPED_TRACE(tool);
        const ToolRun run = runWithoutDevNull(std::string(TESSIVANE_BINARY_DIR) + "/" + tool);
        if (run.status == 125) GTEST_SKIP() << "needs a mount namespace of its own (root)";
        EXPECT_EQ(run.status, 1);
        // Without the step the version line would meet the closed output instead ("cannot write
        // standard output").
        EXPECT_EQ(run.errors, tool + ": refusing to start: standard output is closed and /dev/null cannot be opened "
                                     "in its place: No such file or directory\n");
    }
}

}  // namespace
}  // namespace TessivaneSensors
