#pragma once

// The one result of every code-signing operation: sealing, static checks and peer checks.
// It carries a machine-readable code and a short English message meant for logs; callers
// decide on the code, never on the message text.

#include <string>
#include <string_view>

namespace TessivaneSensors {

/// Why a code-signing operation did not succeed. `none` means success.
enum class CodeSigningError {
    none,
    invalidArgument,        ///< the caller passed something unusable (empty identifier, bad key)
    ioError,                ///< a file could not be read or written for a reason other than below
    notFound,               ///< the bundle path does not exist
    notABundle,             ///< not a "<Name>.app/Contents/Info.plist" bundle with a main executable
    unsealed,               ///< the bundle carries no seal in "Contents/_CodeSignature"
    malformedSeal,          ///< the seal files exist but cannot be read as a seal
    unsupportedMember,      ///< a symbolic link, device, socket or pipe where none may be
    limitExceeded,          ///< the bundle is deeper or holds more members than a seal may cover
    sealBroken,             ///< a member was added, removed or changed after sealing
    architectureMismatch,   ///< the main executable is not of the sealed architecture
    invalidSignature,       ///< a signature or certificate in the chain does not verify
    untrustedAnchor,        ///< the chain does not end at an anchor of the trust store
    nestedCodeInvalid,      ///< a nested bundle is not validly sealed
    requirementUnsatisfied, ///< the seal is valid but does not meet the requirement
    peerUnavailable,        ///< the socket has no peer process that can be examined
    peerUserMismatch,       ///< the peer runs as another user than this process
    peerChanged,            ///< the peer process exited or was replaced during the check
};

/// The stable name of an error code ("sealBroken"), for logs and the signing tool.
std::string_view codeSigningErrorName(CodeSigningError error);

/// Success, or an error code with a message that says what failed.
struct CodeSigningResult {
    CodeSigningError error = CodeSigningError::none;
    std::string message;

    bool ok() const { return error == CodeSigningError::none; }
    explicit operator bool() const { return ok(); }

    static CodeSigningResult success() { return {}; }
    static CodeSigningResult failure(CodeSigningError error, std::string message) {
        return {error, std::move(message)};
    }
};

}  // namespace TessivaneSensors
