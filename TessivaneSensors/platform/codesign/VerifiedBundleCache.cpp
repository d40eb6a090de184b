#include "TessivaneSensors/platform/codesign/VerifiedBundleCache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <list>
#include <mutex>
#include <vector>

#include "TessivaneSensors/platform/codesign/BundleSeal.h"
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

}  // namespace

struct VerifiedBundleCache::State {
    struct Stored {
        std::vector<MemberIdentity> identities;
        CodeSignature signature;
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
    std::size_t capacity;
    std::chrono::duration<double> refusalTime;
    std::list<Entry> entries;     // most recently used first
    std::list<Refusal> refusals;  // newest first
    std::size_t hits = 0, stores = 0, refusalHits = 0;
};

VerifiedBundleCache::VerifiedBundleCache(std::size_t capacity, double refusalSeconds)
    : state_(std::make_unique<State>()) {
    state_->capacity = capacity == 0 ? 1 : capacity;
    state_->refusalTime = std::chrono::duration<double>(refusalSeconds > 0 ? refusalSeconds : 0);
}

VerifiedBundleCache::~VerifiedBundleCache() = default;

VerifiedBundleCache& VerifiedBundleCache::shared() {
    static VerifiedBundleCache& cache = *new VerifiedBundleCache;  // never destroyed: work still running at exit may use it
    return cache;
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
    if (stored && unchanged(key, stored->identities)) {
        {
            std::lock_guard lock(state_->mutex);
            ++state_->hits;
        }
        if (result) *result = {};
        return stored->signature;
    }

    if (keyBeforeVerifying) *keyBeforeVerifying = RefusalKey::of(key, flags, trust);
    Verification v = verifyBundle(key, flags, trust, requirement);
    if (result) *result = v.result;
    std::lock_guard lock(state_->mutex);
    state_->entries.remove_if([&](const State::Entry& e) {
        return e.bundle == key && e.flags == flags && e.trust == trust.fingerprint();
    });
    if (v.signature && v.cacheable) {
        state_->entries.push_front(
            {key, flags, trust.fingerprint(),
             std::make_shared<const State::Stored>(State::Stored{std::move(v.identities), *v.signature})});
        ++state_->stores;
        while (state_->entries.size() > state_->capacity) state_->entries.pop_back();
    }
    return std::move(v.signature);
}

VerifiedBundleCache::RefusalKey VerifiedBundleCache::RefusalKey::of(const std::filesystem::path& bundle,
                                                                     std::uint32_t flags, const TrustStore& trust) {
    RefusalKey key;
    key.bundle = bundle.lexically_normal().string();
    key.flags = flags;
    key.trust = trust.fingerprint();
    std::size_t i = 0;
    for (std::string_view file : {BundleSeal::codeDirectoryFile, BundleSeal::signatureFile}) {
        const std::string path = key.bundle + "/" + std::string(BundleSeal::directory) + "/" + std::string(file);
        struct stat st {};
        if (::fstatat(AT_FDCWD, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            key.seal[i] = static_cast<std::int64_t>(st.st_dev);
            key.seal[i + 1] = static_cast<std::int64_t>(st.st_ino);
            key.seal[i + 2] = st.st_size;
            key.seal[i + 3] = st.st_mtim.tv_sec;
            key.seal[i + 4] = st.st_mtim.tv_nsec;
            key.seal[i + 5] = st.st_ctim.tv_sec;
            key.seal[i + 6] = st.st_ctim.tv_nsec;
        }
        i += 7;
    }
    return key;
}

bool VerifiedBundleCache::remembersRefusals() {
    std::lock_guard lock(state_->mutex);
    const auto now = std::chrono::steady_clock::now();
    state_->refusals.remove_if([&](const State::Refusal& r) { return now - r.at >= state_->refusalTime; });
    return !state_->refusals.empty();
}

std::optional<CodeSigningResult> VerifiedBundleCache::recentRefusal(const RefusalKey& key) {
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
    if (refusal.ok()) return;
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
