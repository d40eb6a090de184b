#pragma once

// The one result of every code-signing operation: sealing, static checks and peer checks.
// It carries a machine-readable code and a short English message meant for logs; callers
// decide on the code, never on the message text.

#include <string>
#include <string_view>

#include "TessivaneSensors/platform/DescriptorExhaustion.h"

namespace TessivaneSensors {

/// Why a code-signing operation did not succeed. `none` means success. The numbers are stable:
/// callers may log them as the status of a failed check.
enum class CodeSigningError {
    none = 0,
    invalidArgument = 1,         ///< the caller passed something unusable (empty identifier, bad key)
    ioError = 2,                 ///< a file could not be read or written for a reason other than below,
                                 ///< such as a want of permission, descriptors or memory
    notFound = 3,                ///< the bundle path does not exist
    notABundle = 4,              ///< not a "<Name>.app/Contents/Info.plist" bundle with a main executable
    unsealed = 5,                ///< the bundle carries no seal in "Contents/_CodeSignature"
    malformedSeal = 6,           ///< the seal files exist but cannot be read as a seal
    unsupportedMember = 7,       ///< a member no seal covers (a device, socket or pipe, a name that is
                                 ///< not UTF-8), anything in the seal folder but the seal's own
                                 ///< files, or a symbolic link where a strict check allows none
    limitExceeded = 8,           ///< the bundle is deeper or holds more members than a seal may cover
    sealBroken = 9,              ///< a member was added, removed or changed after sealing
    architectureMismatch = 10,   ///< the main executable is not of the sealed architecture
    invalidSignature = 11,       ///< a signature or certificate in the chain does not verify
    untrustedAnchor = 12,        ///< the chain does not end at an anchor of the trust store
    nestedCodeInvalid = 13,      ///< a nested bundle is not validly sealed
    requirementUnsatisfied = 14, ///< the seal is valid but does not meet the requirement
    peerUnavailable = 15,        ///< the socket has no peer process that can be examined
    peerUserMismatch = 16,       ///< the peer runs as another user than this process
    peerChanged = 17,            ///< the peer process exited or was replaced during the check
    peerNamespaceMismatch = 18,  ///< the peer lives in another user namespace than this process
    peerTraced = 19,             ///< the peer is being traced (a debugger could run any code in it)
    peerForeignCode = 20,        ///< the peer runs code from outside its seal and the system libraries
    peerConnectionNotHeld = 21,  ///< the peer process does not hold this connection as its own
                                 ///< (another process holds it, or it was kept across an exec)
    peerFiltered = 22,           ///< the peer runs under system-call filters (seccomp filter mode),
                                 ///< whose supervisor could plant descriptors in it
    peerNotAccepted = 23,        ///< no process holds the other end yet (a server has not accepted
                                 ///< the connection) or any more (it was closed)
    belowMinimumBuild = 24,      ///< the seal is valid and meets the requirement, but the bundle is
                                 ///< an older release than the trust store's minimum build for its
                                 ///< identifier (or does not say which release it is)
};

/// The stable name of an error code ("sealBroken"), for logs and the signing tool.
std::string_view codeSigningErrorName(CodeSigningError error);

/// Success, or an error code with a message that says what failed.
struct CodeSigningResult {
    CodeSigningError error = CodeSigningError::none;
    std::string message;
    /// The errno of the system call whose failure this is, when it is one (0 otherwise).
    int systemError = 0;
    /// Set by a peer check that lost its peer before any rule judged it: the process exited or
    /// is exiting, the connection broke, or a server did not accept in time. Such a failure is
    /// no verdict on who the peer is; every other failure of a peer check is one, even when the
    /// peer has gone since.
    bool peerLost = false;

    bool ok() const { return error == CodeSigningError::none; }
    explicit operator bool() const { return ok(); }
    /// Whether this failure is a passing want of descriptors or memory (`isResourceExhaustion`):
    /// it says nothing of the code checked, may pass when tried again, and is never remembered.
    bool passing() const { return !ok() && isResourceExhaustion(systemError); }

    static CodeSigningResult success() { return {}; }
    static CodeSigningResult failure(CodeSigningError error, std::string message, int systemError = 0) {
        return {error, std::move(message), systemError};
    }
};

}  // namespace TessivaneSensors
