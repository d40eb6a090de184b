#pragma once

// A cache of verified bundles, so that a peer check on every connection does not hash an
// unchanged bundle again.
//
// Soundness: a stored result is reused only when a walk of the whole bundle (no hashing, only
// lstat/fstat) finds exactly the same members with the same device, inode, type, permission
// bits, owner, link count, size, modification time and status-change time, including the
// bundle folder, every sub-folder and the seal files. Content cannot change without the
// status-change time changing, and no process can set that time back. A result is stored
// only when every member's status-change time lies before the moment the verification began
// (on the kernel's coarse clock that stamps those times), so a change made in the same clock
// tick as the hashing cannot hide behind an equal time. The check of a stored result takes
// the status of each entry walked, in walk order (folders before what they hold): a folder
// whose status is unchanged has the same entries, so nothing can have been added. Results are
// kept per bundle path, flags and trust store; failures are never stored as results.
//
// Refusals of peer checks are remembered apart, for a few seconds, by the bundle path and the
// identities of its seal files (device, inode, size, modification and status-change times of
// the code directory and the signature), with the flags and the trust store: a process that
// connects again and again with a bogus bundle costs its verification once, however it touches
// its executable or members in between. Only sealing anew (or the memory fading) gets the
// bundle verified again.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "TessivaneSensors/platform/codesign/CodeSignature.h"
#include "TessivaneSensors/platform/codesign/CodeSigningResult.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"

namespace TessivaneSensors {

class VerifiedBundleCache {
public:
    /// Holds at most `capacity` bundles (the least recently used one goes first) and remembers
    /// refusals for `refusalSeconds`.
    explicit VerifiedBundleCache(std::size_t capacity = 16, double refusalSeconds = 5.0);
    ~VerifiedBundleCache();
    VerifiedBundleCache(const VerifiedBundleCache&) = delete;
    VerifiedBundleCache& operator=(const VerifiedBundleCache&) = delete;

    /// The process-wide cache of the peer checks.
    static VerifiedBundleCache& shared();

    struct RefusalKey;

    /// `CodeCheck::verify`, answered from the cache when the bundle is provably unchanged.
    /// Safe to call from several threads.
    /// With `requirement`, a verification that has to be made refuses a seal that cannot meet
    /// it before walking the bundle (the caller still tests it against the answer).
    /// With `keyBeforeVerifying`, a verification that has to be made first takes the bundle's
    /// refusal key there, so that a refusal can be remembered under the seal it was made for;
    /// an answer from the cache leaves it untouched.
    std::optional<CodeSignature> verify(const std::filesystem::path& bundle, std::uint32_t flags,
                                        const TrustStore& trust,
                                        CodeSigningResult* result = nullptr,
                                        const SigningRequirement* requirement = nullptr,
                                        RefusalKey* keyBeforeVerifying = nullptr);

    /// What a remembered refusal is known by.
    struct RefusalKey {
        std::string bundle;
        /// For the code directory, then the signature: device, inode, size, modification and
        /// status-change times (seconds, nanoseconds); zeros for a file that is not there.
        std::array<std::int64_t, 14> seal{};
        std::uint32_t flags = 0;
        std::string trust;  ///< the trust store's fingerprint
        friend bool operator==(const RefusalKey&, const RefusalKey&) = default;

        /// The key of the bundle at `bundle` (its normal form) now.
        static RefusalKey of(const std::filesystem::path& bundle, std::uint32_t flags, const TrustStore& trust);
    };
    /// Whether any refusal is remembered at all: when none is, a check need not take the key.
    bool remembersRefusals();
    /// The refusal remembered for `key` when it is younger than `refusalSeconds`.
    std::optional<CodeSigningResult> recentRefusal(const RefusalKey& key);
    void rememberRefusal(const RefusalKey& key, const CodeSigningResult& refusal);

    std::size_t hits() const;         ///< answers taken from the cache
    std::size_t stores() const;       ///< results stored after a full verification
    std::size_t refusalHits() const;  ///< refusals answered from memory
    void clear();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace TessivaneSensors
