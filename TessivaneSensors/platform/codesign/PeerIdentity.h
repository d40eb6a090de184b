#pragma once

// The identity of the process at the other end of a connected Unix socket, taken at one moment:
// which process it is (its id and start time, so a reused id differs), which program file it
// runs (device and inode of /proc/<pid>/exe) and where that program's address space was laid
// out (code and stack start from /proc/<pid>/stat, drawn afresh at random by every exec, so
// even an exec of the same file shows).
//
// A peer check is about the code running at one moment, and a process can exec another program
// while keeping its connection. So both ends record the peer's identity as soon as the
// connection exists and compare it again after the verdict and after the request (or reply),
// when the peer's running code is judged again too (`CodeCheck::checkPeerAgain`): any
// difference refuses the connection. Linux records nothing earlier than that: a connection
// made just before an exec looks the same as one made by the program itself.

#include <sys/types.h>

struct stat;

#include <cstdint>
#include <optional>

namespace TessivaneSensors {

struct PeerIdentity {
    pid_t pid = 0;
    std::uint64_t startTicks = 0;
    std::uint64_t executableDevice = 0;
    std::uint64_t executableInode = 0;
    std::uint64_t startCode = 0;
    std::uint64_t endCode = 0;
    std::uint64_t startStack = 0;

    friend bool operator==(const PeerIdentity&, const PeerIdentity&) = default;

    /// The identity of the peer process of `socket` now. Absent when the socket has no peer
    /// process, when the process has exited, when its details are withheld from this process
    /// (another user's process, or one made non-dumpable), or when a system call failed: then
    /// `error` (when given) is set to its errno, else to 0, so that a want of descriptors or
    /// memory can be told from a peer that cannot be examined.
    static std::optional<PeerIdentity> of(int socket, int* error = nullptr);

    /// The identity of process `pid` now; absent as above.
    static std::optional<PeerIdentity> ofProcess(pid_t pid, int* error = nullptr);

    /// The identity of the process whose /proc folder is open at `procPidDirectory`.
    static std::optional<PeerIdentity> ofProcessDirectory(int procPidDirectory);
    /// The same, with the status of the executable it names in `executable`.
    static std::optional<PeerIdentity> ofProcessDirectory(int procPidDirectory, struct stat& executable);

    /// Whether the process is still this one, running the same program in the same address
    /// space: false when it has exited or exec'd since.
    bool unchanged() const;

};

}  // namespace TessivaneSensors
