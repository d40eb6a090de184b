#pragma once

// Sealing of application bundles ("<Name>.app/Contents/Info.plist", "Contents/MacOS/<executable>").
// The seal lives in "Contents/_CodeSignature/":
//   "CodeDirectory"  JSON: format version, identifier, team identifier, architecture of the main
//                    executable, its name, and every other member of the bundle (relative path,
//                    type, permission bits, size and SHA-256; a symbolic link's target text), so
//                    that an added, removed or changed member breaks the seal;
//   "CodeSignature"  JSON: the certificate chain (leaf first) and the leaf key's Ed25519 signature
//                    over the exact bytes of "CodeDirectory";
//   "CodeTicket"     optional JSON: a notarisation ticket, the notary key's signature over the
//                    SHA-256 of "CodeDirectory" with the identifier and team.
// A seal covers at most 65536 members, 64 folder levels and 1 GiB of file contents; nothing in
// the seal folder is covered, so checks refuse anything there but these three files.
// Only the signing tool and tests seal; the program verifies (`CodeCheck`).

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/platform/codesign/CodeSigningCertificate.h"
#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"
#include "TessivaneSensors/platform/codesign/CodeSigningResult.h"

namespace TessivaneSensors {

class BundleSeal {
public:
    static constexpr std::string_view directory = "Contents/_CodeSignature";
    static constexpr std::string_view codeDirectoryFile = "CodeDirectory";
    static constexpr std::string_view signatureFile = "CodeSignature";
    static constexpr std::string_view ticketFile = "CodeTicket";

    /// Seals `bundle` under `identifier`, signed by `leafKey`, whose certificate must be the
    /// first of `chain` and carry the team identifier as its subject "OU". Replaces an earlier
    /// seal (and drops its ticket). Refuses bundles with members a seal cannot cover (devices,
    /// sockets, pipes) or beyond the walk's limits. `entitlements` are names the seal grants
    /// the code (what `CodeCheck::ownEntitlement` answers).
    static CodeSigningResult seal(const std::filesystem::path& bundle, std::string_view identifier,
                                  const CodeSigningKey& leafKey,
                                  const std::vector<CodeSigningCertificate>& chain,
                                  std::vector<std::string> entitlements = {});

    /// Staples a notarisation ticket for the bundle's current code directory, signed by
    /// `notaryKey`. The bundle must already be sealed.
    static CodeSigningResult notarize(const std::filesystem::path& bundle,
                                      const CodeSigningKey& notaryKey);
};

}  // namespace TessivaneSensors
