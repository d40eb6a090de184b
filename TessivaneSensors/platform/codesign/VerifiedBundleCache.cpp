#include "TessivaneSensors/platform/codesign/VerifiedBundleCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors {

using namespace CodeSigningSupport;

namespace {

constexpr std::size_t maximumRefusals = 64;

/// Whether every entry of a stored walk still has the status it had. The bundle folder is opened
/// once, without following a link, and every entry is looked up by its path relative to that
/// open folder, without following a link at its last step, in walk order (the bundle folder
/// first, every folder right before what it holds). A folder on the way that was swapped for a
/// link shows as a changed entry itself, or leads to other entries; either way the identities
/// differ, unless they are the very same files. Nothing above the bundle folder is looked up
/// again, so the walk cannot be led elsewhere by a change there.
bool unchanged(const std::string& bundle, const std::vector<MemberIdentity>& identities) {
    const UniqueFd root(::open(bundle.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return false;
    for (const MemberIdentity& id : identities) {
        struct stat st {};
        const int looked = id.path.empty() ? ::fstat(root.get(), &st)
                                           : ::fstatat(root.get(), id.path.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (looked != 0 || !(statusOf(st) == id.status)) return false;
    }
    return true;
}

using Stamp = std::pair<std::int64_t, std::int64_t>;  // seconds, nanoseconds

Stamp stampOf(const timespec& time) { return {time.tv_sec, time.tv_nsec}; }

/// The settings of the wall clock this process has been told of: a timer set for the far
/// future that any setting of the clock cancels (TFD_TIMER_CANCEL_ON_SET), read without waiting
/// and armed again after each one.
///
/// While there is no such timer (it could not be made or armed, for want of descriptors say, or
/// it ended otherwise than by a setting) the settings are unknown, and each use tries to make one
/// again. A setting may have gone unseen meanwhile, so the moment the watch comes back counts as
/// one: whatever depended on the clock before is verified again.
class ClockSettings {
public:
    explicit ClockSettings(std::function<int()> openTimer) : openTimer_(std::move(openTimer)) {}

    std::optional<std::uint64_t> count() {
        std::lock_guard lock(mutex_);
        if (!timer_) {
            timer_ = UniqueFd(openTimer_());
            if (!timer_ || !arm()) {
                timer_.reset();
                lapsed_ = true;
                return std::nullopt;
            }
            if (std::exchange(lapsed_, false)) ++count_;
        }
        for (;;) {
            std::uint64_t expirations = 0;
            const ssize_t n = ::read(timer_.get(), &expirations, sizeof expirations);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return count_;
            // Cancelled by a setting: count it and arm again. Anything else (the clock set
            // past the timer, an error) leaves the settings unknown until a new timer watches.
            if (n >= 0 || errno != ECANCELED || !arm()) {
                timer_.reset();
                lapsed_ = true;
                return std::nullopt;
            }
            ++count_;
        }
    }

private:
    bool arm() {
        itimerspec far {};
        far.it_value.tv_sec = static_cast<time_t>(1) << 33;  // the year 2242
        return ::timerfd_settime(timer_.get(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) == 0;
    }

    std::function<int()> openTimer_;
    /// The watch lapsed (no timer could be made, or one ended otherwise than by a setting):
    /// settings may have gone unseen since.
    bool lapsed_ = false;
    std::mutex mutex_;
    UniqueFd timer_;
    std::uint64_t count_ = 0;
};

/// The SHA-256 of the code directory of the bundle at `bundle`, read as a verification reads it
/// (`readCodeDirectory`); empty when there is none that can be read, absent when it could not be
/// read for a passing want of descriptors or memory.
std::optional<std::string> codeDirectoryHash(const std::string& bundle) {
    std::string bytes;
    const CodeSigningResult read = readCodeDirectory(bundle, bytes);
    if (read.passing()) return std::nullopt;
    return read ? sha256(bytes) : std::string();
}

timespec coarseNow() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

int openClockTimer() { return ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC); }

}  // namespace

VerifiedBundleCache::WallClock VerifiedBundleCache::WallClock::system() {
    static NeverDestroyed<ClockSettings> settings(openClockTimer);
    return {coarseNow, [] { return settings->count(); }};
}

VerifiedBundleCache::WallClock VerifiedBundleCache::WallClock::watching(std::function<int()> openTimer) {
    const auto settings = std::make_shared<ClockSettings>(std::move(openTimer));
    return {coarseNow, [settings] { return settings->count(); }};
}

struct VerifiedBundleCache::State {
    struct Stored {
        std::vector<MemberIdentity> identities;
        CodeSignature signature;
        std::uint64_t clockSettings = 0;  ///< the count of clock settings when it was verified
        std::optional<Stamp> until;       ///< the earliest member time after the verification
    };
    struct Entry {
        std::string bundle;
        std::uint32_t flags;
        std::string trust;
        std::shared_ptr<const Stored> stored;
    };
    struct Refusal {
        RefusalKey key;
        CodeSigningResult result;
        std::chrono::steady_clock::time_point at;
    };
    std::mutex mutex;
    WallClock clock;
    std::size_t capacity;
    std::chrono::duration<double> refusalTime;
    std::list<Entry> entries;     // most recently used first
    std::list<Refusal> refusals;  // newest first
    std::size_t hits = 0, stores = 0, refusalHits = 0;
};

VerifiedBundleCache::VerifiedBundleCache(std::size_t capacity, double refusalSeconds, WallClock clock)
    : state_(std::make_unique<State>()) {
    state_->clock = std::move(clock);
    state_->capacity = capacity == 0 ? 1 : capacity;
    state_->refusalTime = std::chrono::duration<double>(refusalSeconds > 0 ? refusalSeconds : 0);
}

VerifiedBundleCache::~VerifiedBundleCache() = default;

VerifiedBundleCache& VerifiedBundleCache::shared() {
    static NeverDestroyed<VerifiedBundleCache> cache;
    return *cache;
}

std::optional<CodeSignature> VerifiedBundleCache::verify(const std::filesystem::path& bundle,
                                                         std::uint32_t flags, const TrustStore& trust,
                                                         CodeSigningResult* result,
                                                         const SigningRequirement* requirement,
                                                         RefusalKey* keyBeforeVerifying) {
    const std::string key = bundle.lexically_normal().string();
    std::shared_ptr<const State::Stored> stored;
    {
        std::lock_guard lock(state_->mutex);
        for (auto it = state_->entries.begin(); it != state_->entries.end(); ++it) {
            if (it->bundle == key && it->flags == flags && it->trust == trust.fingerprint()) {
                stored = it->stored;
                state_->entries.splice(state_->entries.begin(), state_->entries, it);
                break;
            }
        }
    }
    // Reused only while the clock has not been set since, and has not reached a time a member
    // shows that was still ahead when it was verified.
    const auto reusable = [&](const State::Stored& s) {
        return state_->clock.settings() == std::optional(s.clockSettings) &&
               (!s.until || stampOf(state_->clock.now()) < *s.until);
    };
    if (stored && reusable(*stored) && unchanged(key, stored->identities)) {
        {
            std::lock_guard lock(state_->mutex);
            ++state_->hits;
        }
        if (result) *result = {};
        return stored->signature;
    }

    if (keyBeforeVerifying) *keyBeforeVerifying = RefusalKey::of(key, flags, trust);
    const std::optional<std::uint64_t> settingsBefore = state_->clock.settings();
    const Stamp start = stampOf(state_->clock.now());
    Verification v = verifyBundle(key, flags, trust, requirement);
    const Stamp end = stampOf(state_->clock.now());
    const bool clockKept = settingsBefore && state_->clock.settings() == settingsBefore && start <= end;
    // A member changed within the ticks of the verification could change again unseen, its
    // time staying the same; one that shows a later time bounds how long the result holds.
    bool changedWhileVerified = false;
    std::optional<Stamp> until;
    for (const MemberIdentity& id : v.identities) {
        const Stamp changed = stampOf(id.status.times.changed);
        if (start <= changed && changed <= end) changedWhileVerified = true;
        else if (end < changed && (!until || changed < *until)) until = changed;
    }
    if (result) *result = v.result;
    std::lock_guard lock(state_->mutex);
    state_->entries.remove_if([&](const State::Entry& e) {
        return e.bundle == key && e.flags == flags && e.trust == trust.fingerprint();
    });
    if (v.signature && clockKept && !changedWhileVerified) {
        state_->entries.push_front(
            {key, flags, trust.fingerprint(),
             std::make_shared<const State::Stored>(
                 State::Stored{std::move(v.identities), *v.signature, *settingsBefore, until})});
        ++state_->stores;
        while (state_->entries.size() > state_->capacity) state_->entries.pop_back();
    }
    return std::move(v.signature);
}

VerifiedBundleCache::RefusalKey VerifiedBundleCache::RefusalKey::of(const std::filesystem::path& bundle,
                                                                     std::uint32_t flags, const TrustStore& trust) {
    RefusalKey key;
    key.bundle = bundle.lexically_normal().string();
    std::optional<std::string> hash = codeDirectoryHash(key.bundle);
    key.codeDirectory = hash.value_or("");
    key.passingFailure = !hash;
    key.flags = flags;
    key.trust = trust.fingerprint();
    return key;
}

bool VerifiedBundleCache::remembersRefusals(const std::filesystem::path& bundle, std::uint32_t flags,
                                            const TrustStore& trust) {
    const std::string path = bundle.lexically_normal().string();
    std::lock_guard lock(state_->mutex);
    const auto now = std::chrono::steady_clock::now();
    state_->refusals.remove_if([&](const State::Refusal& r) { return now - r.at >= state_->refusalTime; });
    for (const State::Refusal& r : state_->refusals)
        if (r.key.bundle == path && r.key.flags == flags && r.key.trust == trust.fingerprint()) return true;
    return false;
}

std::optional<CodeSigningResult> VerifiedBundleCache::recentRefusal(const RefusalKey& key) {
    if (key.passingFailure) return std::nullopt;
    std::lock_guard lock(state_->mutex);
    const auto now = std::chrono::steady_clock::now();
    state_->refusals.remove_if([&](const State::Refusal& r) { return now - r.at >= state_->refusalTime; });
    for (const State::Refusal& r : state_->refusals) {
        if (r.key == key) {
            ++state_->refusalHits;
            return r.result;
        }
    }
    return std::nullopt;
}

void VerifiedBundleCache::rememberRefusal(const RefusalKey& key, const CodeSigningResult& refusal) {
    // A passing want of descriptors or memory says nothing of the seal: remembered, it would go
    // on refusing a genuine bundle once descriptors are back.
    if (refusal.ok() || refusal.passing() || key.passingFailure) return;
    std::lock_guard lock(state_->mutex);
    state_->refusals.remove_if([&](const State::Refusal& r) { return r.key == key; });
    state_->refusals.push_front({key, refusal, std::chrono::steady_clock::now()});
    while (state_->refusals.size() > maximumRefusals) state_->refusals.pop_back();
}

std::size_t VerifiedBundleCache::hits() const {
    std::lock_guard lock(state_->mutex);
    return state_->hits;
}

std::size_t VerifiedBundleCache::stores() const {
    std::lock_guard lock(state_->mutex);
    return state_->stores;
}

std::size_t VerifiedBundleCache::refusalHits() const {
    std::lock_guard lock(state_->mutex);
    return state_->refusalHits;
}

void VerifiedBundleCache::clear() {
    std::lock_guard lock(state_->mutex);
    state_->entries.clear();
    state_->refusals.clear();
}

}  // namespace TessivaneSensors
