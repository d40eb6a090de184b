#pragma once

// Who holds the other end of a connected Unix socket. The kernel's peer credentials name the
// process that called connect() or listen(), which is not necessarily a process that holds the
// connection now: a forked child may have accepted it, the descriptor may have been handed to a
// helper, or the process may have exec'd another program that inherited it. A peer check
// therefore also asks the kernel for the peer socket itself (NETLINK_SOCK_DIAG, which names the
// socket at the other end by inode) and requires that the examined process holds that socket
// with close-on-exec set: a descriptor that survived an exec never has it, and a sealed program
// opens its own ends with it.

#include <cstdint>
#include <optional>

namespace TessivaneSensors::ConnectionEnd {

/// The inode of the socket at the other end of the connected Unix socket `socket`: 0 while no
/// process can hold that end (a connection still waiting in a listener's queue has no inode
/// before it is accepted, and a closed end has none left); absent when `socket` is no
/// connected Unix socket or the kernel does not say.
std::optional<std::uint64_t> peerSocketInode(int socket);

/// How the process whose /proc folder is open at `procPidDirectory` holds the socket `inode`,
/// judged by its lowest-numbered descriptor of that socket (descriptors are looked at in
/// ascending order, and the look ends there). Close-on-exec on that copy proves the process
/// made it after its last exec: copies from before an exec lack the flag, and a copy made
/// since is made by the process's own code.
///
/// Judging the lowest copy alone holds for a sealed peer on two conditions:
///  - no sealed program duplicates a descriptor it did not make itself, so that any copy below
///    the one it made would have to come from elsewhere, and
///  - no other process shares the sealed program's descriptor table (`SealedProgramStart`), so
///    that nothing but its own code can put a copy in it, or replace the one it made.
/// A listing that is not in ascending order (no /proc lists so) is refused as `unavailable`.
enum class Holding {
    notHeld,           ///< none of its descriptors is that socket
    heldAcrossExec,    ///< its lowest descriptor of it lacks close-on-exec
    heldCloseOnExec,   ///< its lowest descriptor of it has close-on-exec set
    unavailable,       ///< its descriptors cannot be read (or are not listed in ascending order)
};
Holding holding(int procPidDirectory, std::uint64_t inode);

/// What `awaitHolder` found.
enum class Await {
    look,         ///< the other end is held (in whatever way), or cannot be looked for: judge it
    notAccepted,  ///< the time ran out before the connection was even accepted
    broken,       ///< the connection was reset or hung up: the server is gone or closed it
};

/// Waits, for at most `seconds`, until the process named by the peer credentials of the
/// connected socket `socket` holds the other end. A client connects before the server has
/// accepted, and until then the other end sits in the listener's queue, in no process's
/// descriptors. Returns at once when the other end is found held or cannot be looked for
/// (`look`, so that the peer check judges what it finds), as soon as the socket reports a
/// reset or hang-up (`broken`), and `notAccepted` when the time ran out before the connection
/// was even accepted (the server is busy or stalled); accepted by then but not held by the
/// named process gives `look`. Looks again after waits that grow from 0.1 ms to 4 ms.
Await awaitHolder(int socket, double seconds);

}  // namespace TessivaneSensors::ConnectionEnd
