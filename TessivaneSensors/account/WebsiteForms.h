#pragma once

// The website forms. The account client keeps the email-subscription proofs that form
// replies hand out.

#include <string>

namespace TessivaneSensors {

struct WebsiteForms {
    /// The proof of an email subscription that a form reply carries (JSON keys "purpose",
    /// "email", "token").
    struct EmailSubscription {
        std::string purpose;
        std::string email;
        std::string token;
        bool operator==(const EmailSubscription&) const = default;
    };
};

}  // namespace TessivaneSensors
