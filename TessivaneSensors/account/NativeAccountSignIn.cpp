// The account client's sign-in flows, account changes and sign-out.

#include "TessivaneSensors/account/NativeAccount.h"

#include <system_error>

#include "TessivaneSensors/account/NativeAccountInternal.h"
#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/Base64.h"
#include "TessivaneSensors/platform/UrlComponents.h"
#include "TessivaneSensors/platform/RandomBytes.h"
#include "TessivaneSensors/platform/Sha256.h"

namespace TessivaneSensors {

using namespace AccountDetail;

namespace {

// A PKCE verifier of 32 random bytes and its S256 challenge, both 43 characters.
std::pair<std::string, std::string> pkcePair() {
    // The buffer size fixes the verifier length: 32 bytes are 256 bits, and at 6 bits per
    // base64url character that rounds up to 43 characters.
    std::uint8_t random[32];
    try {
        RandomBytes::fill(random);
    } catch (const std::system_error& error) {
        // A generator failure becomes a NativeErrorException carrying the system error's numeric
        // code, so no verifier is ever built from an unfilled buffer.
        throw NativeErrorException(NativeError("NSOSStatusErrorDomain", error.code().value(),
                                               "The random number generator failed."));
    }
    std::string verifier = base64urlEncoded(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
    // As PKCE's S256 method requires, the challenge hashes the verifier's encoded text, not the
    // raw random bytes. Only the challenge is sent when a sign-in starts; the verifier is kept and
    // sent at completion.
    return {verifier, base64urlEncoded(Sha256::digest(verifier))};
}

// Exactly 43 bytes of A-Z, a-z, 0-9, "-" and "_": a launch ticket or a completion code.
bool isCompletionText(std::string_view text) {
    // The length test runs first, so for example a 44-character string is refused without scanning
    // it. The allowed characters are the base64url alphabet, the same one pkcePair produces.
    if (text.size() != 43) return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// Reads a stored setting as a whole 64-bit number. Both integer and real property-list values are
// accepted, so 7.0 gives 7, while 7.5, NaN, infinity or an absent setting give nullopt.
std::optional<std::int64_t> integralNumber(const std::optional<PropertyList>& value) {
    if (!value) return std::nullopt;
    if (const std::int64_t* integer = value->integer()) return *integer;
    // The 9.2e18 bound stays below 2^63 (about 9.223e18), so the cast to int64 cannot overflow.
    if (const double* real = value->real())
        if (std::isfinite(*real) && std::floor(*real) == *real && std::fabs(*real) < 9.2e18)
            return static_cast<std::int64_t>(*real);
    return std::nullopt;
}

}  // namespace

namespace AccountDetail {

// The password is sent as the lowercase hex SHA-256 of its bytes, which is 64 characters, in the
// "passwordHash" field of auth/login.
std::string passwordHash(std::string_view password) { return Sha256::lowerHex(Sha256::digest(password)); }

}  // namespace AccountDetail

// ----- Email sign-in request and account changes -----

NativeAccount::Receipt NativeAccount::requestEmailSignIn(const std::string& email, const Url& apiUrl) {
    Lock lock(mutex_);
    // Bumping authenticationGeneration_ makes any Apple or provider sign-in attempt started
    // earlier stale, because those attempts compare their stored generation against this counter.
    ++authenticationGeneration_;
    const std::string session = ensureSessionIdLocked(lock, apiUrl);
    // signOut increments generation_. If the value no longer matches after the request, the reply
    // is discarded and nothing is saved.
    const std::int64_t noted = generation_;
    Receipt reply = requestLocked(lock, "auth/email-link", {{"email", email}}, apiUrl, session);
    checkCancellation();
    if (generation_ != noted || !reply.succeeded()) throw Failure::rejectedReceipt();
    // The service may return a new session id. Otherwise the current one is kept, and an empty
    // result is refused before anything is stored.
    const std::string newSession = reply.sessionId ? *reply.sessionId : session;
    if (newSession.empty()) throw Failure::rejectedReceipt();
    saveAccountLocked(email, newSession, session);
    saveSavedUserLocked(reply);
    // The email attempt records the account together with generation_. signInWithEmailCode and
    // signOut clear it.
    emailAttempt_ = std::make_pair(Account{email, newSession}, generation_);
    return reply;
}

NativeAccount::Receipt NativeAccount::changeEmail(const EmailChangeAction& action, const Url& apiUrl) {
    Lock lock(mutex_);
    checkCancellation();
    const Account saved = restoreLocked(lock);
    // A change needs a signed-in session; without one the call fails as stale before any request
    // is made.
    if (!nonEmpty(saved.sessionId)) throw Failure::staleAccount();

    std::string path;
    std::map<std::string, std::string> fields;
    // The kind selects the endpoint, and only start sends a field. Its address is trimmed first,
    // so "  \n" becomes empty and is refused.
    switch (action.kind) {
        case EmailChangeAction::Kind::start: {
            std::string address = Unicode::trimmingWhitespaceAndNewlines(action.newEmail);
            if (address.empty()) throw Failure::rejectedReceipt();
            path = "auth/change-email";
            fields["newEmail"] = address;
            break;
        }
        case EmailChangeAction::Kind::resend: path = "auth/resend-change-email"; break;
        case EmailChangeAction::Kind::cancel: path = "auth/cancel-change-email"; break;
    }

    // The setting is re-read on every call, so requireSame compares against the values stored now,
    // not against a snapshot.
    auto userNumber = [&] { return integralNumber(setting("userId")); };
    auto requireSame = [&](std::int64_t number) {
        if (textSetting("sessionId") != saved.sessionId || userNumber() != number) throw Failure::staleAccount();
    };
    std::int64_t number = 0;
    // A stored user id of 1 or more is used directly. Otherwise the service is asked, and its
    // answer must be registered, carry the same session and include a user id.
    if (auto stored = userNumber(); stored && *stored >= 1) {
        number = *stored;
    } else {
        Receipt checked = checkSavedAccountLocked(lock, apiUrl);
        if (!checked.isRegistered() || checked.sessionId != saved.sessionId || !checked.userId)
            throw Failure::staleAccount();
        number = *checked.userId;
    }
    requireSame(number);

    Receipt reply = requestLocked(lock, path, fields, apiUrl, *saved.sessionId);
    checkCancellation();
    // The account is checked again after the request as well as before it, so a reply is never
    // applied once the stored session or user id has changed.
    requireSame(number);
    if (!reply.succeeded()) throw Failure::rejectedReceipt();

    Receipt refreshed;
    // Cancellation passes through as a plain CancellationError. Any other refresh error is wrapped
    // with its description and underlying error under its own domain and code 1, so a caller can
    // tell that the change itself succeeded.
    try {
        refreshed = checkSavedAccountLocked(lock, apiUrl);
    } catch (const CancellationError&) {
        throw CancellationError();
    } catch (...) {
        // The change has been made on the service; only the refresh failed.
        auto underlying = std::make_shared<NativeError>(errorValue(std::current_exception()));
        NativeDetailValue::Map info = {{NativeError::localizedDescriptionKey, underlying->localizedDescription()},
                                       {"NSUnderlyingError", underlying}};
        throw NativeErrorException(NativeError("NativeAccount.changeEmail.refresh", 1, std::move(info)));
    }
    // The refreshed account must still have the same session and user id before it is returned.
    if (refreshed.sessionId != saved.sessionId || refreshed.userId != number) throw Failure::staleAccount();
    return refreshed;
}

NativeAccount::Receipt NativeAccount::unlinkProvider(const std::string& provider, const Url& apiUrl) {
    // Only these two provider names are accepted, and the check happens before the lock is taken.
    if (provider != "apple" && provider != "google") throw Failure::rejectedReceipt();
    Lock lock(mutex_);
    checkCancellation();
    const Account saved = restoreLocked(lock);
    if (!nonEmpty(saved.sessionId)) throw Failure::staleAccount();
    auto number = integralNumber(setting("userId"));
    // Unlike changeEmail, there is no fallback to asking the service here: a missing or
    // non-positive stored user id fails as stale.
    if (!number || *number < 1) throw Failure::staleAccount();

    Receipt reply = requestLocked(lock, "auth/unlink/" + provider, {}, apiUrl, *saved.sessionId, true, false, "DELETE");
    checkCancellation();
    if (textSetting("sessionId") != saved.sessionId || integralNumber(setting("userId")) != number)
        throw Failure::staleAccount();
    if (!reply.succeeded()) throw Failure::rejectedReceipt();
    // Errors from this refresh are not wrapped; they propagate unchanged even though the unlink
    // has already succeeded.
    Receipt refreshed = checkSavedAccountLocked(lock, apiUrl);
    if (refreshed.sessionId != saved.sessionId || refreshed.userId != number) throw Failure::staleAccount();
    return refreshed;
}

// ----- Password and email-code sign-in -----

NativeAccount::Receipt NativeAccount::signInWithPassword(const std::string& identifier, const std::string& password,
                                                         const Url& apiUrl) {
    Lock lock(mutex_);
    // The saved session is sent with the login, or an empty string when there is none.
    const Account saved = restoreLocked(lock);
    ++authenticationGeneration_;
    Receipt reply = requestLocked(lock, "auth/login", {{"username", identifier}, {"passwordHash", passwordHash(password)}},
                                  apiUrl, saved.sessionId.value_or(""));
    if (!reply.isRegistered() || !nonEmpty(reply.sessionId)) throw Failure::rejectedReceipt();
    // If the reply carries no email, the saved email is kept.
    const std::string email = reply.email.value_or(saved.email);
    saveAccountLocked(email, *reply.sessionId, saved.sessionId);
    dropEmailLinkTokenLocked(email);
    saveSavedUserLocked(reply);
    return reply;
}

NativeAccount::Receipt NativeAccount::signInWithEmailCode(const std::string& code, const Url& apiUrl) {
    Lock lock(mutex_);
    const Account saved = restoreLocked(lock);
    ++authenticationGeneration_;
    // The code is trimmed, so a pasted code with a trailing newline still matches.
    Receipt reply = requestLocked(lock, "auth/check", {{"token", Unicode::trimmingWhitespaceAndNewlines(code)}}, apiUrl,
                                  saved.sessionId.value_or(""));
    // Either verification flag is enough, but the reply must also succeed and carry a non-empty
    // session.
    if (!reply.succeeded() || !(reply.verified == true || reply.emailVerified == true) || !nonEmpty(reply.sessionId))
        throw Failure::rejectedReceipt();
    const std::string email = reply.email.value_or(saved.email);
    saveAccountLocked(email, *reply.sessionId, saved.sessionId);
    // The reply's token is stored for this email, and the pending email attempt is cleared because
    // it has now been completed.
    storeEmailLinkToken(email, reply.token);
    emailAttempt_.reset();
    saveSavedUserLocked(reply);
    return reply;
}

// ----- Provider sign-in -----

NativeAccount::AppleSignInAttempt NativeAccount::startAppleSignIn(const Url& apiUrl, const std::string& nativeClientId,
                                                                  const std::string& intent) {
    // An empty client id is refused before the lock is taken or any session is created.
    if (nativeClientId.empty()) throw Failure::rejectedReceipt();
    Lock lock(mutex_);
    const std::string session = ensureSessionIdLocked(lock, apiUrl);
    // The incremented value is returned inside the attempt. Any later sign-in start or signOut
    // raises the counter again, and that makes this attempt stale.
    const std::int64_t generation = ++authenticationGeneration_;
    checkCancellation();
    auto [verifier, challenge] = pkcePair();
    std::map<std::string, std::string> fields = {{"returnUrl", apiUrl.absoluteString()},
                                                 {"method", "native"},
                                                 {"nativeClientId", nativeClientId},
                                                 {"codeChallenge", challenge}};
    if (!intent.empty()) fields["intent"] = intent;
    Receipt reply = requestLocked(lock, "auth/apple/start", fields, apiUrl, session);
    checkCancellation();
    // If another sign-in began, or the saved session changed while the request ran, the reply
    // belongs to an attempt that no longer applies.
    if (authenticationGeneration_ != generation) throw Failure::rejectedReceipt();
    if (restoreLocked(lock).sessionId != session) throw Failure::rejectedReceipt();
    // ok is optional, so it must be exactly true; a missing value is refused like false.
    if (reply.ok != true || !nonEmpty(reply.state) || !nonEmpty(reply.nonce)) throw Failure::rejectedReceipt();
    return AppleSignInAttempt{*reply.state, *reply.nonce, verifier, session, generation};
}

NativeAccount::ProviderSignInAttempt NativeAccount::startProviderSignIn(const std::string& provider, const Url& apiUrl,
                                                                        const Url& providerReturnURL,
                                                                        const std::string& intent) {
    // The return address is a bare scheme and host, judged on its text as written.
    auto back = UrlComponents::split(providerReturnURL.absoluteString());
    if ((provider != "apple" && provider != "google") || !back || back->scheme.empty() || !nonEmpty(back->host) ||
        back->port || back->user || back->password || !back->path.empty() || back->query || back->fragment)
        throw Failure::rejectedReceipt();

    Lock lock(mutex_);
    const std::string session = ensureSessionIdLocked(lock, apiUrl);
    const std::int64_t generation = ++authenticationGeneration_;
    checkCancellation();
    auto [verifier, challenge] = pkcePair();
    std::map<std::string, std::string> fields = {{"method", "system-browser"},
                                                 {"returnUrl", providerReturnURL.absoluteString()},
                                                 {"codeChallenge", challenge}};
    if (!intent.empty()) fields["intent"] = intent;
    Receipt reply = requestLocked(lock, "auth/" + provider + "/start", fields, apiUrl, session);
    checkCancellation();

    // The launch URL is derived from apiUrl. The service's authorization URL must match its
    // scheme, host, port and path exactly and carry no user info or fragment.
    auto launch = apiUrl.appendingPathComponent("auth/launch");
    auto launchParts = launch ? UrlComponents::split(launch->absoluteString()) : std::nullopt;
    if (authenticationGeneration_ != generation) throw Failure::rejectedReceipt();
    if (restoreLocked(lock).sessionId != session) throw Failure::rejectedReceipt();
    if (reply.ok != true || !reply.authorizationUrl || !launchParts) throw Failure::rejectedReceipt();
    auto parts = UrlComponents::split(*reply.authorizationUrl);
    auto address = Url::parse(*reply.authorizationUrl);
    if (!parts || !address) throw Failure::rejectedReceipt();
    if (parts->scheme != launchParts->scheme || parts->host != launchParts->host || parts->port != launchParts->port ||
        parts->path != launchParts->path || parts->user || parts->password || parts->fragment)
        throw Failure::rejectedReceipt();
    auto items = parts->queryItems();
    // The URL must have exactly one query item, "ticket", whose value passes isCompletionText.
    // "?ticket=" followed by 43 valid characters passes; adding "&x=1" or omitting the value
    // fails.
    if (!items || items->size() != 1 || (*items)[0].first != "ticket" || !(*items)[0].second ||
        !isCompletionText(*(*items)[0].second))
        throw Failure::rejectedReceipt();
    return ProviderSignInAttempt{*address, providerReturnURL, verifier, session, generation};
}

void NativeAccount::requireCurrent(Lock& lock, std::int64_t generation, const std::string& sessionId, bool stale) {
    bool current = authenticationGeneration_ == generation;
    // restoreLocked is consulted only when the generation still matches.
    if (current) current = restoreLocked(lock).sessionId == sessionId;
    // The stale flag selects which error a mismatch reports.
    if (!current) throw stale ? Failure::staleAccount() : Failure::rejectedReceipt();
}

NativeAccount::Receipt NativeAccount::completeProviderSignIn(const std::string& code,
                                                             const ProviderSignInAttempt& attempt, const Url& apiUrl) {
    Lock lock(mutex_);
    checkCancellation();
    // Before the request a mismatch reports staleAccount. Afterwards, at the later check, the same
    // mismatch reports rejectedReceipt.
    requireCurrent(lock, attempt.generation, attempt.sessionId, true);
    if (!isCompletionText(code)) throw Failure::rejectedReceipt();
    const std::map<std::string, std::string> fields = {{"code", code}, {"verifier", attempt.verifier}};
    Receipt reply;
    // A URL error gets exactly one retry, after cancellation and currency are checked again. A
    // second URL error propagates to the caller.
    try {
        reply = requestLocked(lock, "auth/complete", fields, apiUrl, attempt.sessionId, true, true);
    } catch (const NativeURLError&) {
        checkCancellation();
        requireCurrent(lock, attempt.generation, attempt.sessionId, true);
        reply = requestLocked(lock, "auth/complete", fields, apiUrl, attempt.sessionId, true, true);
    }
    checkCancellation();
    requireCurrent(lock, attempt.generation, attempt.sessionId, false);
    // The service must keep the attempt's session, mark the account registered and return an
    // email.
    if (!reply.isRegistered() || reply.sessionId != attempt.sessionId || !nonEmpty(reply.email))
        throw Failure::rejectedReceipt();
    // The session does not change, so the attempt's session is passed both as the new and as the
    // previous value.
    saveAccountLocked(*reply.email, attempt.sessionId, attempt.sessionId);
    dropEmailLinkTokenLocked(reply.email);
    saveSavedUserLocked(reply);
    return reply;
}

NativeAccount::Receipt NativeAccount::signInWithProviderToken(const std::string& provider, const std::string& idToken,
                                                              const Url& apiUrl,
                                                              const std::optional<std::string>& authorizationCode,
                                                              const std::optional<AppleSignInAttempt>& attempt,
                                                              const std::optional<UserObject>& user) {
    if ((provider != "google" && provider != "apple") || idToken.empty()) throw Failure::rejectedReceipt();
    Lock lock(mutex_);
    // An attempt is valid only for Apple, and it must still match the current generation and
    // session before a session is ensured.
    if (attempt) {
        checkCancellation();
        if (provider != "apple") throw Failure::staleAccount();
        requireCurrent(lock, attempt->generation, attempt->sessionId, true);
    }
    const std::string session = ensureSessionIdLocked(lock, apiUrl);
    // With an attempt, its generation is held; without one, a fresh bump makes earlier attempts
    // stale.
    const std::int64_t held = attempt ? attempt->generation : ++authenticationGeneration_;
    std::map<std::string, std::string> fields = {{"provider", provider}, {"idToken", idToken}};
    if (attempt) {
        // The ensured session must be the one the attempt started with, and an authorization code
        // must be present.
        if (authenticationGeneration_ != attempt->generation || session != attempt->sessionId ||
            !nonEmpty(authorizationCode))
            throw Failure::staleAccount();
        fields["state"] = attempt->state;
        fields["verifier"] = attempt->verifier;
        fields["code"] = *authorizationCode;
    }
    Receipt reply;
    try {
        // Only attempt-based calls retry after a URL error, once and only if the generation is
        // still held. Without an attempt, the error is rethrown.
        reply = requestLocked(lock, "auth/provider", fields, apiUrl, session, true, attempt.has_value(), "POST", user);
    } catch (const NativeURLError&) {
        if (!attempt) throw;
        checkCancellation();
        if (authenticationGeneration_ != held) throw Failure::staleAccount();
        reply = requestLocked(lock, "auth/provider", fields, apiUrl, session, true, true, "POST", user);
    }
    if (attempt) {
        checkCancellation();
        if (!reply.isRegistered() || reply.sessionId != attempt->sessionId || !nonEmpty(reply.email))
            throw Failure::rejectedReceipt();
    }
    // Both paths require the held generation to be unchanged, a successful verified reply and a
    // non-empty session.
    if (authenticationGeneration_ != held || !reply.succeeded() ||
        !(reply.verified == true || reply.emailVerified == true) || !nonEmpty(reply.sessionId))
        throw Failure::rejectedReceipt();
    // The account is restored after the request, so the fallback email is the one stored now.
    const Account saved = restoreLocked(lock);
    const std::string email = reply.email.value_or(saved.email);
    saveAccountLocked(email, *reply.sessionId, session);
    dropEmailLinkTokenLocked(email);
    saveSavedUserLocked(reply);
    return reply;
}

// ----- Sign-out -----

void NativeAccount::signOut(const Url& apiUrl) {
    Lock lock(mutex_);
    const Account saved = restoreLocked(lock);
    // Raising generation_ discards an in-flight email-link request, and raising
    // authenticationGeneration_ makes every provider attempt stale.
    ++generation_;
    ++authenticationGeneration_;
    emailAttempt_.reset();
    // The previous pending logout is kept both to restore it if saving fails and to send it below.
    const std::optional<PropertyList> previous = setting("pendingLogout");
    // The current session is recorded before it is cleared, so a logout that fails can be retried
    // later through retryPendingLogout.
    if (nonEmpty(saved.sessionId)) writeSetting("pendingLogout", PropertyList(*saved.sessionId));
    // If saving fails, the old pending value is restored and the error is rethrown. The settings
    // below have not yet been cleared at that point.
    try {
        saveAccountLocked(saved.email, "", saved.sessionId);
    } catch (...) {
        writeSetting("pendingLogout", previous);
        throw;
    }
    for (const char* key : {"user", "userId", "accountIdentity.v1", "accountEmail.v1", "website.accountSessionId",
                            "website.sessionId", "emailLinkToken"})
        writeSetting(key, std::nullopt);

    // A failure here is only logged, and the pending value stays stored for a later retry.
    retryPendingLogoutLocked(lock, apiUrl);

    // An older logout that was never confirmed and has just been replaced is sent as well, so
    // that its session does not stay valid on the service.
    const std::optional<std::string> replaced = text(previous);
    // For example, if session "A" was pending and "B" is signing out, "B" is now pending and "A"
    // is sent once here. A failure for "A" is logged and not kept.
    if (nonEmpty(replaced) && nonEmpty(saved.sessionId) && *replaced != *saved.sessionId) {
        try {
            Receipt reply = requestLocked(lock, "auth/logout", {}, apiUrl, *replaced);
            if (!reply.succeeded())
                logError(Failure::rejectedReceipt().error(), "NativeAccount.signOut.replacedLogout", filename);
        } catch (...) {
            logError(errorValue(std::current_exception()), "NativeAccount.signOut.replacedLogout", filename);
        }
    }

    // A new session is ensured after sign-out. If that fails it is logged, and signOut still
    // returns normally.
    try {
        ensureSessionIdLocked(lock, apiUrl);
    } catch (...) {
        logError(errorValue(std::current_exception()), "NativeAccount.signOut.visitor", filename);
    }
}

void NativeAccount::retryPendingLogout(const Url& apiUrl) {
    Lock lock(mutex_);
    retryPendingLogoutLocked(lock, apiUrl);
}

void NativeAccount::retryPendingLogoutLocked(Lock& lock, const Url& apiUrl) {
    const std::optional<std::string> pending = textSetting("pendingLogout");
    // When nothing is pending, no request is sent.
    if (!nonEmpty(pending)) return;
    Receipt reply;
    try {
        reply = requestLocked(lock, "auth/logout", {}, apiUrl, *pending);
    } catch (...) {
        // Request errors are logged and the pending session is left in place for the next retry.
        logError(errorValue(std::current_exception()), "NativeAccount.retryPendingLogout", filename);
        return;
    }
    // The setting is cleared only if the logout succeeded and the stored value is still the one
    // sent. A newer pending session written in the meantime is kept.
    if (reply.succeeded() && textSetting("pendingLogout") == pending) writeSetting("pendingLogout", std::nullopt);
}

}  // namespace TessivaneSensors
