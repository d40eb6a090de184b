#pragma once

// Programs sealed at run time for the peer-trust tests of this folder: copies of the socket peer
// program (tools/tessivane-socket-peer) in application bundles, sealed as the companion or the main application by a signing identity
// that this test process trusts, or by one it does not, or not sealed at all; and sealed by the
// trusted identity as releases older than the trust store's minimum build.

#include <filesystem>

#include "support/CodeSigningFixture.h"
#include "support/LentSocket.h"
#include "support/TestSupport.h"

namespace TessivaneSensors::Testing {

struct SealedPrograms {
    /// The minimum build the trust store sets for the companion and the main application, and
    /// the release of the programs sealed as them unless said otherwise.
    static constexpr const char* minimumVersion = "1.1.0";
    static constexpr const char* minimumBuild = "1";

    TempDir dir;
    SigningIdentity trusted;
    SigningIdentity stranger;
    std::filesystem::path companion;          ///< sealed as the companion, trusted anchor
    std::filesystem::path application;        ///< sealed as the main application, trusted anchor
    std::filesystem::path strangerCompanion;  ///< sealed as the companion by an untrusted anchor
    std::filesystem::path unsealed;           ///< the same program in a bundle without a seal
    std::filesystem::path olderCompanion;     ///< sealed as the companion, release 1.0.0 (1)
    std::filesystem::path olderApplication;   ///< sealed as the main application, release 1.1.0 (0.9)

    SealedPrograms();
};

/// The programs of this test process. The first call also writes a trust store trusting
/// `trusted` and points the process-wide trust store at it, so it must come before the first
/// peer check of the process.
const SealedPrograms& sealedPrograms();

/// The socket peer program as built, outside any bundle.
std::filesystem::path socketPeerProgram();

/// Options for a child that runs `program` (a socket peer) for a minute behind a socket at
/// `socketPath`.
LentSocket::Options lend(const std::filesystem::path& program, const std::filesystem::path& socketPath,
                         LentSocket::Mode mode = LentSocket::Mode::listen,
                         std::optional<uid_t> user = std::nullopt);

}  // namespace TessivaneSensors::Testing
