/*
 * Gives each closed standard descriptor /dev/null, or reports the failure and ends the process.
 */
#include "TessivaneSensors/platform/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "TessivaneSensors/platform/WriteAll.h"

namespace TessivaneSensors {

void openStandardDescriptors(std::string_view program) noexcept {
    for (int fd = 0; fd <= 2; ++fd) {
        // F_GETFD succeeds on an open descriptor; only a failure with EBADF means closed, and any
        // other failure leaves that descriptor alone.
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free number: every one below is open by now.
        if (::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_NOCTTY) >= 0) continue;
        // errno is kept before building the message, which may change it; a throw while building
        // or writing is swallowed so the exit still comes.
        const int error = errno;
        try {
            (void)writeAll(STDERR_FILENO, std::string(program) + ": refusing to start: " + closedStandardStream[fd] +
                                              withoutDevNull + ": " + std::strerror(error) + "\n");
        } catch (...) {
        }
        ::_exit(1);
    }
}

}  // namespace TessivaneSensors
