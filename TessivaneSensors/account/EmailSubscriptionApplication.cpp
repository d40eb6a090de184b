/*
 * Takes a picture of the numeric "emailSubscription." settings before a check, then later writes
 * the check's per-purpose states only where that picture still holds. snapshot filters the store
 * by key prefix and keeps only the values that convert to a number. apply reads the proof map and
 * the account email once, then handles each purpose in turn: it picks a proof address and a
 * service address, and skips the purpose when they differ or either is absent. It then compares
 * the three companion keys with the snapshot and writes only when all three still match. The
 * snapshot passed in must come from snapshot on the same store; otherwise any purpose whose keys
 * exist now will look changed.
 */
#include "TessivaneSensors/account/EmailSubscriptionApplication.h"

#include "TessivaneSensors/account/NativeAccountInternal.h"
#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/native/logs/LogErrorOnce.h"
#include "TessivaneSensors/native/settings/SettingStore.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"

namespace TessivaneSensors::EmailSubscriptionApplication {

using AccountDetail::proofMap;
using AccountDetail::text;

namespace {

constexpr std::string_view prefix = "emailSubscription.";

// Absent stays absent; a present value goes through numberDouble, so a non-numeric value also ends
// up absent and matches a snapshot that never recorded the key.
std::optional<double> number(const std::optional<PropertyList>& value) {
    if (!value) return std::nullopt;
    return PropertyListConversion::numberDouble(*value);
}

}  // namespace

Snapshot snapshot(UserDefaults& defaults) {
    Snapshot result;
    for (const auto& [key, value] : nativeAllSettings(defaults)) {
        // rfind with position 0 can only match at the start, so this is a starts-with test:
        // "emailSubscription.news" is kept, "x.emailSubscription.news" is skipped.
        if (key.rfind(prefix, 0) != 0) continue;
        // Values that do not convert are left out, so in apply a text value under such a key
        // compares the same as no key at all.
        if (auto n = PropertyListConversion::numberDouble(value)) result.emplace(key, *n);
    }
    return result;
}

std::map<std::string, bool> apply(UserDefaults& defaults, const std::map<std::string, bool>& subscriptions,
                                  const std::optional<std::map<std::string, std::string>>& subscriptionEmails,
                                  const std::optional<std::string>& replyEmail, const Snapshot& snapshot,
                                  const Handle& handle) {
    std::map<std::string, bool> applied;
    // The flag is read once here; a cancellation that arrives after this line does not stop the
    // loop below.
    if (handle.cancelled) return applied;
    // The proof address of a purpose: the kept proof's "email" when the proofs setting has its
    // shape, else the saved account email. Neither is written below, so both are read once.
    const auto proofs = proofMap(getSetting(std::string("emailSubscriptionProofs"), defaults, std::nullopt));
    const std::optional<std::string> accountEmail = text(getSetting(std::string("email"), defaults, std::nullopt));
    for (const auto& [purpose, state] : subscriptions) {
        std::optional<std::string> proof;
        if (proofs)
            if (auto kept = proofs->find(purpose); kept != proofs->end())
                if (auto email = kept->second.find("email"); email != kept->second.end()) proof = email->second;
        if (!proof) proof = accountEmail;
        std::optional<std::string> service;
        if (subscriptionEmails) {
            auto it = subscriptionEmails->find(purpose);
            if (it != subscriptionEmails->end()) service = it->second;
        }
        // The service address for a purpose comes from subscriptionEmails when it has an entry,
        // else from the reply's own email.
        if (!service) service = replyEmail;
        if (!proof || !service || !Unicode::equalIgnoringCase(*proof, *service)) continue;

        const std::string key = std::string(prefix) + purpose;
        bool unchanged = true;
        // A key that appeared, vanished or changed value since the snapshot marks the purpose as
        // edited locally, and the reply's state for it is dropped; absent before and absent now
        // counts as unchanged.
        for (const std::string& companion : {key, key + ".registeredEpochMs", key + ".mutationEpochMs"}) {
            auto seen = snapshot.find(companion);
            std::optional<double> before = seen == snapshot.end() ? std::nullopt : std::optional<double>(seen->second);
            if (before != number(getSetting(companion, defaults, std::nullopt))) unchanged = false;
        }
        if (!unchanged) continue;
        saveSetting(key, PropertyList(state), defaults, std::nullopt);
        // Switching a purpose off also removes its registration time; switching it on keeps
        // whatever ".registeredEpochMs" holds. ".mutationEpochMs" is never written here.
        if (!state) saveSetting(key + ".registeredEpochMs", std::nullopt, defaults, std::nullopt);
        applied[purpose] = state;
    }
    return applied;
}

}  // namespace TessivaneSensors::EmailSubscriptionApplication
