#pragma once

// The plain values the website account client passes among its operations: the saved account
// identity, the sign-in attempts, the decoded reply of the account service and the client's
// error enumeration. They are declared here as members of `NativeAccountRecords`, which
// `NativeAccount` derives from, so that callers name them `NativeAccount::Receipt` and so on.
//
// Replies are decoded strictly and all or nothing: every key is optional (absent and null
// leave the field absent), a value of the wrong JSON type fails the whole reply, nothing is
// converted, and unknown keys (a "user" key included) are ignored. A reply that the client
// stores is stored as its raw text (`Receipt::user`) and decoded again when read.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/platform/Url.h"

namespace TessivaneSensors {

struct NativeAccountRecords {
    /// The saved identity. An empty `sessionId` is present, and differs from an absent one.
    struct Account {
        std::string email;
        std::optional<std::string> sessionId;
        bool operator==(const Account&) const = default;
    };

    /// A native Apple sign-in started and not yet finished.
    struct AppleSignInAttempt {
        std::string state;
        std::string nonce;
        std::string verifier;
        std::string sessionId;
        std::int64_t generation = 0;
    };

    /// A sign-in in the system browser started and not yet finished.
    struct ProviderSignInAttempt {
        Url authorizationUrl;
        Url providerReturnURL;
        std::string verifier;
        std::string sessionId;
        std::int64_t generation = 0;
    };

    /// An email change awaiting confirmation; every key is required.
    struct PendingEmailChange {
        std::string newEmail;
        std::string requestedAt;
        std::string oldVerifiedAt;
        std::string newVerifiedAt;
        bool operator==(const PendingEmailChange&) const = default;

        /// Throws `JsonDecodeError`.
        static PendingEmailChange decode(const nlohmann::json& value);
    };

    /// One sign-in provider linked to the account.
    struct LinkedAccount {
        std::optional<std::string> provider;
        std::optional<std::string> email;
        bool operator==(const LinkedAccount&) const = default;

        /// Throws `JsonDecodeError`.
        static LinkedAccount decode(const nlohmann::json& value);
    };

    /// The decoded reply of an account service call.
    struct Receipt {
        std::optional<bool> ok;
        std::optional<bool> success;
        std::optional<std::string> sessionId;
        std::optional<std::string> email;
        std::optional<bool> verified;
        std::optional<bool> emailVerified;
        std::optional<std::map<std::string, bool>> emailSubscriptions;
        std::optional<std::map<std::string, std::string>> emailSubscriptionEmails;
        std::optional<std::string> code;
        std::optional<std::int64_t> userId;
        std::optional<std::string> token;
        std::optional<PendingEmailChange> pendingEmailChange;
        std::optional<std::string> city;
        std::optional<std::string> country;
        std::optional<std::string> state;
        std::optional<std::string> nonce;
        std::optional<std::string> authorizationUrl;
        std::optional<std::vector<LinkedAccount>> linkedAccounts;
        /// The complete text of the reply this value was decoded from; never a JSON key.
        std::optional<std::string> user;

        /// The reply's JSON keys, in field order (`user` is not one of them).
        static const std::vector<std::string_view>& codingKeys();

        /// Decodes a JSON value; throws `JsonDecodeError` naming the first key that does not fit.
        static Receipt decode(const nlohmann::json& value);
        /// Decodes reply text (UTF-8 JSON); `user` stays absent. Throws `JsonDecodeError`.
        static Receipt decodeText(std::string_view text);

        /// (`ok` or `success` true) and 1 <= `userId` <= 2^53 - 1.
        bool hasAccount() const;
        /// `hasAccount` and (`verified` or `emailVerified` true).
        bool isRegistered() const;
        /// `ok` true, or else `success` true.
        bool succeeded() const { return ok == true || success == true; }
    };

    /// The largest user number the service hands out (2^53 - 1).
    static constexpr std::int64_t maximumUserId = 9007199254740991;

    /// The client's error enumeration. In log rows and reports it is an error of the domain
    /// "TessivaneSensors.NativeAccount.Failure" whose code is the case's position.
    class Failure : public NativeErrorException {
    public:
        enum class Kind {
            unreadableSavedAccount,
            conflictingSavedAccounts,
            saveFailed,
            staleAccount,
            rejectedReceipt,
            sessionRejected,
        };

        explicit Failure(Kind kind);
        static Failure unreadableSavedAccount() { return Failure(Kind::unreadableSavedAccount); }
        static Failure conflictingSavedAccounts() { return Failure(Kind::conflictingSavedAccounts); }
        static Failure saveFailed() { return Failure(Kind::saveFailed); }
        static Failure staleAccount() { return Failure(Kind::staleAccount); }
        static Failure rejectedReceipt() { return Failure(Kind::rejectedReceipt); }
        static Failure sessionRejected() { return Failure(Kind::sessionRejected); }

        Kind kind() const { return kind_; }
        bool operator==(const Failure& other) const { return kind_ == other.kind_; }
        static std::string_view caseName(Kind kind);

    private:
        Kind kind_;
    };
};

}  // namespace TessivaneSensors
