#include <string>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "support/CodeSigningFixture.h"

using namespace TessivaneSensors;
using namespace TessivaneSensors::Testing;

namespace {

const std::string team = "Q7M2VX9KLT";
const std::string applicationText =
    "anchor apple generic and identifier \"com.zarvik.orvanta\" and (certificate "
    "leaf[field.1.2.840.113635.100.6.1.9] exists or certificate leaf[field.1.2.840.113635.100.6.1.25.1] "
    "exists or certificate leaf[subject.OU] = \"Q7M2VX9KLT\")";
const std::string companionText =
    "anchor apple generic and certificate leaf[subject.OU] = \"Q7M2VX9KLT\" and identifier "
    "\"com.zarvik.orvanta.sensors\"";
const std::string downloadText =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"Q7M2VX9KLT\" and "
    "identifier \"com.zarvik.orvanta.sensors\" and notarized";

CodeSignature signatureFor(const SigningIdentity& identity, std::string identifier, bool notarized) {
    CodeSignature s;
    s.identifier = std::move(identifier);
    s.teamIdentifier = identity.leafCertificate.names().at("OU");
    s.certificates = identity.chain();
    s.anchored = true;
    s.notarized = notarized;
    return s;
}

}  // namespace

TEST(SigningRequirement, CompilesTheProgramsTextsAndKeepsThemExactly) {
    for (const std::string& text : {applicationText, companionText, downloadText}) {
        const auto requirement = SigningRequirement::compile(text);
        ASSERT_TRUE(requirement) << text;
        EXPECT_EQ(requirement->text(), text);
    }
}

TEST(SigningRequirement, RefusesTextsOutsideTheSubset) {
    const std::string deep = std::string(40, '(') + "notarized" + std::string(40, ')');
    const std::vector<std::string> texts = {
             "", " ", "anchor apple", "anchor apple specific", "identifier", "identifier com.foo",
             "identifier \"unterminated", "certificate leaf[subject.OU] =", "certificate leaf[subject.OU]",
             "certificate leaf[subject.] exists", "certificate leaf[field.1..2] exists",
             "certificate leaf[field.] exists", "certificate leaf[field.1.2a] exists",
             "certificate root[field.1.2] exists", "certificate 123[field.1.2] exists",
             "certificate leaf[issuer.CN] exists", "certificate leaf subject.OU exists",
             "notarized and", "and notarized", "notarized or", "(notarized", "notarized)", "()",
             "notarized notarized", "Notarized", "notarized & anchor apple generic", "!notarized",
             "identifier \"a\" and identifier \"b\" garbage", deep};
    for (const std::string& text : texts) {
        EXPECT_FALSE(SigningRequirement::compile(text)) << text;
    }
    EXPECT_TRUE(SigningRequirement::compile(std::string(30, '(') + "notarized" + std::string(30, ')')));
    EXPECT_TRUE(SigningRequirement::compile("identifier = \"a\\\"b\""));
}

TEST(SigningRequirement, EvaluatesTheApplicationRequirementPerSigningRoute) {
    const auto requirement = SigningRequirement::compile(applicationText);
    ASSERT_TRUE(requirement);
    struct Case {
        const char* name;
        std::string team;
        std::vector<std::string> markers;
        std::string identifier;
        bool expected;
    };
    const Case cases[] = {
        {"App Store marker, other team", "OTHERTEAM1", {appStoreMarker}, "com.zarvik.orvanta", true},
        {"TestFlight marker, other team", "OTHERTEAM1", {testFlightMarker}, "com.zarvik.orvanta", true},
        {"maker's team, no marker", team, {}, "com.zarvik.orvanta", true},
        {"other team, Developer ID only", "OTHERTEAM1", {developerIdApplicationMarker}, "com.zarvik.orvanta", false},
        {"maker's team, wrong identifier", team, {}, "com.zarvik.orvanta.sensors", false},
        {"identifier in other case", team, {}, "com.zarvik.Orvanta", false},
    };
    for (const Case& c : cases) {
        const SigningIdentity identity(c.team, c.markers);
        EXPECT_EQ(requirement->isSatisfiedBy(signatureFor(identity, c.identifier, false)), c.expected) << c.name;
    }
    CodeSignature unanchored = signatureFor(SigningIdentity(team), "com.zarvik.orvanta", false);
    unanchored.anchored = false;
    EXPECT_FALSE(requirement->isSatisfiedBy(unanchored));
}

TEST(SigningRequirement, EvaluatesTheDownloadRequirementClauseByClause) {
    const auto requirement = SigningRequirement::compile(downloadText);
    ASSERT_TRUE(requirement);
    const std::string id = "com.zarvik.orvanta.sensors";
    EXPECT_TRUE(requirement->isSatisfiedBy(signatureFor(SigningIdentity(team), id, true)));
    EXPECT_FALSE(requirement->isSatisfiedBy(signatureFor(SigningIdentity(team), id, false))) << "not notarized";
    EXPECT_FALSE(requirement->isSatisfiedBy(signatureFor(SigningIdentity("OTHERTEAM1"), id, true))) << "team";
    EXPECT_FALSE(requirement->isSatisfiedBy(signatureFor(SigningIdentity(team, {}), id, true))) << "leaf marker";
    EXPECT_FALSE(requirement->isSatisfiedBy(
        signatureFor(SigningIdentity(team, {developerIdApplicationMarker}, {}), id, true)))
        << "intermediate marker";
    CodeSignature leafOnly = signatureFor(SigningIdentity(team), id, true);
    leafOnly.certificates.resize(1);
    EXPECT_FALSE(requirement->isSatisfiedBy(leafOnly)) << "no certificate 1";
}

TEST(SigningRequirement, AndBindsTighterThanOr) {
    CodeSignature s;
    s.identifier = "x";
    s.notarized = false;
    s.anchored = true;
    // notarized or (anchor and identifier "x") -> true; (notarized or anchor) and identifier "y" -> false
    EXPECT_TRUE(SigningRequirement::compile("notarized or anchor apple generic and identifier \"x\"")->isSatisfiedBy(s));
    EXPECT_FALSE(SigningRequirement::compile("(notarized or anchor apple generic) and identifier \"y\"")->isSatisfiedBy(s));
    EXPECT_TRUE(SigningRequirement::compile("identifier \"y\" and notarized or identifier \"x\"")->isSatisfiedBy(s));
}
