#pragma once

// The website forms: the vocabulary of preparing and sending a form (the email-subscription
// proof a reply may carry, the decoded reply, the submission error with its user-facing texts),
// the account client the forms use and the form encoding of keys and values.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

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

    /// `text` with every byte outside the unreserved characters of RFC 3986
    /// ("A"–"Z", "a"–"z", "0"–"9", "-", ".", "_", "~") written as %XX of its UTF-8 bytes: a space
    /// is "%20", never "+".
    static std::string percentEncoded(std::string_view text);
};

}  // namespace TessivaneSensors
