/*
 * Wraps a pidfd from pidfd_open, so that signals and exit waits act on the process it was opened
 * for and never on a later holder of the same pid. `open` takes the descriptor; `openIdentified`
 * then compares the start time read through ProcessStat and checks through the handle that the
 * process is still unreaped. `sendSignal` underlies `running`. `waitForExit` polls the descriptor,
 * which becomes readable once the process exits, and `exited` is a wait of zero.
 */
#include "TessivaneSensors/platform/process/PidFd.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace TessivaneSensors {
namespace {

#ifndef SYS_pidfd_open
// Used only when the system headers do not define the number.
constexpr long SYS_pidfd_open = 434;
#endif
#ifndef SYS_pidfd_send_signal
constexpr long SYS_pidfd_send_signal = 424;
#endif

}  // namespace

std::optional<PidFd> PidFd::open(pid_t pid) {
    // Zero and negative pids do not name one process, so they are refused before any call.
    if (pid <= 0) return std::nullopt;
    // pidfd_open's descriptors are always close-on-exec.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) return std::nullopt;
    return PidFd(pid, UniqueFd(static_cast<int>(fd)));
}

std::optional<PidFd> PidFd::openIdentified(pid_t pid, const ProcessStartTime& expected) {
    auto handle = open(pid);
    if (!handle) return std::nullopt;
    auto stat = ProcessStat::read(pid);
    if (!stat || stat->pid != pid) return std::nullopt;
    auto start = stat->startTime();
    if (!start || *start != expected) return std::nullopt;
    // Still unreaped through the handle: the pid was never free between the open and the read,
    // so the start time just read is the pinned process's.
    if (!handle->running()) return std::nullopt;
    return handle;
}

bool PidFd::sendSignal(int signal) const {
    if (!fd_) return false;
    return ::syscall(SYS_pidfd_send_signal, fd_.get(), signal, nullptr, 0) == 0;
}

// Signal 0 delivers nothing: the call succeeds only while the pinned process can still be
// signalled.
bool PidFd::running() const { return sendSignal(0); }

bool PidFd::exited() const { return waitForExit(std::chrono::milliseconds(0)); }

bool PidFd::waitForExit(std::chrono::milliseconds timeout) const {
    // A handle without a descriptor counts as exited.
    if (!fd_) return true;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Once the deadline has passed, poll gets zero and only checks, without waiting.
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        pollfd entry{fd_.get(), POLLIN, 0};
        // The timeout is capped at 2^30 ms so that the cast to int cannot overflow; a longer
        // timeout ends at the cap and returns false.
        int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (ready > 0) return true;
        if (ready == 0) return false;
        // An interrupted poll retries with the time left to the deadline; any other error reports
        // not exited.
        if (errno != EINTR) return false;
    }
}

}  // namespace TessivaneSensors
