/*
 * Implements the account client's storage and exchange steps. It reads, repairs and migrates the
 * saved account across its several settings keys, commits email and session with read-back checks
 * and rollback, keeps subscription proofs and the email-link token, and builds, sends and decodes
 * account-service requests. Each public method takes mutex_ and forwards to a "Locked" twin, so
 * steps that already hold the lock (restoreLocked calling saveAccountLocked,
 * restoreWithEmailLinkTokenLocked calling requestLocked) reuse it. generation_ advances on each
 * committed save, verified repair and forget; authenticationGeneration_ advances on repairs,
 * forgets and saves that change the session. requestLocked releases the lock only around the
 * network read.
 */
#include "TessivaneSensors/account/NativeAccount.h"

#include "TessivaneSensors/account/NativeAccountInternal.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/logs/LogErrorOnce.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/native/settings/NativeSettingRecovery.h"
#include "TessivaneSensors/native/settings/SettingStore.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/UrlComponents.h"
#include "TessivaneSensors/platform/app/SystemInfo.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"

namespace TessivaneSensors {

using namespace AccountDetail;

// ----- Making the object -----

NativeAccount& NativeAccount::shared() {
    // A function-local static, made on the first call; NeverDestroyed keeps it from being torn
    // down at process exit.
    static NeverDestroyed<NativeAccount> account(UserDefaults::standard());
    return *account;
}

// Works on a copy of the given configuration, then sets the client's own request and transfer
// limits and turns cookies on.
static NativeURLSessionConfiguration accountConfiguration(const NativeURLSessionConfiguration& given) {
    NativeURLSessionConfiguration configuration = nativeCopiedConfiguration(given, "NativeAccount.init");
    configuration.timeoutIntervalForRequest = 20;
    configuration.timeoutIntervalForResource = 40;
    configuration.httpShouldSetCookies = true;
    return configuration;
}

NativeAccount::NativeAccount(UserDefaults& defaults, NativeURLSessionConfiguration configuration)
    : defaults_(defaults), session_(accountConfiguration(configuration)) {}

NativeAccount::~NativeAccount() {
    // The list is swapped out under the lock, and the cancels and waits then run with mutex_
    // released.
    std::vector<std::shared_ptr<Allocation>> started;
    {
        std::lock_guard lock(mutex_);
        started.swap(allocationsStarted_);
    }
    for (const auto& allocation : started) {
        allocation->task.cancel();
        allocation->task.wait();
    }
}

std::int64_t NativeAccount::generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
}

std::int64_t NativeAccount::authenticationGeneration() const {
    std::lock_guard lock(mutex_);
    return authenticationGeneration_;
}

std::int64_t NativeAccount::emailCheckGeneration() const {
    std::lock_guard lock(mutex_);
    return emailCheckGeneration_;
}

std::optional<std::string> NativeAccount::accountIdentitySessionToCheck() const {
    std::lock_guard lock(mutex_);
    return accountIdentitySessionToCheck_;
}

bool NativeAccount::synchronizeDefaults() { return defaults_.synchronize(); }

std::optional<PropertyList> NativeAccount::setting(const std::string& key) const {
    return getSetting(key, defaults_, std::nullopt);
}

std::optional<std::string> NativeAccount::textSetting(const std::string& key) const { return text(setting(key)); }

void NativeAccount::writeSetting(const std::string& key, const std::optional<PropertyList>& value) const {
    saveSetting(key, value, defaults_, std::nullopt);
}

// ----- Diagnostics -----

std::optional<std::string> NativeAccount::diagnosticSessionId(SettingPreferences& defaults) {
    return diagnosticSessionId([&defaults]() -> std::optional<std::string> {
        auto value = defaults.object("sessionId");
        // A "sessionId" that is not a string counts as absent.
        if (!value || !value->string()) return std::nullopt;
        return *value->string();
    });
}

std::optional<std::string> NativeAccount::diagnosticSessionId(
    const std::function<std::optional<std::string>()>& storedSessionId) {
    // A web session takes precedence; the stored reader is called only when there is none, and an
    // empty function gives absent.
    if (auto web = NativeErrorDelivery::webSessionId()) return *web;
    return storedSessionId ? storedSessionId() : std::nullopt;
}

void NativeAccount::beginWebDocument(const std::string& document) { NativeErrorDelivery::beginWebDocument(document); }

void NativeAccount::observeWebSession(const std::string& sessionId, const std::string& document) {
    NativeErrorDelivery::observeWebSession(sessionId, document);
}

// ----- The saved user -----

std::optional<NativeAccount::Receipt> NativeAccount::readSavedUser(UserDefaults& defaults) {
    auto stored = text(getSetting(std::string("user"), defaults, std::nullopt));
    if (!stored) return std::nullopt;
    Receipt receipt;
    try {
        receipt = Receipt::decodeText(*stored);
    } catch (const JsonDecodeError& error) {
        logError(nativeError(error), "NativeAccount.readSavedUser", filename);
        return std::nullopt;
    }
    // A stored text that does not decode is logged above; every later rejection returns absent
    // without a log. For example, a userId of -1 or one above maximumUserId gives absent.
    if (!receipt.succeeded()) return std::nullopt;
    if (!nonEmpty(receipt.sessionId)) return std::nullopt;
    auto session = text(getSetting(std::string("sessionId"), defaults, std::nullopt));
    if (!session || *session != *receipt.sessionId) return std::nullopt;
    if (!receipt.userId || *receipt.userId < 0 || *receipt.userId > maximumUserId) return std::nullopt;
    // The usable receipt carries the stored reply text itself, the same form requestLocked sets.
    receipt.user = *stored;
    return receipt;
}

void NativeAccount::saveSavedUserLocked(const Receipt& receipt) {
    // Nothing is saved unless the receipt's session equals the stored "sessionId"; both being
    // absent also counts as equal.
    if (!receipt.succeeded() || !receipt.userId || *receipt.userId < 0 || *receipt.userId > maximumUserId ||
        !receipt.user || receipt.sessionId != textSetting("sessionId"))
        return;
    std::optional<std::int64_t> number;
    // A user number of 0 leaves number absent, which removes "userId" instead of storing 0.
    if (*receipt.userId > 0) number = *receipt.userId;

    auto previousUser = setting("user");
    auto previousUserId = setting("userId");
    // The has_value test also requires the key itself to be absent when number is, so a leftover
    // value that storedInteger reads as absent is still overwritten.
    if (text(previousUser) == receipt.user && storedInteger(previousUserId) == number &&
        (previousUserId.has_value() == number.has_value()))
        return;

    writeSetting("user", PropertyList(*receipt.user));
    writeSetting("userId", number ? std::optional<PropertyList>(PropertyList(*number)) : std::nullopt);
    // Success needs the sync and both read-backs to agree; otherwise the previous values go back
    // and saveFailed is logged, not thrown.
    if (synchronizeDefaults() && textSetting("user") == receipt.user && storedInteger(setting("userId")) == number)
        return;

    writeSetting("user", previousUser);
    writeSetting("userId", previousUserId);
    logError(Failure::saveFailed().error(), "NativeAccount.saveSavedUser", filename);
}

// ----- Restore -----

NativeAccount::Account NativeAccount::restore() {
    Lock lock(mutex_);
    return restoreLocked(lock);
}

NativeAccount::Account NativeAccount::restoreLocked(Lock&) {
    // Cleared first, so only this run can set a session for the check to confirm.
    accountIdentitySessionToCheck_.reset();

    // First reads.
    auto identityValue = setting("accountIdentity.v1");
    std::optional<PropertyList::Dictionary> identity;
    if (identityValue && identityValue->dictionary()) identity = *identityValue->dictionary();
    auto storedEmail = textSetting("email");
    auto accountEmail = textSetting("accountEmail.v1");
    std::optional<std::string> identityEmail = identity ? entryText(*identity, "email") : std::nullopt;
    // The first non-empty of "email", the identity record's email and "accountEmail.v1"; "" when
    // none. For example, "email" = "" with identity email "a@host" gives candidate "a@host".
    std::string candidate;
    for (const auto& option : {storedEmail, identityEmail, accountEmail})
        if (nonEmpty(option)) {
            candidate = *option;
            break;
        }
    std::optional<std::string> identitySession = identity ? entryText(*identity, "sessionId") : std::nullopt;

    // Damaged values, in rule order.
    std::vector<std::pair<std::string, PropertyList>> repairs;
    // A key is queued for repair only when it is present and its value fails the test; absent keys
    // are never repaired.
    auto check = [&](const std::string& key, const std::function<bool(const PropertyList&)>& valid) {
        auto value = setting(key);
        if (value && !valid(*value)) repairs.emplace_back(key, *value);
    };
    auto isText = [](const PropertyList& v) { return v.string() != nullptr; };
    auto isNonEmptyText = [](const PropertyList& v) { return v.string() && !v.string()->empty(); };
    // Judged on the identity values read above: the record counts as damaged unless it is a
    // dictionary with a non-empty sessionId and email.
    const bool identityUsable = identity && nonEmpty(identitySession) && nonEmpty(identityEmail);
    check("sessionId", isText);
    check("website.accountSessionId", isNonEmptyText);
    check("website.sessionId", isNonEmptyText);
    check("email", isText);
    check("accountEmail.v1", isText);
    check("accountIdentity.v1", [&](const PropertyList&) { return identityUsable; });
    check("user", isText);
    check("userId", isUsableUserId);

    if (!repairs.empty()) {
        // Every damaged value gets a recovery copy before any key is rewritten, so a failing copy
        // leaves the settings untouched.
        for (const auto& [key, value] : repairs) NativeSettingRecovery::preserve(value, key, defaults_);
        auto isEmailKey = [](const std::string& key) { return key == "email" || key == "accountEmail.v1"; };
        // Email keys are rewritten to candidate and every other damaged key is removed. For
        // example, a number under "email" becomes candidate's text and an unusable "userId"
        // disappears.
        for (const auto& [key, value] : repairs)
            writeSetting(key, isEmailKey(key) ? std::optional<PropertyList>(PropertyList(candidate)) : std::nullopt);
        bool repaired = synchronizeDefaults();
        // Checks the read-backs in queue order and stops at the first key that did not take.
        for (const auto& [key, value] : repairs) {
            if (!repaired) break;
            if (isEmailKey(key))
                repaired = textSetting(key) == candidate;
            else
                repaired = !setting(key).has_value();
        }
        // A failed repair puts every original damaged value back and throws without touching the
        // counters.
        if (!repaired) {
            for (const auto& [key, value] : repairs) writeSetting(key, value);
            throw Failure::saveFailed();
        }
        // The counters move only after the repair has been verified.
        ++generation_;
        ++authenticationGeneration_;
        for (const auto& [key, value] : repairs) {
            std::map<std::string, std::string> data = {
                {"key", key},
                {"storedType", typeName(value)},
                {"value", isSecretKey(key) ? std::string("<redacted>") : value.description()},
            };
            // One log row per repaired key; values under secret keys are logged as "<redacted>".
            logError(Failure::unreadableSavedAccount().error(), "NativeAccount.restore", filename, std::nullopt, data);
        }
    }

    // A trusted identity record.
    if (auto again = setting("accountIdentity.v1"); again && again->dictionary()) {
        // The identity record is read again because a repair may just have removed it.
        auto S = entryText(*again->dictionary(), "sessionId");
        auto E = entryText(*again->dictionary(), "email");
        if (nonEmpty(S) && nonEmpty(E)) {
            auto stored = textSetting("sessionId");
            // With no stored session, the identity record becomes the account; an absent expected
            // matches the absent "sessionId".
            if (!stored) {
                saveAccountLocked(*E, *S, std::nullopt);
                return Account{*E, *S};
            }
            // The stored session differs from the identity's while the identity email is the
            // candidate. Unless the saved user receipt vouches for the stored session, the
            // identity session is kept for the check to confirm; a receipt that does not decode
            // does not vouch.
            if (!stored->empty() && *stored != *S && *E == candidate) {
                bool vouched = false;
                if (auto user = textSetting("user")) {
                    try {
                        Receipt saved = Receipt::decodeText(*user);
                        vouched = saved.hasAccount() && saved.sessionId == *stored;
                    } catch (const JsonDecodeError&) {
                    }
                }
                if (!vouched) accountIdentitySessionToCheck_ = *S;
            }
        }
    }

    // The stored session.
    if (auto session = setting("sessionId")) {
        // A stored session must be text, and so must "email" when present; either failing throws
        // instead of being repaired here.
        if (!session->string()) throw Failure::unreadableSavedAccount();
        const std::string T = *session->string();
        if (auto email = setting("email"); email && !email->string()) throw Failure::unreadableSavedAccount();
        // When "email" is absent or empty, the candidate is committed alongside the same session,
        // with T as expected so a concurrent change throws staleAccount.
        if (!nonEmpty(storedEmail) && !candidate.empty()) saveAccountLocked(candidate, T, T);
        return Account{textSetting("email").value_or(candidate), T};
    }

    // Migration of an older session key.
    auto current = setting("accountIdentity.v1");
    // No "sessionId" is stored here, so the older keys are examined for a session to migrate.
    if (current && !current->dictionary()) throw Failure::unreadableSavedAccount();
    std::optional<std::string> S3, E3;
    if (current) {
        S3 = entryText(*current->dictionary(), "sessionId");
        E3 = entryText(*current->dictionary(), "email");
    }
    auto W = textSetting("website.accountSessionId");
    // Both the identity session and "website.accountSessionId" are non-empty: they conflict when
    // they differ, or when the identity email is not the candidate.
    if (nonEmpty(S3) && nonEmpty(W) && (*S3 != *W || (E3 && *E3 != candidate)))
        throw Failure::conflictingSavedAccounts();
    if (current && (!nonEmpty(S3) || !nonEmpty(E3))) throw Failure::unreadableSavedAccount();
    std::optional<std::string> source;  // absent: the identity record
    // source names the older key to delete after migrating; it stays absent when the session came
    // from the identity record, which saveAccountLocked rewrites itself.
    if (!S3) source = W ? "website.accountSessionId" : "website.sessionId";
    // Preference order: identity record, then "website.accountSessionId", then
    // "website.sessionId".
    std::optional<std::string> migrated = S3 ? S3 : W ? W : textSetting("website.sessionId");
    if (migrated && migrated->empty()) throw Failure::unreadableSavedAccount();
    if (migrated) {
        std::string M = E3.value_or(candidate);
        // expected is absent because no "sessionId" exists; the older key is removed only after
        // this commit returns, since a failed commit throws.
        saveAccountLocked(M, *migrated, std::nullopt);
        if (source) writeSetting(*source, std::nullopt);
        return Account{textSetting("email").value_or(M), *migrated};
    }
    // Reached when an older website key exists but is not text, so it could not be read.
    if (setting("website.accountSessionId") || setting("website.sessionId")) throw Failure::unreadableSavedAccount();
    // No session anywhere: the account has only an email (possibly empty) and no session.
    return Account{textSetting("email").value_or(candidate), std::nullopt};
}

// ----- Saving and forgetting -----

void NativeAccount::saveAccount(const std::string& email, const std::string& sessionId,
                                const std::optional<std::string>& expected) {
    std::lock_guard lock(mutex_);
    saveAccountLocked(email, sessionId, expected);
}

void NativeAccount::saveAccountLocked(const std::string& email, const std::string& sessionId,
                                      const std::optional<std::string>& expected) {
    // A compare-and-set on the stored session: nothing is read or written when another step has
    // already replaced it.
    if (textSetting("sessionId") != expected) throw Failure::staleAccount();

    const auto previousEmail = setting("email");
    const auto previousSession = setting("sessionId");
    const auto previousIdentity = setting("accountIdentity.v1");

    // An empty email keeps the stored email text, or "" when there is none.
    const std::string chosen = !email.empty() ? email : text(previousEmail).value_or("");

    std::optional<PropertyList::Dictionary> identity;
    if (previousIdentity && previousIdentity->dictionary()) {
        identity = *previousIdentity->dictionary();
        auto identitySession = entryText(*identity, "sessionId");
        // The identity record is rewritten only when it described the expected session and its
        // session or email is about to change; it then loses userId, deviceId, localDeviceId and
        // syncEnabled.
        if (identitySession && identitySession == expected &&
            (*identitySession != sessionId || entryText(*identity, "email") != chosen)) {
            for (const char* key : {"userId", "deviceId", "localDeviceId", "syncEnabled"}) identity->erase(key);
            // An empty session removes email and sessionId from the record but keeps its other
            // entries.
            if (sessionId.empty()) {
                identity->erase("email");
                identity->erase("sessionId");
            } else {
                (*identity)["email"] = PropertyList(chosen);
                (*identity)["sessionId"] = PropertyList(sessionId);
            }
            writeSetting("accountIdentity.v1", PropertyList(*identity));
        }
    }

    writeSetting("email", PropertyList(chosen));
    writeSetting("sessionId", PropertyList(sessionId));

    // The identity read-back runs only when the old record was a dictionary; an unchanged record
    // must still read back equal.
    bool saved = synchronizeDefaults() && textSetting("email") == chosen && textSetting("sessionId") == sessionId;
    if (saved && identity) {
        auto stored = setting("accountIdentity.v1");
        saved = stored && stored->dictionary() && PropertyList(*stored->dictionary()) == PropertyList(*identity);
    }
    // Rollback restores all three keys, including an identity record that was not rewritten.
    if (!saved) {
        writeSetting("email", previousEmail);
        writeSetting("sessionId", previousSession);
        writeSetting("accountIdentity.v1", previousIdentity);
        throw Failure::saveFailed();
    }
    // authenticationGeneration_ moves only when the session text actually changed; generation_
    // moves on every commit.
    if (text(previousSession) != sessionId) ++authenticationGeneration_;
    ++generation_;
}

void NativeAccount::forgetAccount() {
    std::lock_guard lock(mutex_);
    // The counters move first, so work compared against them after a wait sees the account as
    // changed.
    ++generation_;
    ++authenticationGeneration_;
    // Only the current allocation is cancelled; started ones left in allocationsStarted_ are
    // waited on by the destructor.
    if (allocation_) allocation_->task.cancel();
    allocation_.reset();
    emailAttempt_.reset();
    accountIdentitySessionToCheck_.reset();
    // These removals are neither synchronised nor read back; "emailSubscriptionProofs" and
    // "pendingLogout" are kept.
    for (const char* key : {"email", "sessionId", "user", "userId", "accountIdentity.v1", "accountEmail.v1",
                            "website.accountSessionId", "website.sessionId", "emailLinkToken"})
        writeSetting(key, std::nullopt);
}

void NativeAccount::rememberEmail(const std::string& email) {
    std::lock_guard lock(mutex_);
    if (email.empty()) return;
    auto previous = setting("email");
    writeSetting("email", PropertyList(email));
    // Checked by reading back only, with no synchronizeDefaults call, unlike saveAccountLocked.
    if (textSetting("email") == email) return;
    writeSetting("email", previous);
    throw Failure::saveFailed();
}

void NativeAccount::rememberEmailSubscription(const WebsiteForms::EmailSubscription& subscription) {
    std::lock_guard lock(mutex_);
    // An unreadable or absent proofs setting starts from an empty map.
    auto proofs = proofMap(setting("emailSubscriptionProofs")).value_or(decltype(proofMap({}))::value_type());
    // Replacing a known purpose is always allowed; a new purpose is refused once the map already
    // holds maximumProofPurposes entries.
    if (!proofs.count(subscription.purpose) && proofs.size() >= maximumProofPurposes) throw Failure::rejectedReceipt();
    proofs[subscription.purpose] = {{"email", subscription.email}, {"token", subscription.token}};
    // The size limit applies to the encoded map with the new entry included; the setting is
    // written only after both limits pass, so a refusal changes nothing.
    if (Json::encode(proofJson(proofs)).size() > maximumProofBytes) throw Failure::rejectedReceipt();
    PropertyList::Dictionary stored;
    for (const auto& [purpose, entry] : proofs) {
        PropertyList::Dictionary inner;
        for (const auto& [key, value] : entry) inner.emplace(key, PropertyList(value));
        stored.emplace(purpose, PropertyList(std::move(inner)));
    }
    writeSetting("emailSubscriptionProofs", PropertyList(std::move(stored)));
}

// ----- The exchange -----

NativeAccount::Receipt NativeAccount::request(const std::string& path, const std::map<std::string, std::string>& fields,
                                              const Url& apiUrl, const std::string& sessionId, bool rememberLocation,
                                              bool rejectErrorStatus, const std::string& method,
                                              const std::optional<UserObject>& user) {
    Lock lock(mutex_);
    return requestLocked(lock, path, fields, apiUrl, sessionId, rememberLocation, rejectErrorStatus, method, user);
}

NativeAccount::Receipt NativeAccount::requestLocked(Lock& lock, const std::string& path,
                                                    const std::map<std::string, std::string>& fields,
                                                    const Url& apiUrl, const std::string& sessionId,
                                                    bool rememberLocation, bool rejectErrorStatus,
                                                    const std::string& method, const std::optional<UserObject>& user) {
    // The service address, judged on its text as written (an empty "?" or "#" counts).
    auto parts = UrlComponents::split(apiUrl.absoluteString());
    if (!parts || !NativeClientConfig::allowsTransport(apiUrl) || !nonEmpty(parts->host) || parts->user ||
        parts->password || parts->query || parts->fragment)
        throw NativeURLError(NativeURLError::badURL);
    auto address = apiUrl.appendingPathComponent(path);
    if (!address) throw NativeURLError(NativeURLError::badURL);

    NativeHTTP::Request http(*address);
    http.method = method;
    http.timeoutInterval = 20;
    http.setValue(NativeHTTP::userAgent(), "User-Agent");
    http.setValue("application/json", "Content-Type");
    http.setValue("application/json", "Accept");
    // Proofs travel only with "auth/check", and only when their JSON fits maximumProofBytes; an
    // oversized set is left out without an error.
    if (path == "auth/check") {
        auto proofs = proofMap(setting("emailSubscriptionProofs"));
        if (proofs && !proofs->empty()) {
            std::string header = Json::encode(proofJson(*proofs));
            if (header.size() <= maximumProofBytes) http.setValue(header, "X-Email-Subscriptions");
        }
    }

    nlohmann::json body = nlohmann::json::object();
    // Fields go in first, so "user", "sessionId", "locale" and the other fixed keys set below
    // replace a field of the same name.
    for (const auto& [key, value] : fields) body[key] = value;
    if (user) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, entry] : *user) {
            nlohmann::json inner = nlohmann::json::object();
            for (const auto& [name, value] : entry) inner[name] = value;
            object[key] = std::move(inner);
        }
        body["user"] = std::move(object);
    }
    if (path == "auth/login") body["existingAccountOnly"] = true;
    body["sessionId"] = sessionId;
    body["locale"] = SystemInfo::localeIdentifier();
    if (path != "auth/apple/start" && path != "auth/google/start") body["timezone"] = SystemInfo::timeZoneIdentifier();
    http.body = Json::encode(body);

    std::pair<std::string, NativeHTTP::Response> reply;
    {
        // The lock is released only for the read; settings and members read before this may have
        // changed by the time it returns.
        Unlocked waiting(lock);
        reply = NativeHTTP::read(http, session_, maximumReplyBytes, rejectErrorStatus);
    }
    const auto& [bytes, response] = reply;

    // A 401 on the check is sessionRejected, tested before the general status test; every other
    // non-2xx status becomes responseRefused with the reply's "code" string when the body is a
    // JSON object carrying one.
    if (path == "auth/check" && response.statusCode == 401) throw Failure::sessionRejected();
    if (response.statusCode < 200 || response.statusCode > 299) {
        std::optional<std::string> code;
        if (auto parsed = Json::parse(bytes, static_cast<std::size_t>(maximumReplyBytes)); parsed && parsed->is_object())
            if (auto it = parsed->find("code"); it != parsed->end() && it->is_string()) code = it->get<std::string>();
        throw NativeHTTP::Failure::responseRefused(response.statusCode, code);
    }
    if (!isJsonReply(response)) throw Failure::rejectedReceipt();
    // The reply is kept as its text, so it must be UTF-8 text before anything reads it.
    if (!Unicode::isValidUtf8(bytes)) throw Failure::rejectedReceipt();
    // Throws JsonDecodeError for a reply that does not decode.
    Receipt receipt = Receipt::decodeText(bytes);

    if (path == "auth/check" && rememberLocation) rememberGuessedLocation(receipt);
    // The raw reply text travels in the receipt as user, the form saveSavedUserLocked later stores
    // under "user".
    receipt.user = bytes;
    return receipt;
}

void NativeAccount::rememberGuessedLocation(const Receipt& receipt) const {
    // Writes only the values that differ from what is stored, so an unchanged city or country
    // causes no write.
    if (receipt.city && textSetting("guessedCity") != receipt.city) writeSetting("guessedCity", PropertyList(*receipt.city));
    if (receipt.country && textSetting("guessedCountry") != receipt.country)
        writeSetting("guessedCountry", PropertyList(*receipt.country));
}

// ----- The email-link token -----

void NativeAccount::saveEmailLinkToken(const std::optional<std::string>& email, const std::optional<std::string>& token) {
    std::lock_guard lock(mutex_);
    storeEmailLinkToken(email, token);
}

void NativeAccount::storeEmailLinkToken(const std::optional<std::string>& email,
                                        const std::optional<std::string>& token) {
    // Either value being absent or empty makes this a silent no-op; nothing is read back.
    if (!nonEmpty(email) || !nonEmpty(token)) return;
    writeSetting("emailLinkToken", PropertyList(PropertyList::Dictionary{{"email", PropertyList(*email)},
                                                                         {"token", PropertyList(*token)}}));
}

void NativeAccount::dropEmailLinkToken(const std::optional<std::string>& email) {
    std::lock_guard lock(mutex_);
    dropEmailLinkTokenLocked(email);
}

void NativeAccount::dropEmailLinkTokenLocked(const std::optional<std::string>& email) {
    auto stored = textMap(setting("emailLinkToken"));
    if (!stored) return;
    auto it = stored->find("email");
    // The token stays when its stored email matches (an absent email compares as ""); a stored
    // token without an "email" entry is removed.
    if (it != stored->end() && Unicode::equalIgnoringCase(email.value_or(""), it->second)) return;
    writeSetting("emailLinkToken", std::nullopt);
}

std::optional<NativeAccount::Receipt> NativeAccount::restoreWithEmailLinkToken(const Url& apiUrl,
                                                                              const std::string& sessionId) {
    Lock lock(mutex_);
    return restoreWithEmailLinkTokenLocked(lock, apiUrl, sessionId);
}

std::optional<NativeAccount::Receipt> NativeAccount::restoreWithEmailLinkTokenLocked(Lock& lock, const Url& apiUrl,
                                                                                    const std::string& sessionId) {
    auto stored = textMap(setting("emailLinkToken"));
    if (!stored) return std::nullopt;
    auto email = stored->find("email");
    auto token = stored->find("token");
    // Both entries must be present and the token non-empty; otherwise nothing is sent.
    if (email == stored->end() || token == stored->end() || token->second.empty()) return std::nullopt;
    const std::string sentEmail = email->second;
    const std::string sentToken = token->second;

    Receipt receipt;
    try {
        // requestLocked releases the lock during the read, which is why the stored token is
        // compared again below.
        receipt = requestLocked(lock, "auth/check", {{"token", sentToken}}, apiUrl, sessionId);
    } catch (const Failure& failure) {
        // A 401 answers absent and keeps the token; any other Failure, and any other exception
        // type, propagates and also keeps it.
        if (failure.kind() == Failure::Kind::sessionRejected) return std::nullopt;
        throw;
    }
    // Confirmed only for a registered account with a non-empty session whose email matches the
    // token's, ignoring case.
    if (receipt.isRegistered() && nonEmpty(receipt.sessionId) && receipt.email &&
        Unicode::equalIgnoringCase(*receipt.email, sentEmail))
        return receipt;
    // Not confirmed: forget the token, but only the one that was sent; a token saved by another
    // sign-in while the request was in flight stays.
    auto now = textMap(setting("emailLinkToken"));
    // The token is removed only when both its email and token still equal what was sent.
    if (now && now->count("email") && now->at("email") == sentEmail && now->count("token") &&
        now->at("token") == sentToken)
        writeSetting("emailLinkToken", std::nullopt);
    return std::nullopt;
}

}  // namespace TessivaneSensors
