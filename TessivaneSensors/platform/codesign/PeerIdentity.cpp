#include "TessivaneSensors/platform/codesign/PeerIdentity.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "TessivaneSensors/platform/process/ProcessStat.h"

namespace TessivaneSensors {

namespace {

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

std::optional<PeerIdentity> PeerIdentity::of(int socket) {
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials || credentials.pid <= 0)
        return std::nullopt;
    return ofProcess(credentials.pid);
}

std::optional<PeerIdentity> PeerIdentity::ofProcess(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const auto stat = ProcessStat::read(pid);
    struct stat executable {};
    if (!stat || stat->pid != pid || ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &executable) != 0)
        return std::nullopt;
    return identityOf(stat, executable);
}

std::optional<PeerIdentity> PeerIdentity::ofProcessDirectory(int procPidDirectory) {
    struct stat executable {};
    return ofProcessDirectory(procPidDirectory, executable);
}

std::optional<PeerIdentity> PeerIdentity::ofProcessDirectory(int procPidDirectory, struct stat& executable) {
    const auto stat = ProcessStat::readAt(procPidDirectory);
    if (!stat || ::fstatat(procPidDirectory, "exe", &executable, 0) != 0) return std::nullopt;
    return identityOf(stat, executable);
}

bool PeerIdentity::unchanged() const {
    const auto now = ofProcess(pid);
    return now && *now == *this;
}

}  // namespace TessivaneSensors
