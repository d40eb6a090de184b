#include "TessivaneSensors/platform/codesign/VerifiedBundleCache.h"

#include <list>
#include <mutex>

#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"

namespace TessivaneSensors {

using namespace CodeSigningSupport;

struct VerifiedBundleCache::State {
    struct Entry {
        std::string bundle;
        std::uint32_t flags;
        std::string trust;
        std::vector<MemberIdentity> identities;
        CodeSignature signature;
    };
    std::mutex mutex;
    std::size_t capacity;
    std::list<Entry> entries;  // most recently used first
    std::size_t hits = 0, stores = 0;
};

VerifiedBundleCache::VerifiedBundleCache(std::size_t capacity) : state_(std::make_unique<State>()) {
    state_->capacity = capacity == 0 ? 1 : capacity;
}

VerifiedBundleCache::~VerifiedBundleCache() = default;

VerifiedBundleCache& VerifiedBundleCache::shared() {
    static VerifiedBundleCache cache;
    return cache;
}

std::optional<CodeSignature> VerifiedBundleCache::verify(const std::filesystem::path& bundle,
                                                         std::uint32_t flags, const TrustStore& trust,
                                                         CodeSigningResult* result) {
    const std::string key = bundle.lexically_normal().string();
    std::optional<State::Entry> stored;
    {
        std::lock_guard lock(state_->mutex);
        for (auto it = state_->entries.begin(); it != state_->entries.end(); ++it) {
            if (it->bundle == key && it->flags == flags && it->trust == trust.fingerprint()) {
                stored = *it;
                break;
            }
        }
    }
    if (stored) {
        TreeScan scan;
        if (scanTree(key, false, scan) && scan.identities == stored->identities) {
            std::lock_guard lock(state_->mutex);
            ++state_->hits;
            for (auto it = state_->entries.begin(); it != state_->entries.end(); ++it) {
                if (it->bundle == key && it->flags == flags && it->trust == trust.fingerprint()) {
                    state_->entries.splice(state_->entries.begin(), state_->entries, it);
                    break;
                }
            }
            if (result) *result = {};
            return stored->signature;
        }
    }

    Verification v = verifyBundle(key, flags, trust);
    if (result) *result = v.result;
    std::lock_guard lock(state_->mutex);
    state_->entries.remove_if([&](const State::Entry& e) {
        return e.bundle == key && e.flags == flags && e.trust == trust.fingerprint();
    });
    if (v.signature && v.cacheable) {
        state_->entries.push_front({key, flags, trust.fingerprint(), std::move(v.identities), *v.signature});
        ++state_->stores;
        while (state_->entries.size() > state_->capacity) state_->entries.pop_back();
    }
    return std::move(v.signature);
}

std::size_t VerifiedBundleCache::hits() const {
    std::lock_guard lock(state_->mutex);
    return state_->hits;
}

std::size_t VerifiedBundleCache::stores() const {
    std::lock_guard lock(state_->mutex);
    return state_->stores;
}

void VerifiedBundleCache::clear() {
    std::lock_guard lock(state_->mutex);
    state_->entries.clear();
}

}  // namespace TessivaneSensors
