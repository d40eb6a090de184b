/*
 * Decodes account service replies into Receipt values and defines the client's error enumeration.
 * Receipt::decode reads the reply key by key through one ObjectReader, hands nested objects to
 * PendingEmailChange::decode and LinkedAccount::decode, and stops at the first key that does not
 * fit by throwing JsonDecodeError. decodeText first parses text within a size bound. hasAccount
 * and isRegistered build on succeeded to judge a decoded reply, and Failure wraps each Kind as a
 * NativeError whose code is the case's position.
 */
#include "TessivaneSensors/account/NativeAccountRecords.h"

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors {

namespace {

// Replies of the account service are bounded by the exchange; stored replies by this.
constexpr std::size_t maximumReplyBytes = 262144;

// Reads an optional JSON object whose every value is converted by element: an absent key yields no
// map, and a non-object throws. Each element call is given the map's key, not the entry's, and one
// bad entry throws out of the loop, so a partial map is never returned.
template <class Value>
std::optional<std::map<std::string, Value>> optionalMap(const Json::ObjectReader& reader, std::string_view key,
                                                        Value (*element)(const nlohmann::json&, std::string_view)) {
    const nlohmann::json* value = reader.optional(key);
    if (!value) return std::nullopt;
    if (!value->is_object()) throw JsonDecodeError("expected an object for " + std::string(key));
    std::map<std::string, Value> result;
    for (auto it = value->begin(); it != value->end(); ++it) result.emplace(it.key(), element(it.value(), key));
    return result;
}

}  // namespace

// Uses the non-optional string reads, unlike LinkedAccount below, so a change object missing any
// of its four keys fails the whole reply.
NativeAccountRecords::PendingEmailChange NativeAccountRecords::PendingEmailChange::decode(const nlohmann::json& value) {
    Json::ObjectReader reader(value, "pendingEmailChange");
    PendingEmailChange change;
    change.newEmail = reader.string("newEmail");
    change.requestedAt = reader.string("requestedAt");
    change.oldVerifiedAt = reader.string("oldVerifiedAt");
    change.newVerifiedAt = reader.string("newVerifiedAt");
    return change;
}

// Both reads are optional, so an empty object {} decodes to a LinkedAccount with neither provider
// nor email.
NativeAccountRecords::LinkedAccount NativeAccountRecords::LinkedAccount::decode(const nlohmann::json& value) {
    Json::ObjectReader reader(value, "linkedAccounts");
    LinkedAccount account;
    account.provider = reader.optionalString("provider");
    account.email = reader.optionalString("email");
    return account;
}

const std::vector<std::string_view>& NativeAccountRecords::Receipt::codingKeys() {
    static const NeverDestroyed<std::vector<std::string_view>> keys(std::vector<std::string_view>{
        "ok",    "success", "sessionId",          "email", "verified", "emailVerified", "emailSubscriptions",
        "emailSubscriptionEmails", "code", "userId", "token", "pendingEmailChange", "city", "country", "state",
        "nonce", "authorizationUrl", "linkedAccounts"});
    return *keys;
}

NativeAccountRecords::Receipt NativeAccountRecords::Receipt::decode(const nlohmann::json& value) {
    Json::ObjectReader reader(value, "reply");
    Receipt receipt;
    // Table order, so that the first key that does not fit is the one reported.
    receipt.ok = reader.optionalBoolean("ok");
    receipt.success = reader.optionalBoolean("success");
    receipt.sessionId = reader.optionalString("sessionId");
    receipt.email = reader.optionalString("email");
    receipt.verified = reader.optionalBoolean("verified");
    receipt.emailVerified = reader.optionalBoolean("emailVerified");
    receipt.emailSubscriptions = optionalMap<bool>(reader, "emailSubscriptions", &Json::boolean);
    receipt.emailSubscriptionEmails = optionalMap<std::string>(reader, "emailSubscriptionEmails", &Json::string);
    receipt.code = reader.optionalString("code");
    receipt.userId = reader.optionalInteger<std::int64_t>("userId");
    receipt.token = reader.optionalString("token");
    // A present pendingEmailChange must decode completely; its failure ends the whole reply
    // decode.
    if (const nlohmann::json* change = reader.optional("pendingEmailChange"))
        receipt.pendingEmailChange = PendingEmailChange::decode(*change);
    receipt.city = reader.optionalString("city");
    receipt.country = reader.optionalString("country");
    receipt.state = reader.optionalString("state");
    receipt.nonce = reader.optionalString("nonce");
    receipt.authorizationUrl = reader.optionalString("authorizationUrl");
    // Every element goes through LinkedAccount::decode, so one element that fails rejects the list
    // and the reply.
    if (const nlohmann::json* linked = reader.optional("linkedAccounts")) {
        if (!linked->is_array()) throw JsonDecodeError("expected an array for linkedAccounts");
        std::vector<LinkedAccount> accounts;
        for (const auto& element : *linked) accounts.push_back(LinkedAccount::decode(element));
        receipt.linkedAccounts = std::move(accounts);
    }
    return receipt;
}

NativeAccountRecords::Receipt NativeAccountRecords::Receipt::decodeText(std::string_view text) {
    // Parses within the 262144-byte bound before decoding; the result's user field stays unset.
    return decode(Json::parseOrThrow(text, maximumReplyBytes));
}

bool NativeAccountRecords::Receipt::hasAccount() const {
    // For example, ok absent, success true and userId 42 gives true; userId 0, userId
    // 9007199254740992 (one past maximumUserId) or no userId gives false.
    return succeeded() && userId && *userId >= 1 && *userId <= maximumUserId;
}

bool NativeAccountRecords::Receipt::isRegistered() const {
    // A false or absent verified still counts when emailVerified is true.
    return hasAccount() && (verified == true || emailVerified == true);
}

std::string_view NativeAccountRecords::Failure::caseName(Kind kind) {
    switch (kind) {
        case Kind::unreadableSavedAccount: return "unreadableSavedAccount";
        case Kind::conflictingSavedAccounts: return "conflictingSavedAccounts";
        case Kind::saveFailed: return "saveFailed";
        case Kind::staleAccount: return "staleAccount";
        case Kind::rejectedReceipt: return "rejectedReceipt";
        case Kind::sessionRejected: return "sessionRejected";
    }
    return "unknown";
}

// The code is the case's position in Kind: staleAccount, fourth in the list, gives code 3 and a
// message ending "error 3.)".
NativeAccountRecords::Failure::Failure(Kind kind)
    : NativeErrorException(NativeError::enumerationCase(
          "TessivaneSensors.NativeAccount.Failure", static_cast<std::int64_t>(kind), std::string(caseName(kind)),
          "The operation couldn\u2019t be completed. (TessivaneSensors.NativeAccount.Failure error " +
              std::to_string(static_cast<int>(kind)) + ".)")),
      kind_(kind) {}

}  // namespace TessivaneSensors
