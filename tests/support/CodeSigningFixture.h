#pragma once

// Signing fixtures for tests: a development identity made at run time (no private key is ever
// stored in the tree) and minimal application bundles to seal with it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "TessivaneSensors/platform/codesign/CodeSigningCertificate.h"
#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"
#include "TessivaneSensors/platform/codesign/CodeSigningResult.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"

namespace TessivaneSensors::Testing {

/// Marker OIDs that requirement texts test.
inline constexpr const char* developerIdAuthorityMarker = "1.2.840.113635.100.6.2.6";
inline constexpr const char* developerIdApplicationMarker = "1.2.840.113635.100.6.1.13";
inline constexpr const char* appStoreMarker = "1.2.840.113635.100.6.1.9";
inline constexpr const char* testFlightMarker = "1.2.840.113635.100.6.1.25.1";

/// An anchor, a Developer ID intermediate, a leaf for `team` and a notary, with a trust store
/// that trusts the anchor and the notary.
struct SigningIdentity {
    explicit SigningIdentity(const std::string& team = "Q7M2VX9KLT",
                             std::vector<std::string> leafMarkers = {developerIdApplicationMarker},
                             std::vector<std::string> intermediateMarkers = {developerIdAuthorityMarker});

    CodeSigningKey anchor, intermediate, leaf, notary;
    CodeSigningCertificate intermediateCertificate, leafCertificate;
    TrustStore trust;

    /// Leaf first, then the intermediate.
    std::vector<CodeSigningCertificate> chain() const { return {leafCertificate, intermediateCertificate}; }

    /// Seals `bundle` as `identifier` (and staples a ticket when `notarize`); throws on failure.
    void seal(const std::filesystem::path& bundle, const std::string& identifier, bool notarize = true) const;
};

using PlistValue = std::variant<std::string, bool>;

/// An XML property list of one dictionary holding `entries` in order.
std::string infoPlist(const std::vector<std::pair<std::string, PlistValue>>& entries);

/// Creates `bundle` with Contents/Info.plist (`plist`) and Contents/MacOS/`executable` holding a
/// copy of `executableSource` (mode 0755; a program of this build as `bundledProgram` gives it),
/// or a small shell script when it is empty.
void makeBundle(const std::filesystem::path& bundle, const std::string& plist,
                const std::string& executable, const std::filesystem::path& executableSource = {});

/// `source`, when it is a program of this build, as the build's bundles hold their programs:
/// without symbols and debugging sections (objcopy --strip-all, when the build found objcopy),
/// made once per program in this process. Any other file is given back as it is. Every peer
/// check hashes every byte sealed: a test program sealed with its debugging sections would be
/// many times the size of a real bundle's.
std::filesystem::path bundledProgram(const std::filesystem::path& source);

/// Returns once the kernel's coarse clock has passed every status-change time in `tree`, so that
/// a verification starting now may be cached.
void waitUntilChangesSettle(const std::filesystem::path& tree);

/// One step of `shortOfDescriptors`.
using DescriptorStep = std::function<CodeSigningResult()>;

/// Runs `steps` one after the other in a child forked from a quiet moment (`forkWhenQuiet`) and
/// returns what each step returned there; throws when the child hangs or fails. The first step runs with room for only `extra` more descriptors (its opens fail with
/// EMFILE beyond that; every descriptor the process holds stays open), every later one with the
/// limit this process has.
std::vector<CodeSigningResult> shortOfDescriptors(std::size_t extra, const std::vector<DescriptorStep>& steps);

}  // namespace TessivaneSensors::Testing
