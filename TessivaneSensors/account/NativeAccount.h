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

#include "TessivaneSensors/account/NativeAccountRecords.h"
#include "TessivaneSensors/account/WebsiteForms.h"
#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/platform/Url.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"

namespace TessivaneSensors {

class SettingPreferences;
class UserDefaults;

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
};

}  // namespace TessivaneSensors
