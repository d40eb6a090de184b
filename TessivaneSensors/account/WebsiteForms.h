#pragma once

// The website forms: the vocabulary of preparing and sending a form (the email-subscription
// proof a reply may carry, the decoded reply, the submission error with its user-facing texts),
// the account client the forms use, the form encoding of keys and values, and the operations:
// preparing a form (endpoint and origin check, a fresh csrf token from "support/prepare", the
// website session, the standard fields) and submitting it (a form-encoded post whose reply is
// judged and applied to the saved account).
//
// Threads. `prepareForm` and `submit` block their calling thread while they talk to the website
// and the account client: call them from a task or a worker thread, never from the main thread
// while the main loop runs. Cancellation is that of the running task (`CancellationError`, or a
// cancelled `NativeURLError` for an exchange in flight).

#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/platform/Url.h"

namespace TessivaneSensors {

class NativeAccount;

struct WebsiteForms {
    /// The proof of an email subscription that a form reply carries (JSON keys "purpose",
    /// "email", "token", all required strings, read in that order).
    struct EmailSubscription {
        std::string purpose;
        std::string email;
        std::string token;
        bool operator==(const EmailSubscription&) const = default;

        /// Throws `JsonDecodeError` when a key is missing or not a string.
        static EmailSubscription read(const nlohmann::json& value);
    };

    /// The decoded JSON reply of the form endpoints and of the csrf preparation. Every key is
    /// optional (missing and null are absent); a present value of the wrong type fails the
    /// whole reply. A reply is accepted only when `ok` is present and true.
    struct Response {
        std::optional<bool> ok;
        std::optional<bool> success;
        std::optional<std::string> sessionId;
        std::optional<std::string> email;
        std::optional<std::string> csrf;
        std::optional<std::string> message;
        std::optional<std::string> error;
        std::optional<EmailSubscription> emailSubscription;
        bool operator==(const Response&) const = default;

        /// Reads one reply; throws `JsonDecodeError` when it is not a JSON object of that shape.
        static Response decode(std::string_view bytes, std::size_t maximumBytes = WebsiteForms::maximumResponseBytes);
    };

    /// Every refused preparation or submission.
    class SubmissionError : public std::exception {
    public:
        enum class Kind { rejected, invalidSession, messageTooLong, tooManyRequests };

        static SubmissionError rejected(std::string text) { return SubmissionError(Kind::rejected, std::move(text)); }
        static SubmissionError invalidSession() { return SubmissionError(Kind::invalidSession, {}); }
        static SubmissionError messageTooLong() { return SubmissionError(Kind::messageTooLong, {}); }
        static SubmissionError tooManyRequests() { return SubmissionError(Kind::tooManyRequests, {}); }

        Kind kind() const { return kind_; }
        /// The service's own text of `rejected` (possibly empty).
        const std::string& text() const { return text_; }
        /// The user-facing sentence.
        const std::string& errorDescription() const { return description_; }
        const char* what() const noexcept override { return description_.c_str(); }
        bool operator==(const SubmissionError& other) const { return kind_ == other.kind_ && text_ == other.text_; }

    private:
        SubmissionError(Kind kind, std::string text);
        Kind kind_;
        std::string text_;
        std::string description_;
    };

    /// The reply limit of form sending, in bytes.
    static constexpr std::size_t maximumResponseBytes = 262144;

    /// The account client the forms use: the shared one unless replaced.
    static NativeAccount& account();
    static void setAccount(NativeAccount& account);

    using Fields = std::map<std::string, std::string>;

    /// A prepared form: the request aimed at the form's address (still carrying the csrf
    /// call's method, headers, body and timeout) and the caller's fields completed.
    struct PreparedForm {
        NativeHTTP::Request request;
        Fields fields;
    };

    /// Prepares the form at `endpoint` (a path ending in "/auth/register", "/support/send",
    /// "/reset-alerts" or "/life-report" on the service address's own scheme, host and port,
    /// without user, password or fragment; a query is carried over). One "support/prepare"
    /// call on `session` gives the csrf token; the account client gives the website session.
    /// The fields gain "csrf", "sessionId", "locale" (unless given) and, except for the support
    /// form, "timezone" (unless given); the support form's "topic" becomes "mode". `locale` and
    /// `timeZone` are identifiers; absent takes the user's current ones.
    /// Throws `SubmissionError::invalidSession` for every refusal that is not the user's doing,
    /// and the errors of `serverUrl`, of the csrf exchange and of the account client unchanged.
    static PreparedForm prepareForm(const Url& endpoint, const Fields& fields, const NativeURLSession& session,
                                    const std::optional<std::string>& locale = std::nullopt,
                                    const std::optional<std::string>& timeZone = std::nullopt);

    /// Sends the form at `to` ("auth/register", "support/send" or "reset-alerts") and applies
    /// the accepted reply: an email-subscription proof it carries is checked against the
    /// fields "consent" and "email" and kept; an account registration records the new email
    /// and saved session. Without `session` each form gets a private one (its own cookies,
    /// 20 s / 40 s limits), ended however sending ends. Throws `SubmissionError` (see its
    /// cases), `CancellationError`, `JsonDecodeError` for a JSON reply that does not decode,
    /// and the errors of the transport and the account client unchanged.
    static void submit(const Url& to, const Fields& fields, const std::optional<NativeURLSession>& session = std::nullopt,
                       const std::optional<std::string>& locale = std::nullopt,
                       const std::optional<std::string>& timeZone = std::nullopt);

    /// The largest encoded form body, in bytes.
    static constexpr std::size_t maximumBodyBytes = 196608;
    /// The support message may hold at most this many scalar values and UTF-8 bytes.
    static constexpr std::size_t maximumMessageScalars = 12000;
    static constexpr std::size_t maximumMessageBytes = 48000;

    /// `text` with every byte outside the unreserved characters of RFC 3986
    /// ("A"–"Z", "a"–"z", "0"–"9", "-", ".", "_", "~") written as %XX of its UTF-8 bytes: a space
    /// is "%20", never "+".
    static std::string percentEncoded(std::string_view text);

private:
    static Response sendForm(const Url& to, const Fields& fields, const std::optional<NativeURLSession>& session,
                             const std::optional<std::string>& locale, const std::optional<std::string>& timeZone);
};

}  // namespace TessivaneSensors
