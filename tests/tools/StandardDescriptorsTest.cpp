// A program started with a standard stream closed where /dev/null cannot be opened in its place
// (a mount namespace with an empty /dev): each tool and each sealed program refuses to start in
// one line, rather than let the first file it opens become that stream.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <iterator>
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

/// How /dev/null is kept from the program: an empty /dev of its own, or a want of descriptors.
enum class Without { devNull, descriptors };

/// Answers every open made as one of /dev/null in place of standard output or error is made
/// (read-only, no controlling terminal, and nothing else) with EMFILE, as an unprivileged process
/// may (NoNewPrivs first); false when this system lets no process set such a filter.
bool refuseStandardStreamOpens() {
    const std::uint32_t architecture = Testing::filterArchitecture();
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, architecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),  // its flags' low half
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, O_RDONLY | O_NOCTTY, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EMFILE),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

/// `program` with `argument`, standard output closed, and /dev/null kept from it `without`: in a
/// mount namespace of its own whose /dev is an empty tmpfs, or under a filter that answers its
/// open with EMFILE; status 125 when this machine gives the test no such namespace or filter.
ToolRun runWithoutDevNull(const std::string& program, const std::string& argument, Without without) {
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) return {};
    std::string path = program, first = argument;
    char* argv[] = {path.data(), first.data(), nullptr};
    const pid_t child = Testing::forkWhenQuiet();
    if (child == 0) {
        if (without == Without::devNull &&
            (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
             ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0))
            ::_exit(125);
        if (without == Without::descriptors && !refuseStandardStreamOpens()) ::_exit(125);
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
    // The tools take the step first thing in main(), the sealed programs as the first act of their
    // first step; without it each would go on and meet the closed output (or write into a file of
    // its own) instead. Both say why in the same words, a want of descriptors too.
    const std::string bundles = std::string(TESSIVANE_BINARY_DIR) + "/bundles/";
    struct Case {
        std::string name;  // as the program names itself
        std::string program;
        std::string argument;
    };
    std::vector<Case> cases;
    for (const char* tool : {"tessivane-account", "tessivane-codesign", "tessivane-tracking", "tessivane-update"})
        cases.push_back({tool, std::string(TESSIVANE_BINARY_DIR) + "/" + tool, "--version"});
    cases.push_back({"Tessivane Sensors", bundles + "Tessivane Sensors.app/Contents/MacOS/Tessivane Sensors",
                     "--diagnostics"});
    cases.push_back({"tessivane-sensors-client",
                     bundles + "Tessivane Sensors Client.app/Contents/MacOS/tessivane-sensors-client", "batteries"});
    cases.push_back({"tessivane-commands-demo",
                     bundles + "Tessivane Commands Demo.app/Contents/MacOS/tessivane-commands-demo", "--list-actions"});
    const struct {
        Without without;
        const char* error;
        const char* skip;
    } ways[] = {
        {Without::descriptors, "Too many open files", "needs a system-call filter of its own"},
        {Without::devNull, "No such file or directory", "needs a mount namespace of its own (root)"},
    };
    for (const auto& way : ways) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name + ", " + way.error);
            const ToolRun run = runWithoutDevNull(c.program, c.argument, way.without);
            if (run.status == 125) GTEST_SKIP() << way.skip;
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.errors, c.name + ": refusing to start: standard output is closed and /dev/null cannot be "
                                           "opened in its place: " + way.error + "\n");
        }
    }
}

}  // namespace
}  // namespace TessivaneSensors
