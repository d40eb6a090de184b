#pragma once

// The website account client: one object that keeps the signed-in website account and its
// service session in a settings store, talks to the account service through a URL session of
// its own (20 s request limit, 40 s for the whole transfer, redirects refused, cookies kept in
// memory) and runs its operations one step at a time.
//
// Threads. Every operation blocks its calling thread until it ends; call them from a task or a
// worker thread, never from the main thread while the main loop runs. An object holds one lock
// during each synchronous step of an operation and releases it around every wait (an exchange
// with the service, a shared session allocation, work on the main executor), so other
// operations of the same object may run exactly at those points. Operations that span a wait
// compare the object's generation counters afterwards and drop a result for an account that
// changed meanwhile (`Failure::staleAccount`, or `rejectedReceipt` for a reply that arrived
// after the state moved on). Cancellation is that of the running task (`Task::currentStopToken`):
// an exchange in flight ends with a cancelled `NativeURLError`, and the checks between steps
// throw `CancellationError`.
//
// Storage. Everything that outlives the process is kept in the settings store under the keys
// the client has always used ("sessionId", "user", "emailLinkToken", "pendingLogout" and the
// rest): the store is the user's private preferences file (0600 in a 0700 folder). Writes are
// verified by reading them back and rolled back when they do not read back. Secrets never reach
// a log row or a report.
//
// Two objects on the same store (the shared one and the website connection's own) share only
// the settings; each keeps its own counters and tasks.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/account/NativeAccountRecords.h"
#include "TessivaneSensors/account/WebsiteForms.h"
#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/platform/Url.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"

namespace TessivaneSensors {

class SettingPreferences;
class UserDefaults;
namespace EmailSubscriptionApplication {
struct Handle;
}

class NativeAccount : public NativeAccountRecords {
public:
    /// The nested object a sign-in may pass to the service under the body key "user".
    using UserObject = std::map<std::string, std::map<std::string, std::string>>;

    /// The process-wide client over the standard user defaults, made on first use.
    static NativeAccount& shared();

    /// A client keeping its settings in `defaults` (which must outlive it). `configuration` is
    /// copied; the copy gets the client's own limits and a cookie store.
    explicit NativeAccount(UserDefaults& defaults,
                           NativeURLSessionConfiguration configuration = NativeURLSessionConfiguration::ephemeral());
    /// Cancels the session allocation in flight, if any, and waits for it to end.
    virtual ~NativeAccount();
    NativeAccount(const NativeAccount&) = delete;
    NativeAccount& operator=(const NativeAccount&) = delete;

    UserDefaults& defaults() const { return defaults_; }
    const NativeURLSession& session() const { return session_; }
    std::int64_t generation() const;
    std::int64_t authenticationGeneration() const;
    std::int64_t emailCheckGeneration() const;
    std::optional<std::string> accountIdentitySessionToCheck() const;

    // ----- Diagnostics (any thread) -----

    /// The website session for diagnostics: once a web document has been begun, the session
    /// that document has seen (absent while it has seen none, without falling back to the
    /// setting); before any web document, the stored "sessionId" of `defaults` when it is
    /// text; else absent. Never fails; callable from any thread (never from the
    /// error-delivery queue).
    static std::optional<std::string> diagnosticSessionId(SettingPreferences& defaults);
    /// The same with the stored "sessionId" text read by `storedSessionId`.
    static std::optional<std::string> diagnosticSessionId(
        const std::function<std::optional<std::string>()>& storedSessionId);
    /// Forwards web-document and session events to the error delivery.
    static void beginWebDocument(const std::string& document);
    static void observeWebSession(const std::string& sessionId, const std::string& document);

    // ----- The saved user -----

    /// The last accepted account reply, when it is still usable: it decodes, succeeded, has a
    /// non-empty session equal to the stored "sessionId" and a user number in 0...2^53-1. A
    /// stored text that does not decode is reported at "NativeAccount.readSavedUser".
    static std::optional<Receipt> readSavedUser(UserDefaults& defaults);

    // ----- The saved account -----

    /// The saved account, resolved from every key it may be kept under: values of the wrong
    /// type are repaired (recovery copy first, then rewritten or removed, synchronised, read
    /// back and reported), an identity record is committed, an older session key is moved into
    /// "sessionId". Throws `unreadableSavedAccount`, `conflictingSavedAccounts`, `saveFailed`,
    /// and the errors of recovery copies and `saveAccount`.
    Account restore();

    /// Commits a new account email and session. Throws `staleAccount` (nothing written) unless
    /// the stored "sessionId" text equals `expected` (both absent counts as equal), and
    /// `saveFailed` when the writes do not synchronise or read back (the previous values are
    /// put back). An empty `email` keeps the stored email.
    void saveAccount(const std::string& email, const std::string& sessionId,
                     const std::optional<std::string>& expected);

    /// Drops the saved account in memory and in the settings; cancels a session allocation.
    void forgetAccount();

    /// Stores the account email alone (ignored when empty); `saveFailed` when it does not read
    /// back (the previous value is put back).
    void rememberEmail(const std::string& email);

    /// Keeps an email-subscription proof under its purpose: at most 32 purposes and 4096 bytes
    /// of JSON, else `rejectedReceipt` and nothing changes.
    void rememberEmailSubscription(const WebsiteForms::EmailSubscription& subscription);

    // ----- Sessions, the saved-account check and sign-in -----

    /// A usable session: the saved one when it needs no confirmation, else one obtained from the
    /// service (confirmed through the check, restored with the email-link token, or a visitor
    /// "auth/check") and saved. Callers of one account generation share one allocation, which
    /// only `forgetAccount` cancels. Throws `CancellationError` for a cancelled caller, the
    /// errors of `restore`, the exchange and `saveAccount`, and `staleAccount` when the account
    /// changed meanwhile.
    std::string ensureSessionId(const Url& apiUrl);

    /// Asks the service whether the saved session is still good and leaves the saved account
    /// consistent with the answer: confirms a pending identity session, restores a lost
    /// session with the email-link token, obtains a visitor session when the service knows
    /// none, applies the email-subscription states and saves the reply as the saved user.
    Receipt checkSavedAccount(const Url& apiUrl);

    /// Asks the service to send a sign-in message to `email` ("auth/email-link").
    Receipt requestEmailSignIn(const std::string& email, const Url& apiUrl);

    /// An email change of the signed-in account: start (to a new address), resend or cancel.
    struct EmailChangeAction {
        enum class Kind { start, resend, cancel };
        Kind kind = Kind::resend;
        std::string newEmail;  ///< for `start`
        static EmailChangeAction start(std::string email) { return {Kind::start, std::move(email)}; }
        static EmailChangeAction resend() { return {Kind::resend, {}}; }
        static EmailChangeAction cancel() { return {Kind::cancel, {}}; }
    };
    /// Sends the change and returns the reply of the refreshing check. A failed refresh is an
    /// error of domain "NativeAccount.changeEmail.refresh", code 1, carrying the failure.
    Receipt changeEmail(const EmailChangeAction& action, const Url& apiUrl);
    /// Unlinks "apple" or "google" from the signed-in account; the reply of the refreshing check.
    Receipt unlinkProvider(const std::string& provider, const Url& apiUrl);

    /// Signs in with an identifier and a password; only the lower-case hex SHA-256 of the
    /// password's exact UTF-8 bytes is sent ("passwordHash").
    Receipt signInWithPassword(const std::string& identifier, const std::string& password, const Url& apiUrl);
    /// Signs in with the code of an email sign-in message (trimmed, sent as "token").
    Receipt signInWithEmailCode(const std::string& code, const Url& apiUrl);

    /// Starts a native Apple sign-in: the service's state and nonce plus a fresh PKCE verifier.
    AppleSignInAttempt startAppleSignIn(const Url& apiUrl, const std::string& nativeClientId,
                                        const std::string& intent = "");
    /// Starts a sign-in in the system browser with "apple" or "google"; `providerReturnURL`
    /// must be a bare scheme and host. The attempt's `authorizationUrl` has passed the launch
    /// address checks; the caller opens it.
    ProviderSignInAttempt startProviderSignIn(const std::string& provider, const Url& apiUrl,
                                              const Url& providerReturnURL, const std::string& intent = "");
    /// Finishes a browser sign-in with the one-time code from the return address.
    Receipt completeProviderSignIn(const std::string& code, const ProviderSignInAttempt& attempt, const Url& apiUrl);
    /// Signs in with a provider identity token, with or without a native Apple attempt.
    Receipt signInWithProviderToken(const std::string& provider, const std::string& idToken, const Url& apiUrl,
                                    const std::optional<std::string>& authorizationCode = std::nullopt,
                                    const std::optional<AppleSignInAttempt>& attempt = std::nullopt,
                                    const std::optional<UserObject>& user = std::nullopt);

    /// Signs out at once locally: "pendingLogout" is written first, the session becomes empty,
    /// the account keys go, the logout is tried and a fresh visitor session is asked for. Throws
    /// only when the saved account cannot be read or rewritten.
    void signOut(const Url& apiUrl);
    /// Sends the logout of "pendingLogout" and removes it once the service confirms it. Never
    /// throws; failures are reported.
    void retryPendingLogout(const Url& apiUrl);

    // ----- The account exchange -----

    /// One request to the account service: `path` under `apiUrl` (which must be an allowed
    /// transport with a host and no user, password, query or fragment, else a `badURL`
    /// `NativeURLError` before anything is sent), a JSON body of `fields`, then "user",
    /// "existingAccountOnly" (for "auth/login"), "sessionId", "locale" and "timezone" (not for
    /// the provider starts). Replies are read up to 262144 bytes. "auth/check" sends the kept
    /// subscription proofs in "X-Email-Subscriptions", answers a 401 with `sessionRejected`
    /// and, with `rememberLocation`, stores the reply's city and country. Other statuses
    /// outside 200...299 give `NativeHTTP::Failure::responseRefused`; a reply that is not
    /// declared JSON or is not UTF-8 gives `rejectedReceipt`; one that does not decode, the
    /// decoder's `JsonDecodeError`. The Receipt's `user` holds the reply text.
    Receipt request(const std::string& path, const std::map<std::string, std::string>& fields, const Url& apiUrl,
                    const std::string& sessionId, bool rememberLocation = true, bool rejectErrorStatus = false,
                    const std::string& method = "POST", const std::optional<UserObject>& user = std::nullopt);

    // ----- The email-link token -----

    /// Stores {"email", "token"} under "emailLinkToken" when both are present and not empty.
    void saveEmailLinkToken(const std::optional<std::string>& email, const std::optional<std::string>& token);
    /// Removes the stored token unless it belongs to `email` (compared without regard to case).
    void dropEmailLinkToken(const std::optional<std::string>& email);
    /// Presents the stored token with "auth/check"; the reply when it is the registered account
    /// of the token's email with a session. A reply that does not confirm it removes the token
    /// (only while the stored token is still the one sent); a 401 answers absent and keeps it.
    std::optional<Receipt> restoreWithEmailLinkToken(const Url& apiUrl, const std::string& sessionId);

protected:
    /// Stores pending settings writes; false when they did not all reach the store.
    virtual bool synchronizeDefaults();

private:
    using Lock = std::unique_lock<std::mutex>;

    Account restoreLocked(Lock& lock);
    void saveAccountLocked(const std::string& email, const std::string& sessionId,
                           const std::optional<std::string>& expected);
    void saveSavedUserLocked(const Receipt& receipt);
    Receipt requestLocked(Lock& lock, const std::string& path, const std::map<std::string, std::string>& fields,
                          const Url& apiUrl, const std::string& sessionId, bool rememberLocation = true,
                          bool rejectErrorStatus = false, const std::string& method = "POST",
                          const std::optional<UserObject>& user = std::nullopt);
    std::optional<Receipt> restoreWithEmailLinkTokenLocked(Lock& lock, const Url& apiUrl,
                                                           const std::string& sessionId);
    void dropEmailLinkTokenLocked(const std::optional<std::string>& email);
    void storeEmailLinkToken(const std::optional<std::string>& email, const std::optional<std::string>& token);
    /// Stores a check reply's city and country as "guessedCity" and "guessedCountry".
    void rememberGuessedLocation(const Receipt& receipt) const;

    struct Allocation;
    struct CheckScope;

    std::string ensureSessionIdLocked(Lock& lock, const Url& apiUrl);
    std::string runAllocation(Lock& lock, const std::shared_ptr<Allocation>& allocation);
    Receipt checkSavedAccountLocked(Lock& lock, const Url& apiUrl);
    void retryPendingLogoutLocked(Lock& lock, const Url& apiUrl);
    void requireCurrent(Lock& lock, std::int64_t generation, const std::string& sessionId, bool stale);

    std::optional<PropertyList> setting(const std::string& key) const;
    std::optional<std::string> textSetting(const std::string& key) const;
    void writeSetting(const std::string& key, const std::optional<PropertyList>& value) const;

    UserDefaults& defaults_;
    NativeURLSession session_;

    mutable std::mutex mutex_;
    std::int64_t generation_ = 0;
    std::int64_t authenticationGeneration_ = 0;
    std::int64_t emailCheckGeneration_ = 0;
    std::optional<std::pair<Account, std::int64_t>> emailAttempt_;
    std::optional<std::string> accountIdentitySessionToCheck_;
    std::shared_ptr<Allocation> allocation_;
    std::vector<std::shared_ptr<Allocation>> allocationsStarted_;  // joined by the destructor
    std::shared_ptr<EmailSubscriptionApplication::Handle> emailCheckApplication_;
};

}  // namespace TessivaneSensors
