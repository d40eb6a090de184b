#pragma once

// An account client over its own settings file in a temp folder. `failSynchronize` makes the
// store report that pending writes did not reach it, as a full disk would;
// `synchronizationsBeforeFailure` lets that many go through first (one step of an operation
// saves, a later one does not); `afterSynchronization` runs after each that went through, as
// another writer of the store would. `failureOf` tells how a call under test ended.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessivaneSensors/account/NativeAccount.h"
#include "TessivaneSensors/native/settings/SettingStore.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "support/PrivateConfigHome.h"
#include "support/TestSupport.h"

namespace TessivaneSensors::Testing {

class TestAccount : public NativeAccount {
public:
    using NativeAccount::NativeAccount;
    std::atomic<bool> failSynchronize{false};
    /// When not negative, the number of synchronisations still to go through; every later one fails.
    std::atomic<int> synchronizationsBeforeFailure{-1};
    /// Called after every synchronisation that reports success (set before the calls under test).
    std::function<void()> afterSynchronization;

protected:
    bool synchronizeDefaults() override {
        if (failSynchronize || synchronizationsBeforeFailure == 0) return false;
        if (synchronizationsBeforeFailure > 0) --synchronizationsBeforeFailure;
        const bool synchronized = NativeAccount::synchronizeDefaults();
        if (synchronized && afterSynchronization) afterSynchronization();
        return synchronized;
    }
};

struct AccountWorld {
    TempDir dir;
    UserDefaults store{dir.path() / "preferences", "com.example.account"};
    TestAccount account{store};

    std::optional<PropertyList> get(const std::string& key) { return store.object(key); }
    std::optional<std::string> text(const std::string& key) {
        auto value = store.object(key);
        if (!value || !value->string()) return std::nullopt;
        return *value->string();
    }
    void set(const std::string& key, std::optional<PropertyList> value) { store.set(value, key); }
    /// Keys that begin with `key` followed by ".Recovery.".
    std::vector<PropertyList> recoveryCopies(const std::string& key) {
        std::vector<PropertyList> copies;
        for (const auto& [name, value] : store.dictionaryRepresentation())
            if (name.rfind(key + ".Recovery.", 0) == 0) copies.push_back(value);
        return copies;
    }
};

/// The kind of account failure the call threw, or nothing when it returned.
template <class Body>
std::optional<NativeAccount::Failure::Kind> failureOf(Body&& body) {
    try {
        body();
    } catch (const NativeAccount::Failure& failure) {
        return failure.kind();
    }
    return std::nullopt;
}

}  // namespace TessivaneSensors::Testing
