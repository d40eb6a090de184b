// Replies of the website account service and of its forms, as any server (or anything between)
// may send them: decoding either gives the reply's own values, key by key, or refuses with the
// decoder's error, and a key of the wrong type always refuses the whole reply. The same text is
// read through both decoders and both limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/account/NativeAccount.h"
#include "TessivaneSensors/account/WebsiteForms.h"
#include "TessivaneSensors/json/JsonReader.h"

using namespace TessivaneSensors;

namespace {

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// A decoded optional text or Boolean holds exactly what the reply says.
void expectString(const nlohmann::json& object, const char* key, const std::optional<std::string>& field) {
    const nlohmann::json* value = member(object, key);
    if (!value ? field.has_value() : !value->is_string() || field != value->get<std::string>()) std::abort();
}

void expectBoolean(const nlohmann::json& object, const char* key, const std::optional<bool>& field) {
    const nlohmann::json* value = member(object, key);
    if (!value ? field.has_value() : !value->is_boolean() || field != value->get<bool>()) std::abort();
}

// Keys whose value must have one JSON type (a wrong one refuses the whole reply).
bool wrongType(const nlohmann::json& object, std::initializer_list<const char*> strings,
               std::initializer_list<const char*> booleans) {
    for (const char* key : strings)
        if (const auto* value = member(object, key); value && !value->is_string()) return true;
    for (const char* key : booleans)
        if (const auto* value = member(object, key); value && !value->is_boolean()) return true;
    return false;
}

void checkReceipt(std::string_view text, const std::optional<nlohmann::json>& document) {
    std::optional<NativeAccount::Receipt> receipt;
    try {
        receipt = NativeAccount::Receipt::decodeText(text);
    } catch (const JsonDecodeError&) {
    }
    if (!receipt) {
        return;
    }
    if (!document || !document->is_object()) std::abort();
    const nlohmann::json& object = *document;
    if (receipt->user) std::abort();
    for (const char* key : {"sessionId", "email", "code", "token", "city", "country", "state", "nonce", "authorizationUrl"})
        expectString(object, key, key == std::string_view("sessionId") ? receipt->sessionId
                                  : key == std::string_view("email")   ? receipt->email
                                  : key == std::string_view("code")    ? receipt->code
                                  : key == std::string_view("token")   ? receipt->token
                                  : key == std::string_view("city")    ? receipt->city
                                  : key == std::string_view("country") ? receipt->country
                                  : key == std::string_view("state")   ? receipt->state
                                  : key == std::string_view("nonce")   ? receipt->nonce
                                                                       : receipt->authorizationUrl);
    expectBoolean(object, "ok", receipt->ok);
    expectBoolean(object, "success", receipt->success);
    expectBoolean(object, "verified", receipt->verified);
    expectBoolean(object, "emailVerified", receipt->emailVerified);
    if (const auto* userId = member(object, "userId")) {
        // Integers are read exactly: never from a number written with a fraction or exponent.
        if (!receipt->userId || !userId->is_number_integer()) std::abort();
        if (userId->is_number_unsigned() ? userId->get<std::uint64_t>() != static_cast<std::uint64_t>(*receipt->userId)
                                         : userId->get<std::int64_t>() != *receipt->userId)
            std::abort();
    } else if (receipt->userId) {
        std::abort();
    }
    if (receipt->hasAccount() && (*receipt->userId < 1 || *receipt->userId > NativeAccount::maximumUserId)) std::abort();
    if (receipt->isRegistered() && !receipt->hasAccount()) std::abort();
    if (const auto* linked = member(object, "linkedAccounts"); linked ? !receipt->linkedAccounts ||
                                                                            receipt->linkedAccounts->size() != linked->size()
                                                                      : receipt->linkedAccounts.has_value())
        std::abort();
}

void checkWhenWellTyped(const std::optional<nlohmann::json>& document, std::string_view text) {
    // A reply whose every known key has its type must not be refused for a key.
    if (!document || !document->is_object()) return;
    const nlohmann::json& object = *document;
    const bool receiptTyped =
        !wrongType(object, {"sessionId", "email", "code", "token", "city", "country", "state", "nonce", "authorizationUrl"},
                   {"ok", "success", "verified", "emailVerified"});
    const bool formTyped = !wrongType(object, {"sessionId", "email", "csrf", "message", "error"}, {"ok", "success"});
    bool receiptDecoded = true;
    try {
        (void)NativeAccount::Receipt::decodeText(text);
    } catch (const JsonDecodeError&) {
        receiptDecoded = false;
    }
    // Refused although typed: only for a key the plain check above leaves out.
    const bool otherReceiptKeys = member(object, "userId") || member(object, "emailSubscriptions") ||
                                  member(object, "emailSubscriptionEmails") || member(object, "pendingEmailChange") ||
                                  member(object, "linkedAccounts");
    if (receiptTyped && !otherReceiptKeys && !receiptDecoded) std::abort();
    if (!receiptTyped && receiptDecoded) std::abort();
    bool formDecoded = true;
    try {
        (void)WebsiteForms::Response::decode(text);
    } catch (const JsonDecodeError&) {
        formDecoded = false;
    }
    if (formTyped && !member(object, "emailSubscription") && !formDecoded) std::abort();
    if (!formTyped && formDecoded) std::abort();
}

void checkForm(std::string_view text, const std::optional<nlohmann::json>& document) {
    std::optional<WebsiteForms::Response> response;
    try {
        response = WebsiteForms::Response::decode(text);
    } catch (const JsonDecodeError&) {
    }
    if (!response) return;
    if (!document || !document->is_object()) std::abort();
    const nlohmann::json& object = *document;
    expectBoolean(object, "ok", response->ok);
    expectBoolean(object, "success", response->success);
    expectString(object, "sessionId", response->sessionId);
    expectString(object, "email", response->email);
    expectString(object, "csrf", response->csrf);
    expectString(object, "message", response->message);
    expectString(object, "error", response->error);
    if (const auto* proof = member(object, "emailSubscription")) {
        if (!response->emailSubscription || !proof->is_object()) std::abort();
        if (proof->value("token", nlohmann::json()) != response->emailSubscription->token) std::abort();
    } else if (response->emailSubscription) {
        std::abort();
    }
    // A smaller limit than the reply refuses it.
    if (text.size() > 1) {
        bool refused = false;
        try {
            (void)WebsiteForms::Response::decode(text, text.size() - 1);
        } catch (const JsonDecodeError&) {
            refused = true;
        }
        if (!refused) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The program's own reading of the text, which both decoders start from.
    const std::optional<nlohmann::json> document = Json::parse(text, WebsiteForms::maximumResponseBytes);
    checkReceipt(text, document);
    checkForm(text, document);
    checkWhenWellTyped(document, text);
    return 0;
}
