/*
 * Builds a PeerIdentity from what the kernel shows of a process: a pid from the socket's peer
 * credentials, its start time and code and stack layout from its stat line, and the device and
 * inode of the program file behind its exe link. Every path ends in identityOf, which refuses an
 * exited process or a withheld layout. unchanged() builds the identity afresh by pid and compares
 * every field.
 */
#include "TessivaneSensors/platform/codesign/PeerIdentity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>

#include "TessivaneSensors/platform/process/ProcessStat.h"

namespace TessivaneSensors {

namespace {

// Both the stat read and the exe status must have succeeded before this is called, since it takes
// the status as given.
std::optional<PeerIdentity> identityOf(const std::optional<ProcessStat>& stat, const struct stat& executable) {
    // Zeros in the layout fields mean the kernel withheld them: exec could not be told apart.
    if (!stat || stat->exited() || (stat->startCode == 0 && stat->startStack == 0)) return std::nullopt;
    PeerIdentity identity;
    identity.pid = stat->pid;
    identity.startTicks = stat->startTicks;
    identity.executableDevice = executable.st_dev;
    identity.executableInode = executable.st_ino;
    identity.startCode = stat->startCode;
    identity.endCode = stat->endCode;
    identity.startStack = stat->startStack;
    return identity;
}

}  // namespace

std::optional<PeerIdentity> PeerIdentity::of(int socket, int* error) {
    if (error) *error = 0;
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    // A short credential structure or a pid of 0 or less gives absent with error still 0: no
    // system call failed.
    if (length != sizeof credentials || credentials.pid <= 0) return std::nullopt;
    return ofProcess(credentials.pid, error);
}

std::optional<PeerIdentity> PeerIdentity::ofProcess(pid_t pid, int* error) {
    if (error) *error = 0;
    if (pid <= 0) return std::nullopt;
    int failed = 0;
    const auto stat = ProcessStat::read(pid, failed);
    if (!stat) {
        // A malformed stat line is the process's business; a failed system call may be ours.
        if (error && failed != EINVAL) *error = failed;
        return std::nullopt;
    }
    struct stat executable {};
    // A stat line naming another pid is refused like a malformed one, leaving error at 0.
    if (stat->pid != pid) return std::nullopt;
    // stat follows the exe link, so the device and inode are those of the program file, not of the
    // link.
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &executable) != 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    return identityOf(stat, executable);
}

std::optional<PeerIdentity> PeerIdentity::ofProcessDirectory(int procPidDirectory) {
    struct stat executable {};
    return ofProcessDirectory(procPidDirectory, executable);
}

std::optional<PeerIdentity> PeerIdentity::ofProcessDirectory(int procPidDirectory, struct stat& executable) {
    const auto stat = ProcessStat::readAt(procPidDirectory);
    // No errno is kept here: any failed read of stat or of exe simply gives absent.
    if (!stat || ::fstatat(procPidDirectory, "exe", &executable, 0) != 0) return std::nullopt;
    return identityOf(stat, executable);
}

bool PeerIdentity::unchanged() const {
    // A process that can no longer be read counts as changed, just like one that has exited.
    const auto now = ofProcess(pid);
    return now && *now == *this;
}

}  // namespace TessivaneSensors
