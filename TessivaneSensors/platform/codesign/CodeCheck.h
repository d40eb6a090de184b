#pragma once

// Static and dynamic code checks: does this bundle, or the process at the other end of this
// socket, carry a valid seal that meets a requirement? Every check that cannot verify refuses.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "TessivaneSensors/platform/codesign/CodeSignature.h"
#include "TessivaneSensors/platform/codesign/CodeSigningResult.h"
#include "TessivaneSensors/platform/codesign/PeerIdentity.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"

namespace TessivaneSensors {

class VerifiedBundleCache;

/// Check flags, with the platform's values so callers can pass the numbers they are given.
namespace CodeCheckFlags {
/// Accepted for compatibility: an executable has one architecture here, and the sealed
/// architecture is always compared with the executable's own.
inline constexpr std::uint32_t checkAllArchitectures = 1;
/// Every nested bundle ("*.app", "*.appex", "*.xpc", "*.framework", "*.bundle", "*.plugin" below
/// the bundle's Contents) must carry a valid seal of its own, anchored in the same store.
inline constexpr std::uint32_t checkNestedCode = 8;
/// Symbolic links anywhere in the bundle are refused (without it, a sealed link whose target
/// text is unchanged passes; unknown entries in the seal folder are refused either way).
inline constexpr std::uint32_t strictValidate = 16;
/// Accepted for compatibility: checks never use the network.
inline constexpr std::uint32_t noNetworkAccess = 536870912;
/// The flags of the update road's checks of a downloaded or installed copy (536870937).
inline constexpr std::uint32_t installation =
    checkAllArchitectures | checkNestedCode | strictValidate | noNetworkAccess;
}  // namespace CodeCheckFlags

class CodeCheck {
public:
    /// Verifies the seal of the bundle at `bundle` (its directory, e.g. ".../Foo.app") without
    /// a requirement: members against the code directory, the leaf's signature over it, the
    /// chain up to a trust-store anchor, the architecture, nested code with `checkNestedCode`,
    /// and whether a trusted notarisation ticket is stapled. The bundle path itself is not
    /// followed through a final symbolic link, and no member is. The seal's signature and chain,
    /// then every member's name, type, permission bits and size, are checked before any member
    /// is read, so a bogus bundle is refused without hashing its contents.
    static std::optional<CodeSignature> verify(const std::filesystem::path& bundle,
                                               std::uint32_t flags, const TrustStore& trust,
                                               CodeSigningResult* result = nullptr);

    /// Whether a check holds a bundle to the trust store's minimum build for its identifier.
    enum class MinimumBuildRule {
        enforced,
        /// For a look at a copy that is to be replaced: an older release installed must still
        /// be recognised, so that an update can take its place.
        ignored,
    };

    /// `verify`, then the requirement: `requirementUnsatisfied` when the valid seal does not
    /// meet it; then, unless `minimumBuild` is `ignored`, `checkMinimumBuild`.
    static CodeSigningResult checkStaticCode(const std::filesystem::path& bundle,
                                             const SigningRequirement& requirement,
                                             std::uint32_t flags, const TrustStore& trust,
                                             MinimumBuildRule minimumBuild = MinimumBuildRule::enforced);

    /// Whether the verified `signature` is of a release at or above the minimum build `trust`
    /// sets for its identifier (its version, or with an equal version its build, not lower, as
    /// `compareVersions` orders them): `belowMinimumBuild`, naming the bundle's version and build
    /// and the minimum, when it is lower or its sealed Info.plist names no version or build as
    /// text. Every release passes when the store sets no minimum for the identifier.
    static CodeSigningResult checkMinimumBuild(const CodeSignature& signature, const TrustStore& trust);

    /// The dynamic check of the process at the other end of a connected Unix socket: its
    /// credentials (SO_PEERCRED) must name this process's effective user; it must live in this
    /// process's user namespace, not be traced, and run under no system-call filter (whose
    /// supervisor could plant descriptors in it), whatever filters this process runs under; its
    /// running executable (/proc/<pid>/exe) must be the main executable of a "<Name>.app" bundle,
    /// the very file that was verified; the bundle must pass `verify` (through `cache`, which also
    /// remembers a refusal for a short while) and meet `requirement`; every file-backed
    /// executable mapping must be that executable or a system library (`RunningCode`); and the
    /// process must be the same one, running the same program in the same address space, at the
    /// end of the check as at its start, so that neither a reused process id nor an exec during
    /// the check can pass. The bundle must also pass `checkMinimumBuild`.
    static CodeSigningResult checkPeer(int socket, const SigningRequirement& requirement,
                                       const TrustStore& trust, VerifiedBundleCache& cache,
                                       std::uint32_t flags = CodeCheckFlags::noNetworkAccess);

    /// `checkPeer` for a connection whose peer was recorded as `recorded` when the connection
    /// began (right after accept or connect): the peer must still be exactly that when the
    /// check starts and when it ends.
    static CodeSigningResult checkPeer(int socket, const SigningRequirement& requirement,
                                       const TrustStore& trust, VerifiedBundleCache& cache,
                                       const PeerIdentity& recorded,
                                       std::uint32_t flags = CodeCheckFlags::noNetworkAccess);

    /// `checkPeer` that records the peer as it finds it when the check starts, for a caller
    /// that checks right after accept or connect: on success `recorded` holds that identity, to
    /// compare again (`PeerIdentity::unchanged`) once the request or reply has been read. Saves
    /// the caller a separate record just before the check.
    static CodeSigningResult checkPeerRecording(int socket, const SigningRequirement& requirement,
                                                const TrustStore& trust, VerifiedBundleCache& cache,
                                                PeerIdentity& recorded,
                                                std::uint32_t flags = CodeCheckFlags::noNetworkAccess);
    static CodeSigningResult checkPeerRecording(int socket, const SigningRequirement& requirement,
                                                PeerIdentity& recorded);

    /// The peer recorded as `recorded` by a successful check, looked at again once the request
    /// (or reply) has been read and before it is acted on: it must still be that very process,
    /// running the same program in the same address space, untraced, and its running code must
    /// still pass the rules of the check (`RunningCode`, with the code range recorded then), so
    /// that code mapped since the check, such as a library it opened late, is judged too.
    /// A failure that only a vanishing peer causes (it is gone, exiting or no longer the same
    /// process: `peerUnavailable` or `peerChanged`) is marked `peerLost` when the process has
    /// indeed exited or is exiting; a verdict on its tracer or its code stays a verdict.
    static CodeSigningResult checkPeerAgain(const PeerIdentity& recorded);

    /// The check a client makes of the server it has just connected to: `checkPeerRecording`,
    /// where a server that passes every other rule but has not accepted the connection yet (so
    /// that it cannot be seen holding it) is given what is left of `secondsToAccept`, counted
    /// from the start of the check, to do so and then checked again. The failure is marked
    /// `peerLost` when no rule judged the server: it did not accept in time, or it went away
    /// before any verdict (see `checkPeerAgain`). `acceptTimedOut` (when given) is set when the
    /// server was waited for, with time left, and did not accept within it (it is busy or
    /// stalled): the time ran out on the server, not on the check itself.
    static CodeSigningResult checkServerRecording(int socket, const SigningRequirement& requirement,
                                                  const TrustStore& trust, VerifiedBundleCache& cache,
                                                  double secondsToAccept, PeerIdentity& recorded,
                                                  bool* acceptTimedOut = nullptr);
    static CodeSigningResult checkServerRecording(int socket, const SigningRequirement& requirement,
                                                  double secondsToAccept, PeerIdentity& recorded,
                                                  bool* acceptTimedOut = nullptr);

    /// `checkPeer` with the process-wide trust store and cache.
    static CodeSigningResult checkPeer(int socket, const SigningRequirement& requirement);
    static CodeSigningResult checkPeer(int socket, const SigningRequirement& requirement,
                                       const PeerIdentity& recorded);

    /// Whether this process's own code carries the entitlement `name`: true only when the running
    /// executable is the main executable of a validly sealed "<Name>.app" bundle (anchored in
    /// `trust`) whose seal grants `name`. Every failure to find or verify the seal answers false.
    static bool ownEntitlement(std::string_view name, const TrustStore& trust);
    /// `ownEntitlement` with the process-wide trust store.
    static bool ownEntitlement(std::string_view name);

private:
    static CodeSigningResult checkPeerRecorded(int socket, const SigningRequirement& requirement,
                                               const TrustStore& trust, VerifiedBundleCache& cache,
                                               const PeerIdentity* recorded, std::uint32_t flags,
                                               PeerIdentity* observed);
};

}  // namespace TessivaneSensors
