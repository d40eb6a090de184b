#pragma once

// A cache of verified bundles, so that a peer check on every connection does not hash an
// unchanged bundle again.
//
// Soundness: a stored result is reused only when a walk of the whole bundle (no hashing, only
// lstat/fstat) finds exactly the same members with the same device, inode, type, permission
// bits, owner, link count, size, modification time and status-change time, including the
// bundle folder, every sub-folder and the seal files. Content cannot change without the
// status-change time changing, and no process can set that time: the kernel stamps it from its
// coarse wall clock. Equal times prove nothing in two cases, which the cache therefore rules
// out:
// - a change within the clock tick in which the bundle was hashed would carry the time a
//   member already shows: a result is stored only when no member's status-change time lies
//   within the ticks the verification took (from its start to its end on that clock), in
//   whichever direction those times lie;
// - the clock can come back to a time a member shows: when it is set (an NTP step, a restored
//   virtual machine, a leap second; the kernel reports every setting, and the cache counts them
//   through a timer that a setting cancels), every stored result is verified again before it is
//   reused; and a result whose members show times later than its verification (changed before
//   the clock was set back, or stamped by another machine's clock) is reused only until the
//   clock reaches the earliest of them. While the settings cannot be watched (no timer can be
//   made, for want of descriptors say) nothing is stored or reused; the watch is tried again at
//   each use, and its return counts as a setting, since one may have gone unseen meanwhile.
// So a clock set back costs every bundle one more verification, then one when it catches up.
// The check of a stored result takes the status of each entry walked, in walk order (folders
// before what they hold): a folder whose status is unchanged has the same entries, so nothing
// can have been added. Results are kept per bundle path, flags and trust store (its keys and its
// minimum builds, `TrustStore::fingerprint`), so that a bundle verified under one store is never
// answered from the cache under another; failures are never stored as results.
//
// Refusals of peer checks are remembered apart, for a few seconds, by what the seal says: the
// bundle path and the SHA-256 of its code directory, with the flags and the trust store. A
// process that connects again and again with a bogus bundle costs its verification once,
// however it touches its seal files, executable or members in between; only a new code
// directory (sealing anew) or the memory fading gets the bundle verified again. The memory
// holds at most 64 refusals. A refusal for a passing want of descriptors or memory
// (`CodeSigningResult::passing`) says nothing of the seal and is never remembered, nor is one
// looked up under a key whose code directory could not be read for that reason.

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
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
    /// The wall clock that stamps status-change times, as the cache reads it (a seam for tests).
    struct WallClock {
        /// The coarse wall clock now (CLOCK_REALTIME_COARSE).
        std::function<timespec()> now;
        /// How often the wall clock has been set since some fixed moment; absent when that
        /// cannot be known, and then nothing is stored.
        std::function<std::optional<std::uint64_t>()> settings;

        /// The system's clock and the kernel's reports of its settings, watched through a timer
        /// that a setting cancels. While no such timer can be made (for want of descriptors, say)
        /// the settings are unknown; each use tries again, and the moment a timer watches again
        /// counts as a setting, since one may have gone unseen meanwhile.
        static WallClock system();
        /// The same with a watch of its own, whose timers `openTimer` makes (a timerfd of
        /// CLOCK_REALTIME, non-blocking; -1 with errno when none can be made): a seam for tests.
        static WallClock watching(std::function<int()> openTimer);
    };

    /// Holds at most `capacity` bundles (the least recently used one goes first) and remembers
    /// refusals for `refusalSeconds`.
    explicit VerifiedBundleCache(std::size_t capacity = 16, double refusalSeconds = 5.0,
                                 WallClock clock = WallClock::system());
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

    /// What a remembered refusal is known by: what the seal says, never file times.
    struct RefusalKey {
        std::string bundle;
        /// SHA-256 of the code directory's bytes; empty when there is no code directory that
        /// can be read (a bundle refused before any hashing).
        std::string codeDirectory;
        std::uint32_t flags = 0;
        std::string trust;  ///< the trust store's fingerprint
        /// The code directory could not be read for a passing want of descriptors or memory: the
        /// key says nothing of the seal, and neither finds nor keeps a refusal.
        bool passingFailure = false;
        friend bool operator==(const RefusalKey&, const RefusalKey&) = default;

        /// The key of the bundle at `bundle` (its normal form) now: its code directory is read
        /// (without following a link) and hashed.
        static RefusalKey of(const std::filesystem::path& bundle, std::uint32_t flags, const TrustStore& trust);
    };
    /// Whether any refusal is remembered for the bundle at `bundle` with these flags and trust
    /// store: when none is, a check need not take the key.
    bool remembersRefusals(const std::filesystem::path& bundle, std::uint32_t flags, const TrustStore& trust);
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
