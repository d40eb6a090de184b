// Account records: strict all-or-nothing decoding of service replies, the derived account
// tests, identity equality and how failures are reported.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/account/NativeAccount.h"
#include "TessivaneSensors/json/JsonReader.h"

namespace TessivaneSensors {
namespace {

using Receipt = NativeAccount::Receipt;

// One reply and whether it decodes, plus, when it does, the expected `hasAccount` and
// `isRegistered`. Both default to false for rows that give only the first two fields.
struct DecodeCase {
    const char* reply;
    bool decodes;
    bool hasAccount = false;
    bool isRegistered = false;
};

TEST(AccountRecords, RepliesDecodeAllOrNothing) {
    // The rows fix the account rule. A `userId` of 0, -3 or 9007199254740992 gives no account,
    // while 1 and 9007199254740991 do, and `ok` false with `success` true still counts.
    // Registration follows from either `verified` or `emailVerified` being true.
    const DecodeCase cases[] = {
        {"{}", true},
        {R"({"ok":true,"userId":0})", true},
        {R"({"ok":true,"userId":-3})", true},
        {R"({"ok":true,"userId":9007199254740992})", true},
        {R"({"ok":true,"userId":1})", true, true},
        {R"({"ok":true,"userId":9007199254740991})", true, true},
        {R"({"ok":false,"success":true,"userId":7})", true, true},
        {R"({"success":true})", true},
        {R"({"ok":true,"userId":7,"verified":false,"emailVerified":true})", true, true, true},
        {R"({"ok":true,"userId":7,"verified":true})", true, true, true},
        {R"({"ok":true,"userId":7})", true, true, false},
        {R"({"ok":1})", false},
        {R"({"userId":"7"})", false},
        {R"({"userId":7.5})", false},
        {R"({"email":5})", false},
        {R"({"code":null,"user":"ignored","extra":[1,2]})", true},
        {R"({"pendingEmailChange":null})", true},
        {R"({"pendingEmailChange":{"newEmail":"n","requestedAt":"r","oldVerifiedAt":"o"}})", false},
        {R"({"pendingEmailChange":{"newEmail":"n","requestedAt":"r","oldVerifiedAt":"o","newVerifiedAt":null}})", false},
        {R"({"linkedAccounts":[{}]})", true},
        {R"({"linkedAccounts":[null]})", false},
        {R"({"linkedAccounts":[{"provider":3}]})", false},
        {R"({"emailSubscriptions":{"news":true}})", true},
        {R"({"emailSubscriptions":{"news":null}})", false},
        {R"({"emailSubscriptionEmails":{"news":true}})", false},
        {"[]", false},
        {"\"text\"", false},
        {"null", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        // Failing rows show the all-or-nothing rule. A wrong type anywhere, a `pendingEmailChange`
        // without `newVerifiedAt` or with it null, a null linked account or subscription flag, a
        // non-text subscription email, or a top level that is not an object rejects the whole
        // reply. Unknown keys are ignored.
        if (!c.decodes) {
            EXPECT_THROW(Receipt::decodeText(c.reply), JsonDecodeError);
            continue;
        }
        Receipt receipt = Receipt::decodeText(c.reply);
        EXPECT_EQ(receipt.hasAccount(), c.hasAccount);
        EXPECT_EQ(receipt.isRegistered(), c.isRegistered);
        EXPECT_FALSE(receipt.user);  // never read from the reply, even from a "user" key
    }
}

TEST(AccountRecords, DecodedFieldsStayAsSent) {
    // Values are kept exactly as sent: the spaces and case in the email and an empty `sessionId`.
    // An extra key inside `pendingEmailChange` is dropped, and a null `code` or linked-account
    // email reads as absent.
    Receipt receipt = Receipt::decodeText(R"({"sessionId":"","email":" A@B ","code":null,
        "pendingEmailChange":{"newEmail":"n","requestedAt":"r","oldVerifiedAt":"o","newVerifiedAt":"v","x":1},
        "linkedAccounts":[{"provider":"google","email":null}],"emailSubscriptions":{"news":true},
        "emailSubscriptionEmails":{"news":"a@b"},"authorizationUrl":"https://h/auth/launch?ticket=x"})");
    EXPECT_EQ(receipt.sessionId, "");  // empty text is present
    EXPECT_EQ(receipt.email, " A@B ");
    EXPECT_FALSE(receipt.code);
    ASSERT_TRUE(receipt.pendingEmailChange);
    EXPECT_EQ(*receipt.pendingEmailChange, (NativeAccount::PendingEmailChange{"n", "r", "o", "v"}));
    ASSERT_TRUE(receipt.linkedAccounts);
    EXPECT_EQ(*receipt.linkedAccounts, std::vector<NativeAccount::LinkedAccount>({{"google", std::nullopt}}));
    EXPECT_EQ(receipt.emailSubscriptions, (std::map<std::string, bool>{{"news", true}}));
    EXPECT_EQ(receipt.emailSubscriptionEmails, (std::map<std::string, std::string>{{"news", "a@b"}}));
    // The number of coding keys is pinned at 18, so adding or dropping a decoded field fails here.
    EXPECT_EQ(Receipt::codingKeys().size(), 18u);
}

TEST(AccountRecords, IdentitiesAndFailuresCompareByValue) {
    // An absent session and an empty session make different accounts.
    EXPECT_NE((NativeAccount::Account{"a@b", std::nullopt}), (NativeAccount::Account{"a@b", ""}));
    EXPECT_EQ((NativeAccount::Account{"a@b", "s"}), (NativeAccount::Account{"a@b", "s"}));
    // Failures compare equal by kind.
    EXPECT_EQ(NativeAccount::Failure::rejectedReceipt(), NativeAccount::Failure::rejectedReceipt());
    EXPECT_FALSE(NativeAccount::Failure::rejectedReceipt() == NativeAccount::Failure::sessionRejected());

    // A reported failure carries the fixed domain and one code per kind: 5 for `sessionRejected`
    // and 0 for `unreadableSavedAccount`. The debug description is the domain followed by the
    // kind's name.
    NativeError reported = nativeError(NativeAccount::Failure::sessionRejected());
    EXPECT_EQ(reported.domain, "TessivaneSensors.NativeAccount.Failure");
    EXPECT_EQ(reported.code, 5);
    EXPECT_EQ(nativeError(NativeAccount::Failure::unreadableSavedAccount()).code, 0);
    EXPECT_EQ(reported.debugDescription(), "TessivaneSensors.NativeAccount.Failure.sessionRejected");
}

}  // namespace
}  // namespace TessivaneSensors
