// Standard descriptors that a program was started without: /dev/null takes their place, so
// that nothing the program opens becomes a standard stream, and a read or write meant for the
// closed stream still fails.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "TessivaneSensors/platform/StandardDescriptors.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

/// In a child: closes `closed`, takes the step and looks at the three. 0 when each closed one is
/// /dev/null, write-only for 0 and read-only for 1 and 2 (so that a read of 0 and a write to 1 or
/// 2 fail with EBADF), each open one is the file it was, and the next descriptor opened is above 2.
int closeAndOpen(const std::vector<int>& closed) {
    struct stat before[3] {};
    for (int fd = 0; fd <= 2; ++fd)
        if (::fstat(fd, &before[fd]) != 0) return 10;
    for (const int fd : closed) ::close(fd);
    openStandardDescriptors("probe");
    for (int fd = 0; fd <= 2; ++fd) {
        bool wasClosed = false;
        for (const int c : closed) wasClosed = wasClosed || c == fd;
        struct stat now {};
        if (::fstat(fd, &now) != 0) return 1;
        if (!wasClosed) {
            if (now.st_dev != before[fd].st_dev || now.st_ino != before[fd].st_ino) return 2;
            continue;
        }
        char target[PATH_MAX] = {};
        const std::string link = "/proc/self/fd/" + std::to_string(fd);
        if (::readlink(link.c_str(), target, sizeof target - 1) < 0 || std::string(target) != "/dev/null") return 3;
        if ((::fcntl(fd, F_GETFL) & O_ACCMODE) != (fd == 0 ? O_WRONLY : O_RDONLY)) return 4;
        char byte = 'x';
        const ssize_t n = fd == 0 ? ::read(fd, &byte, 1) : ::write(fd, &byte, 1);
        if (n != -1 || errno != EBADF) return 5;
    }
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return next > 2 ? 0 : 6;
}

TEST(StandardDescriptors, EachClosedOneBecomesDevNullThatRefusesItsStreamsDirection) {
    for (const std::vector<int>& closed : std::vector<std::vector<int>>{{0}, {1}, {2}, {1, 2}, {0, 1, 2}}) {
        SCOPED_TRACE(::testing::PrintToString(closed));
        const pid_t child = Testing::forkWhenQuiet();
        if (child == 0) ::_exit(closeAndOpen(closed));
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "1: a standard descriptor is still closed, 2: an open one was replaced, 3: a closed one is not "
               "/dev/null, 4: nor open in the other direction, 5: its stream's read or write did not fail with "
               "EBADF, 6: the next descriptor opened is a standard one, 10: the test's own descriptors";
    }
}

}  // namespace
}  // namespace TessivaneSensors
