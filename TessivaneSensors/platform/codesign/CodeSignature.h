#pragma once

// What a verified seal says about a bundle: the facts a requirement text is evaluated against.
// A value of this type only ever comes out of a successful verification (`CodeCheck::verify`).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/platform/codesign/CodeSigningCertificate.h"

namespace TessivaneSensors {

struct CodeSignature {
    std::string identifier;       ///< the signing identifier, e.g. "com.zarvik.orvanta.sensors"
    std::string teamIdentifier;   ///< equals the leaf certificate's subject OU
    std::string architecture;     ///< of the main executable: "x86_64", "arm64", ... or "none"
    std::string executable;       ///< the main executable's name in Contents/MacOS
    std::string codeDirectoryHash;  ///< lower-case hex SHA-256 of the sealed code directory
    /// The verified chain, leaf first (index 0 = "leaf", 1 = its issuer, ...). Its last
    /// certificate was signed by an anchor of the trust store.
    std::vector<CodeSigningCertificate> certificates;
    bool anchored = false;        ///< the chain ends at a trust-store anchor (always, once verified)
    bool notarized = false;       ///< a ticket for this code directory signed by a trusted notary
    /// Device and inode of the main executable file whose bytes were verified: a running
    /// process proves it runs this file by the same pair.
    std::uint64_t executableDevice = 0;
    std::uint64_t executableInode = 0;
    /// Entitlement names granted by the seal, sorted.
    std::vector<std::string> entitlements;
    /// "CFBundleShortVersionString" and "CFBundleVersion" of the bundle's Info.plist as sealed,
    /// from the very bytes that were verified (never read again afterwards); absent when the
    /// key is missing or not text.
    std::optional<std::string> version, build;

    bool hasEntitlement(std::string_view name) const {
        return std::binary_search(entitlements.begin(), entitlements.end(), name);
    }
};

}  // namespace TessivaneSensors
