/*
 * Decodes form replies, builds the user-facing texts of submission errors, holds the process-wide
 * choice of account client and percent-encodes form text. A reply is parsed once under a byte
 * limit, then each top-level key is read as optional; only a present "emailSubscription" is read
 * strictly. The account pointer starts empty and is filled with the shared client on first use,
 * unless `setAccount` stored one before.
 */
#include "TessivaneSensors/account/WebsiteForms.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/account/NativeAccount.h"
#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/platform/PercentEncoding.h"

namespace TessivaneSensors {

WebsiteForms::EmailSubscription WebsiteForms::EmailSubscription::read(const nlohmann::json& value) {
    Json::ObjectReader object(value, "emailSubscription");
    EmailSubscription subscription;
    subscription.purpose = object.string("purpose");
    // A missing or non-string key throws, so a proof is never partly filled.
    subscription.email = object.string("email");
    subscription.token = object.string("token");
    return subscription;
}

WebsiteForms::Response WebsiteForms::Response::decode(std::string_view bytes, std::size_t maximumBytes) {
    // The byte limit is handed to the parser together with the text.
    const nlohmann::json document = Json::parseOrThrow(bytes, maximumBytes);
    Json::ObjectReader object(document, "response");
    Response response;
    response.ok = object.optionalBoolean("ok");
    response.success = object.optionalBoolean("success");
    response.sessionId = object.optionalString("sessionId");
    response.email = object.optionalString("email");
    response.csrf = object.optionalString("csrf");
    response.message = object.optionalString("message");
    response.error = object.optionalString("error");
    // A present subscription must hold all three strings, or the whole reply fails to decode.
    if (const nlohmann::json* subscription = object.optional("emailSubscription"))
        response.emailSubscription = EmailSubscription::read(*subscription);
    return response;
}

WebsiteForms::SubmissionError::SubmissionError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {
    // The sentence is fixed once at construction, so `what()` returns a pointer that stays valid
    // for the error's lifetime.
    switch (kind_) {
    case Kind::invalidSession:
        description_ = "Could not connect. Please try again later.";
        break;
    case Kind::messageTooLong:
        description_ = "The message is too long. Please shorten it and try again.";
        break;
    case Kind::tooManyRequests:
        description_ = "Too many requests. Please try again later.";
        break;
    case Kind::rejected:
        // `rejected("")` shows the generic sentence; a non-empty service text is shown as it
        // stands.
        description_ = text_.empty() ? "The form was not accepted. Please try again." : text_;
        break;
    }
}

namespace {
std::atomic<NativeAccount*>& formsAccount() {
    static std::atomic<NativeAccount*> account{nullptr};
    return account;
}
}  // namespace

NativeAccount& WebsiteForms::account() {
    NativeAccount* current = formsAccount().load();
    if (!current) {
        NativeAccount* expected = nullptr;
        // The shared client is stored only if the pointer is still empty, so a concurrent
        // `setAccount` is not overwritten; the reload returns whichever store won.
        formsAccount().compare_exchange_strong(expected, &NativeAccount::shared());
        current = formsAccount().load();
    }
    return *current;
}

// The referenced client must outlive every later use of `account()`.
void WebsiteForms::setAccount(NativeAccount& account) { formsAccount().store(&account); }

std::string WebsiteForms::percentEncoded(std::string_view text) {
    return TessivaneSensors::percentEncoded(text, unreservedPunctuation);
}

}  // namespace TessivaneSensors
