// The saved account in a real settings file: restore with its repairs and migrations, saving
// with the expected-session guard and roll-back, forgetting, remembered emails and
// subscription proofs, the saved user, and the subscription application.

#include <gtest/gtest.h>

#include <set>
#include <variant>

#include "TessivaneSensors/account/EmailSubscriptionApplication.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "tests/account/AccountFixture.h"

namespace TessivaneSensors {
namespace {

using Testing::AccountWorld;
using Testing::failureOf;
using Kind = NativeAccount::Failure::Kind;
using Settings = std::vector<std::pair<std::string, PropertyList>>;
using Dict = PropertyList::Dictionary;

// Builds an "accountIdentity.v1" value holding only an email and a session, without the user
// number, device or other entries a full identity can carry.
PropertyList identity(const std::string& email, const std::string& session) {
    return PropertyList(Dict{{"email", PropertyList(email)}, {"sessionId", PropertyList(session)}});
}

// ----- restore -----

struct RestoreCase {
    const char* name;
    Settings stored;
    // Either the account restore must return or the failure kind it must throw; std::variant
    // equality also compares which alternative is held, so an account returned where a failure was
    // expected fails the check.
    std::variant<NativeAccount::Account, Kind> result;
    Settings after = {};                 // values expected afterwards
    std::vector<std::string> gone = {};  // keys expected absent afterwards
    // The identity session that restore must leave for a later check, read through
    // accountIdentitySessionToCheck; because it defaults to nullopt, every other case also asserts
    // that no check is pending.
    std::optional<std::string> toCheck = std::nullopt;
};

// Each case seeds a fresh store and runs restore once. It compares the result and the keys that
// restore should have written or removed, then runs restore again to show the settings it left
// need no further repair.
TEST(SavedAccountRestore, ResolvesCommitsAndMigrates) {
    using Account = NativeAccount::Account;
    // A usable saved reply for session "s2". In the "vouched" case it confirms the stored "s2"
    // over the identity's "s1", so unlike the case before it no session is left to check.
    const std::string savedUser = R"({"ok":true,"userId":5,"sessionId":"s2"})";
    // Rules traced by these cases: a session of the wrong type is removed, while an email of the
    // wrong type becomes "" unless "accountEmail.v1" holds text. "userId" is kept only as a whole
    // number that is not negative: 42.0 is rewritten as 42, while true, 1.5, -1 and
    // 9007199254740992 are removed. A legacy website session moves to "sessionId" and its key is
    // removed; with two legacy keys only "website.accountSessionId" is taken and removed, and
    // "website.sessionId" stays.
    const RestoreCase cases[] = {
        {"nothing stored", {}, Account{"", std::nullopt}, {}, {"email", "sessionId"}},
        {"email only", {{"email", "A"}}, Account{"A", std::nullopt}},
        {"empty session", {{"sessionId", ""}}, Account{"", ""}, {{"sessionId", ""}}, {"email"}},
        {"session with the legacy email", {{"sessionId", "s1"}, {"accountEmail.v1", "A"}}, Account{"A", "s1"},
         {{"email", "A"}, {"sessionId", "s1"}}},
        {"identity without session", {{"accountIdentity.v1", identity("A", "s1")}}, Account{"A", "s1"},
         {{"email", "A"}, {"sessionId", "s1"}}},
        {"identity session awaits confirmation",
         {{"accountIdentity.v1", identity("A", "s1")}, {"sessionId", "s2"}, {"email", "A"}},
         Account{"A", "s2"}, {}, {}, "s1"},
        {"identity session vouched by the saved user",
         {{"accountIdentity.v1", identity("A", "s1")}, {"sessionId", "s2"}, {"email", "A"}, {"user", savedUser}},
         Account{"A", "s2"}},
        {"identity and empty session", {{"accountIdentity.v1", identity("A", "s1")}, {"sessionId", ""}},
         Account{"A", ""}, {{"sessionId", ""}}},
        {"session stored as a number is repaired away", {{"sessionId", 7}}, Account{"", std::nullopt}, {},
         {"sessionId"}},
        {"email stored as a number takes the legacy email", {{"email", 7}, {"accountEmail.v1", "A"}},
         Account{"A", std::nullopt}, {{"email", "A"}}},
        {"email stored as a number with no other email", {{"email", 7}}, Account{"", std::nullopt}, {{"email", ""}}},
        {"user number true", {{"userId", true}}, Account{"", std::nullopt}, {}, {"userId"}},
        {"user number 1.5", {{"userId", 1.5}}, Account{"", std::nullopt}, {}, {"userId"}},
        {"user number -1", {{"userId", -1}}, Account{"", std::nullopt}, {}, {"userId"}},
        {"user number 2^53", {{"userId", std::int64_t(9007199254740992)}}, Account{"", std::nullopt}, {}, {"userId"}},
        {"user numbers 0 and 42.0 are kept", {{"userId", 42.0}}, Account{"", std::nullopt}, {{"userId", 42}}},
        {"empty legacy session", {{"website.sessionId", ""}}, Account{"", std::nullopt}, {}, {"website.sessionId"}},
        {"legacy session migrates", {{"website.sessionId", "w1"}}, Account{"", "w1"}, {{"sessionId", "w1"}},
         {"website.sessionId"}},
        {"first legacy key wins", {{"website.accountSessionId", "w1"}, {"website.sessionId", "w2"}}, Account{"", "w1"},
         {{"sessionId", "w1"}, {"website.sessionId", "w2"}}, {"website.accountSessionId"}},
        {"session with an email of the wrong type after repair is fine", {{"sessionId", "s1"}, {"email", 3}},
         Account{"", "s1"}, {{"email", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountWorld world;
        for (const auto& [key, value] : c.stored) world.set(key, value);
        // A placeholder kind, replaced either by restore's account or by the kind of the Failure
        // it throws; any other exception escapes the try and fails the test.
        std::variant<NativeAccount::Account, Kind> got = Kind::saveFailed;
        try {
            got = world.account.restore();
        } catch (const NativeAccount::Failure& failure) {
            got = failure.kind();
        }
        EXPECT_EQ(got, c.result);
        for (const auto& [key, value] : c.after) EXPECT_EQ(world.get(key), value) << key;
        // A key counts as gone only when get returns no value, so a key stored as "" would not
        // pass.
        for (const auto& key : c.gone) EXPECT_FALSE(world.get(key)) << key;
        EXPECT_EQ(world.account.accountIdentitySessionToCheck(), c.toCheck);
        // A second call over the settings it left returns the same account and writes nothing.
        if (auto* account = std::get_if<NativeAccount::Account>(&c.result)) {
            // Restore must converge in one pass. Both the whole store and the generation are
            // compared, so a second call that repairs or migrates anything, or counts a change
            // that did not happen, fails.
            auto before = world.store.dictionaryRepresentation();
            std::int64_t generation = world.account.generation();
            EXPECT_EQ(world.account.restore(), *account);
            EXPECT_EQ(world.store.dictionaryRepresentation(), before);
            EXPECT_EQ(world.account.generation(), generation);
        }
    }
}

// Wrong-typed "sessionId" and "user" are removed, each keeping a recovery copy of its old value,
// while the valid email survives; each repaired key is reported once without its stored value.
TEST(SavedAccountRestore, RepairKeepsRecoveryCopiesAndReportsWithoutTheSecret) {
    NativeErrorDelivery::shared().wait(10);  // repair reports of earlier tests stay out of the capture
    SystemLog::Capture capture;
    AccountWorld world;
    world.set("sessionId", 12345);
    world.set("user", 99);
    world.set("email", "keep@example.com");
    const std::int64_t generation = world.account.generation();
    const std::int64_t authentication = world.account.authenticationGeneration();

    // With no session left, restore returns the stored email and no session.
    EXPECT_EQ(world.account.restore(), (NativeAccount::Account{"keep@example.com", std::nullopt}));
    EXPECT_FALSE(world.get("sessionId"));
    EXPECT_FALSE(world.get("user"));
    // Exactly one copy holding the original number shows the old value was kept before the key was
    // removed.
    EXPECT_EQ(world.recoveryCopies("sessionId"), std::vector<PropertyList>{PropertyList(12345)});
    EXPECT_EQ(world.recoveryCopies("user"), std::vector<PropertyList>{PropertyList(99)});
    EXPECT_EQ(world.account.generation(), generation + 1);  // once for the whole repair
    // The authentication generation also moves exactly once for the whole repair.
    EXPECT_EQ(world.account.authenticationGeneration(), authentication + 1);

    NativeErrorDelivery::shared().wait(10);
    auto lines = capture.linesContaining("NativeAccount.restore");
    // One report line per repaired key, two here.
    ASSERT_EQ(lines.size(), 2u);
    // Each line names the failure type and carries "<redacted>", and none carries 12345, the
    // stored session.
    for (const auto& line : lines) {
        EXPECT_NE(line.find("TessivaneSensors.NativeAccount.Failure"), std::string::npos) << line;
        EXPECT_NE(line.find("<redacted>"), std::string::npos) << line;
        EXPECT_EQ(line.find("12345"), std::string::npos) << line;
    }
    // Reports are written by background tasks, in no fixed order.
    std::set<std::string> keys;
    // Matches the field written as "key": "<name>", so a key name appearing elsewhere in a line is
    // not counted.
    for (const auto& line : lines)
        for (const char* key : {"sessionId", "user"})
            if (line.find("\"key\": \"" + std::string(key) + "\"") != std::string::npos) keys.insert(key);
    EXPECT_EQ(keys, (std::set<std::string>{"sessionId", "user"}));
}

// Both wrong-typed values would be repaired, but because synchronizing fails the repair must be
// undone: the values come back, the generations stay at 0 and no report is sent.
TEST(SavedAccountRestore, RepairThatDoesNotReachTheStoreIsRolledBack) {
    NativeErrorDelivery::shared().wait(10);  // repair reports of earlier tests stay out of the capture
    SystemLog::Capture capture;
    AccountWorld world;
    world.set("sessionId", 1);
    world.set("accountEmail.v1", 2);
    // Makes the store's synchronize step fail, so restore's writes never reach the store.
    world.account.failSynchronize = true;
    EXPECT_EQ(failureOf([&] { world.account.restore(); }), Kind::saveFailed);
    EXPECT_EQ(world.get("sessionId"), PropertyList(1));
    EXPECT_EQ(world.get("accountEmail.v1"), PropertyList(2));
    // The recovery copies stay after the roll-back, one per repaired key.
    EXPECT_EQ(world.recoveryCopies("sessionId").size(), 1u);
    EXPECT_EQ(world.recoveryCopies("accountEmail.v1").size(), 1u);
    EXPECT_EQ(world.account.generation(), 0);
    EXPECT_EQ(world.account.authenticationGeneration(), 0);
    NativeErrorDelivery::shared().wait(10);
    // No report is sent for a repair that was rolled back.
    EXPECT_TRUE(capture.linesContaining("NativeAccount.restore").empty());
}

// ----- saveAccount -----

TEST(SavedAccountSave, TheExpectedSessionGuardsEverySave) {
    struct Case {
        const char* name;
        // The stored "sessionId" value; nullopt means no value is stored.
        std::optional<PropertyList> stored;
        // The session the caller expects to find stored; nullopt expects none.
        std::optional<std::string> expected;
        bool proceeds;
    };
    // A save proceeds only when the stored session, read as text, equals the expected one. A
    // number reads as absent, so it matches nullopt but not "s1", and "" is a real value that only
    // "" matches.
    const Case cases[] = {
        {"nothing stored, nothing expected", std::nullopt, std::nullopt, true},
        {"empty stored, nothing expected", PropertyList(""), std::nullopt, false},
        {"empty stored, empty expected", PropertyList(""), "", true},
        {"number stored reads as absent", PropertyList(4), std::nullopt, true},
        {"number stored, a session expected", PropertyList(4), "s1", false},
        {"another session stored", PropertyList("s2"), "s1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountWorld world;
        world.set("sessionId", c.stored);
        world.set("email", "old@example.com");
        auto before = world.store.dictionaryRepresentation();
        // Every case saves the same email and session "s9"; only the expected session varies.
        auto failure = failureOf([&] { world.account.saveAccount("new@example.com", "s9", c.expected); });
        if (c.proceeds) {
            EXPECT_EQ(failure, std::nullopt);
            EXPECT_EQ(world.text("sessionId"), "s9");
            EXPECT_EQ(world.text("email"), "new@example.com");
        } else {
            EXPECT_EQ(failure, Kind::staleAccount);
            // A refused save leaves the whole store unchanged and counts no generation.
            EXPECT_EQ(world.store.dictionaryRepresentation(), before);
            EXPECT_EQ(world.account.generation(), 0);
        }
    }
}

// The identity follows a save only when it holds the expected session. When the session changes,
// the fields tied to it are dropped and other entries are kept.
TEST(SavedAccountSave, UpdatesTheIdentityOnlyWhenItHoldsTheExpectedSession) {
    AccountWorld world;
    Dict full{{"email", PropertyList("a@x")}, {"sessionId", PropertyList("s1")}, {"userId", PropertyList(4)},
              {"deviceId", PropertyList("d")}, {"other", PropertyList("kept")}};
    world.set("accountIdentity.v1", PropertyList(full));
    world.set("sessionId", "s1");

    // Same session and email: the identity is not rewritten and keeps its user number.
    world.account.saveAccount("a@x", "s1", "s1");
    EXPECT_EQ(world.get("accountIdentity.v1"), PropertyList(full));
    // The generation counts even this unchanged save (0 to 1), while the authentication
    // generation, which moves below only when the session changes, stays at 0.
    EXPECT_EQ(world.account.generation(), 1);
    EXPECT_EQ(world.account.authenticationGeneration(), 0);

    // A new session drops the device entries and keeps the rest.
    world.account.saveAccount("", "s2", "s1");
    // Going from s1 to s2 drops "userId" and "deviceId" and keeps "other"; the authentication
    // generation moves to 1.
    Dict changed{{"email", PropertyList("a@x")}, {"sessionId", PropertyList("s2")}, {"other", PropertyList("kept")}};
    EXPECT_EQ(world.get("accountIdentity.v1"), PropertyList(changed));
    EXPECT_EQ(world.text("email"), "a@x");  // an empty email keeps the stored one
    EXPECT_EQ(world.account.generation(), 2);
    EXPECT_EQ(world.account.authenticationGeneration(), 1);

    // The empty session removes the identity's email and session; "sessionId" stays as "".
    world.account.saveAccount("", "", "s2");
    // Only "other" is left in the identity after the empty session.
    EXPECT_EQ(world.get("accountIdentity.v1"), PropertyList(Dict{{"other", PropertyList("kept")}}));
    EXPECT_EQ(world.get("sessionId"), PropertyList(""));

    // An identity naming another session is left alone; no identity is created.
    AccountWorld other;
    other.set("accountIdentity.v1", identity("a@x", "zz"));
    other.account.saveAccount("b@x", "s1", std::nullopt);
    EXPECT_EQ(other.get("accountIdentity.v1"), identity("a@x", "zz"));
    // With nothing stored, an empty email is written as "" and no identity is created; compare the
    // case above, where "" kept the stored email.
    AccountWorld none;
    none.account.saveAccount("", "s1", std::nullopt);
    EXPECT_FALSE(none.get("accountIdentity.v1"));
    EXPECT_EQ(none.get("email"), PropertyList(""));
}

// Synchronizing fails, so every write of the save is undone: the email is removed again and the
// session and identity are restored.
TEST(SavedAccountSave, WritesThatDoNotReachTheStoreAreRolledBack) {
    AccountWorld world;
    world.set("sessionId", "s1");
    world.set("accountIdentity.v1", identity("a@x", "s1"));
    world.account.failSynchronize = true;
    EXPECT_EQ(failureOf([&] { world.account.saveAccount("b@x", "s2", "s1"); }), Kind::saveFailed);
    EXPECT_FALSE(world.get("email"));  // absent before: removed again
    EXPECT_EQ(world.text("sessionId"), "s1");
    EXPECT_EQ(world.get("accountIdentity.v1"), identity("a@x", "s1"));
    // Neither generation counts a save that was rolled back.
    EXPECT_EQ(world.account.generation(), 0);
    EXPECT_EQ(world.account.authenticationGeneration(), 0);
}

TEST(SavedAccountSave, ForgetDropsTheAccountAndKeepsTheProofs) {
    AccountWorld world;
    // Every account key that forgetAccount must remove, each seeded with "x" so its type plays no
    // part.
    const char* keys[] = {"email", "sessionId", "user", "userId", "accountIdentity.v1", "accountEmail.v1",
                          "website.accountSessionId", "website.sessionId", "emailLinkToken"};
    for (const char* key : keys) world.set(key, "x");
    // The subscription proofs and "pendingLogout" are outside that list and must survive
    // forgetting.
    world.set("emailSubscriptionProofs", PropertyList(Dict{}));
    world.set("pendingLogout", "old");
    world.account.forgetAccount();
    for (const char* key : keys) EXPECT_FALSE(world.get(key)) << key;
    EXPECT_TRUE(world.get("emailSubscriptionProofs"));
    EXPECT_EQ(world.text("pendingLogout"), "old");
    // One forget moves each generation once, however many keys it removed.
    EXPECT_EQ(world.account.generation(), 1);
    EXPECT_EQ(world.account.authenticationGeneration(), 1);
}

TEST(SavedAccountSave, RememberedEmailsAndSubscriptionProofs) {
    AccountWorld world;
    // An empty email is not remembered and the key stays absent, unlike saveAccount, which writes
    // "".
    world.account.rememberEmail("");
    EXPECT_FALSE(world.get("email"));
    world.account.rememberEmail("a@x");
    EXPECT_EQ(world.text("email"), "a@x");

    // A stored value of the wrong shape is replaced whole.
    world.set("emailSubscriptionProofs", "junk");
    world.account.rememberEmailSubscription({"p0", "a@x", "t"});
    // Proofs live in one dictionary keyed by purpose, each entry holding the email and the token.
    EXPECT_EQ(world.get("emailSubscriptionProofs"),
              PropertyList(Dict{{"p0", PropertyList(Dict{{"email", PropertyList("a@x")}, {"token", PropertyList("t")}})}}));

    // Adding p1 to p31 to p0 makes 32 purposes, the most these calls accept.
    for (int i = 1; i < 32; ++i) world.account.rememberEmailSubscription({"p" + std::to_string(i), "a@x", "t"});
    EXPECT_EQ(world.get("emailSubscriptionProofs")->dictionary()->size(), 32u);
    // Accepted at the cap because the purpose already exists, so the count does not grow.
    world.account.rememberEmailSubscription({"p5", "b@x", "u"});  // a stored purpose is replaced
    // A 33rd purpose is refused with rejectedReceipt, and the count stays at 32.
    EXPECT_EQ(failureOf([&] { world.account.rememberEmailSubscription({"p32", "a@x", "t"}); }), Kind::rejectedReceipt);
    EXPECT_EQ(world.get("emailSubscriptionProofs")->dictionary()->size(), 32u);
}

TEST(SavedAccountSave, SubscriptionProofsAreBoundedByTheirEncodedSize) {
    // {"p":{"email":"<e>","token":"<t>"}} is 29 bytes plus the two texts.
    const std::string email = "a@x";
    // proof(total) fills the token so the encoded proof is exactly total bytes. For 4096 the token
    // is 4096 - 29 - 3 = 4064 characters. total must be at least 32.
    auto proof = [&](std::size_t total) { return WebsiteForms::EmailSubscription{"p", email, std::string(total - 29 - email.size(), 't')}; };
    AccountWorld world;
    world.account.rememberEmailSubscription(proof(4096));
    auto stored = world.get("emailSubscriptionProofs");
    // One byte over 4096 is refused, so 4096 is the largest encoded size accepted.
    EXPECT_EQ(failureOf([&] { world.account.rememberEmailSubscription(proof(4097)); }), Kind::rejectedReceipt);
    // A refused proof leaves the stored proofs as they were.
    EXPECT_EQ(world.get("emailSubscriptionProofs"), stored);
}

// ----- the saved user -----

TEST(SavedUser, ReadsOnlyAUsableReplyOfTheStoredSession) {
    struct Case {
        // The JSON text stored under "user"; a usable reply must come back as this same text.
        const char* user;
        // The stored "sessionId"; nullopt stores none.
        std::optional<std::string> session;
        bool usable;
    };
    // A reply is usable only when "ok" or "success" is true, "userId" is a whole number from 0 up
    // (-1 and 2^53 are refused), and "sessionId" is present, non-empty and equal to the stored
    // session. The last case has neither a Boolean "ok" nor a user number.
    const Case cases[] = {
        {R"({"ok":true,"userId":0,"sessionId":"s1"})", "s1", true},
        {R"({"success":true,"userId":7,"sessionId":"s1"})", "s1", true},
        {R"({"ok":false,"userId":7,"sessionId":"s1"})", "s1", false},
        {R"({"ok":true,"userId":-1,"sessionId":"s1"})", "s1", false},
        {R"({"ok":true,"userId":9007199254740992,"sessionId":"s1"})", "s1", false},
        {R"({"ok":true,"userId":7,"sessionId":"s2"})", "s1", false},
        {R"({"ok":true,"userId":7})", std::nullopt, false},
        {R"({"ok":true,"userId":7,"sessionId":""})", "", false},
        {R"({"ok":"yes"})", "s1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        AccountWorld world;
        world.set("user", c.user);
        if (c.session) world.set("sessionId", *c.session);
        // readSavedUser reads the store directly, not through an account object.
        auto saved = NativeAccount::readSavedUser(world.store);
        EXPECT_EQ(saved.has_value(), c.usable);
        if (saved) {
            // The saved user is the stored text itself.
            EXPECT_EQ(saved->user, c.user);
        }
    }
}

// ----- the subscription application -----

TEST(SubscriptionApplication, AppliesOnlyUnchangedPurposesOfTheProofAddress) {
    namespace Apply = EmailSubscriptionApplication;
    AccountWorld world;
    // Differs from "saved@x", the reply email passed to apply below, only in letter case.
    world.set("email", "Saved@X");
    world.set("emailSubscriptionProofs",
              PropertyList(Dict{{"proved", PropertyList(Dict{{"email", PropertyList("proof@x")}, {"token", PropertyList("t")}})}}));
    world.set("emailSubscription.changed", true);
    world.set("emailSubscription.off", true);
    world.set("emailSubscription.off.registeredEpochMs", 1000);
    world.set("emailSubscription.texty", "junk");
    // The snapshot keeps numeric readings of the subscription keys: the text under "texty" is left
    // out, and true reads as 1.0.
    Apply::Snapshot snapshot = Apply::snapshot(world.store);
    EXPECT_EQ(snapshot.count("emailSubscription.texty"), 0u);
    EXPECT_EQ(snapshot.at("emailSubscription.changed"), 1.0);
    // Stamped after the snapshot, so "changed" keeps its stored true against the reply's false.
    world.set("emailSubscription.changed.mutationEpochMs", 5);  // a local change in flight

    std::map<std::string, bool> states = {{"proved", true}, {"changed", false}, {"off", false},
                                          {"fresh", true},  {"other", true},    {"texty", true}};
    // Only "proved" and "other" have an address of their own. The rest fall back to the reply
    // email "saved@x"; the second call below, without one, applies nothing.
    std::map<std::string, std::string> emails = {{"proved", "PROOF@x"}, {"other", "someone@else"}};
    Apply::Handle handle;
    auto applied = Apply::apply(world.store, states, emails, std::string("saved@x"), snapshot, handle);
    // Applied: "proved", whose "PROOF@x" matches its proof "proof@x" apart from case, and "off",
    // "fresh" and "texty" under the reply email. Skipped: "changed", and "other", whose address
    // belongs to someone else.
    EXPECT_EQ(applied, (std::map<std::string, bool>{{"proved", true}, {"off", false}, {"fresh", true}, {"texty", true}}));
    EXPECT_EQ(world.get("emailSubscription.off"), PropertyList(false));
    // Writing "off" also removes its "registeredEpochMs" stamp.
    EXPECT_FALSE(world.get("emailSubscription.off.registeredEpochMs"));
    EXPECT_EQ(world.get("emailSubscription.changed"), PropertyList(true));
    // "other" is not even created.
    EXPECT_FALSE(world.get("emailSubscription.other"));

    // No service address for a purpose without an entry and without a reply email.
    Apply::Handle second;
    EXPECT_TRUE(Apply::apply(world.store, {{"fresh2", true}}, std::nullopt, std::nullopt, {}, second).empty());
    // A cancelled application writes nothing.
    Apply::Handle cancelled;
    // A cancelled handle makes apply write nothing and return an empty map.
    cancelled.cancelled = true;
    EXPECT_TRUE(Apply::apply(world.store, {{"fresh3", true}}, std::nullopt, std::string("saved@x"), {}, cancelled).empty());
    EXPECT_FALSE(world.get("emailSubscription.fresh3"));
}

}  // namespace
}  // namespace TessivaneSensors
