// The release manifest's strict decoding, the road's manifest checks, the version texts and the
// installation error's forms.

#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/update/SensorInstallDownload.h"
#include "TessivaneSensors/update/SensorInstallManifest.h"
#include "TessivaneSensors/update/SensorInstallationError.h"

namespace TessivaneSensors {
namespace {

const char* const goodManifest = R"({
  "schemaVersion": 1,
  "bundleIdentifier": "com.zarvik.orvanta.sensors",
  "teamIdentifier": "Q7M2VX9KLT",
  "version": "2.4.1",
  "build": "318",
  "minimumMacOS": "5.10",
  "architectures": ["x86_64"],
  "signing": "Developer ID Application",
  "notarized": true,
  "stapled": true,
  "gatekeeperAccepted": true,
  "archive": "Tessivane-Sensors-2.4.1-318.zip",
  "sha256": "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
  "bytes": 1048576
})";

SensorInstallManifest good() { return SensorInstallManifest::decode(goodManifest); }

// Equality is checked in both directions: a manifest decoded from its own encoding must equal the
// original, and changing stapled alone must break equality, so the round-trip comparison cannot
// pass just because equality ignores fields.
TEST(SensorInstallManifest, DecodesEveryFieldAndRoundTripsThroughItsEncoding) {
    const SensorInstallManifest manifest = good();
    EXPECT_EQ(manifest.schemaVersion, 1);
    EXPECT_EQ(manifest.bundleIdentifier, "com.zarvik.orvanta.sensors");
    EXPECT_EQ(manifest.architectures, std::vector<std::string>{"x86_64"});
    EXPECT_TRUE(manifest.notarized && manifest.stapled && manifest.gatekeeperAccepted);
    EXPECT_EQ(manifest.archive, "Tessivane-Sensors-2.4.1-318.zip");
    EXPECT_EQ(manifest.bytes, 1048576);
    // Decode requires every listed key, as the next test shows, so this round trip would throw if
    // encode dropped or renamed any of them.
    EXPECT_EQ(SensorInstallManifest::decode(manifest.encode()), manifest);

    SensorInstallManifest other = manifest;
    other.stapled = false;
    EXPECT_NE(other, manifest);
}

// Decode ignores keys it does not know but refuses any listed key that is absent or has the wrong
// JSON type. It does not coerce: the text "true" is not read as a boolean, and 1.5 is not
// truncated to 1.
TEST(SensorInstallManifest, UnknownKeysAreIgnoredAndEveryListedKeyIsRequired) {
    nlohmann::json base = nlohmann::json::parse(goodManifest);
    nlohmann::json extra = base;
    extra["releaseNotes"] = "faster";
    // The extra key must leave the result equal to the plain fixture, so it is dropped rather than
    // kept.
    EXPECT_EQ(SensorInstallManifest::decode(extra.dump()), good());

    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> change;
    };
    const std::vector<Case> cases = {
        {"stapled missing", [](nlohmann::json& j) { j.erase("stapled"); }},
        {"bytes as a string", [](nlohmann::json& j) { j["bytes"] = "1048576"; }},
        {"bytes with a fraction", [](nlohmann::json& j) { j["bytes"] = 1.5; }},
        {"null version", [](nlohmann::json& j) { j["version"] = nullptr; }},
        {"notarized as text", [](nlohmann::json& j) { j["notarized"] = "true"; }},
        {"architectures as text", [](nlohmann::json& j) { j["architectures"] = "x86_64"; }},
        {"architecture not a string", [](nlohmann::json& j) { j["architectures"] = {64}; }},
        {"schemaVersion beyond 64 bits", [](nlohmann::json& j) { j["schemaVersion"] = 18446744073709551615ull; }},
    };
    // Each case starts from a fresh copy of base, so only one fault is present at a time, and the
    // thrown error can only come from that fault.
    for (const Case& c : cases) {
        // SCOPED_TRACE adds the case name to any failure message, because the expectation line is
        // shared by every case.
        SCOPED_TRACE(c.name);
        nlohmann::json changed = base;
        c.change(changed);
        EXPECT_THROW(SensorInstallManifest::decode(changed.dump()), JsonDecodeError);
    }
    // These are whole-document failures: empty text, an array instead of an object, an
    // unterminated object, null, and an object holding only one of the required keys.
    for (const char* text : {"", "[]", "{", "null", "{\"schemaVersion\":1}"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(SensorInstallManifest::decode(text), JsonDecodeError);
    }
}

// checkManifest accepts a decoded manifest only when each field describes this companion for the
// given architecture. Each case breaks one rule and expects the untrusted kind with that rule's
// exact reason text. The size limit 629145600 is 600 × 1048576, which is 600 MiB. Zero is refused,
// the limit is accepted and the limit plus one is refused, so the allowed range is 1 to 629145600
// inclusive.
TEST(SensorInstallManifest, TheRoadRefusesEveryManifestThatDoesNotDescribeThisCompanion) {
    EXPECT_NO_THROW(SensorInstallDownload::checkManifest(good(), "x86_64"));

    struct Case {
        const char* name;
        std::function<void(SensorInstallManifest&)> change;
        // The reason is compared as exact text, so changing the wording of any message in
        // checkManifest breaks the matching case.
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"schema 2", [](auto& m) { m.schemaVersion = 2; }, "the manifest's schema version is 2, not 1"},
        {"other bundle", [](auto& m) { m.bundleIdentifier = "com.zarvik.orvanta"; },
         "the manifest's bundle identifier is not the companion's"},
        {"other team", [](auto& m) { m.teamIdentifier = "AAAAAAAAAA"; },
         "the manifest's team identifier is not the maker's"},
        {"other signing", [](auto& m) { m.signing = "Apple Development"; },
         "the manifest's signing is not \"Developer ID Application\""},
        {"not notarized", [](auto& m) { m.notarized = false; }, "the manifest's release is not notarised"},
        {"not stapled", [](auto& m) { m.stapled = false; }, "the manifest's notarisation ticket is not stapled"},
        {"not accepted", [](auto& m) { m.gatekeeperAccepted = false; },
         "the manifest's release was not accepted by the system's assessment"},
        {"second architecture", [](auto& m) { m.architectures = {"x86_64", "arm64"}; },
         "the manifest's architectures are not exactly \"x86_64\""},
        {"architecture in capitals", [](auto& m) { m.architectures = {"X86_64"}; },
         "the manifest's architectures are not exactly \"x86_64\""},
        {"no architecture", [](auto& m) { m.architectures = {}; },
         "the manifest's architectures are not exactly \"x86_64\""},
        {"two dots in a row", [](auto& m) { m.version = "2..4"; m.archive = "Tessivane-Sensors-2..4-318.zip"; },
         "the manifest's version is not a dotted decimal"},
        {"leading dot", [](auto& m) { m.version = ".2"; m.archive = "Tessivane-Sensors-.2-318.zip"; },
         "the manifest's version is not a dotted decimal"},
        {"trailing dot", [](auto& m) { m.build = "318."; m.archive = "Tessivane-Sensors-2.4.1-318..zip"; },
         "the manifest's build is not a dotted decimal"},
        {"letters in the build", [](auto& m) { m.build = "318b"; m.archive = "Tessivane-Sensors-2.4.1-318b.zip"; },
         "the manifest's build is not a dotted decimal"},
        {"empty minimum", [](auto& m) { m.minimumMacOS = ""; },
         "the manifest's minimum system is not a dotted decimal"},
        {"archive of an older build", [](auto& m) { m.archive = "Tessivane-Sensors-2.4.1-317.zip"; },
         "the manifest's archive name does not match its version and build"},
        {"archive with a path", [](auto& m) { m.archive = "../Tessivane-Sensors-2.4.1-318.zip"; },
         "the manifest's archive name does not match its version and build"},
        {"digest in capitals", [](auto& m) { m.sha256[0] = 'F'; },
         "the manifest's digest is not 64 lower-case hexadecimal digits"},
        {"digest too short", [](auto& m) { m.sha256.pop_back(); },
         "the manifest's digest is not 64 lower-case hexadecimal digits"},
        {"digest not hex", [](auto& m) { m.sha256[5] = 'g'; },
         "the manifest's digest is not 64 lower-case hexadecimal digits"},
        {"no bytes", [](auto& m) { m.bytes = 0; }, "the manifest's archive size is not from 1 to 629145600 bytes"},
        {"over 600 MiB", [](auto& m) { m.bytes = 629145601; },
         "the manifest's archive size is not from 1 to 629145600 bytes"},
    };
    // The fixture's archive name is made from version 2.4.1 and build 318. Cases that change the
    // version or build also rewrite the archive to match, so the archive-name rule does not fire
    // before the rule being tested.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SensorInstallManifest manifest = good();
        c.change(manifest);
        // If checkManifest returns, ADD_FAILURE records that the manifest was accepted. A throw of
        // a different exception type is not caught here and fails the whole test.
        try {
            SensorInstallDownload::checkManifest(manifest, "x86_64");
            ADD_FAILURE() << "accepted";
        } catch (const SensorInstallationError& error) {
            EXPECT_EQ(error.kind(), SensorInstallationError::Case::untrusted);
            EXPECT_EQ(error.reason(), c.reason);
        }
    }
    // This is the upper boundary: exactly 600 MiB is still accepted.
    SensorInstallManifest largest = good();
    largest.bytes = 629145600;
    EXPECT_NO_THROW(SensorInstallDownload::checkManifest(largest, "x86_64"));
    // A manifest for another architecture is not for this build.
    EXPECT_THROW(SensorInstallDownload::checkManifest(good(), "arm64"), SensorInstallationError);
}

// minimumSystemVersion takes one to three numeric parts and pads the missing ones with zero, so
// "6.1" becomes {6, 1, 0}. It refuses four parts, a number too large for std::int64_t, and empty
// text.
TEST(SensorInstallManifest, MinimumSystemTextsAndKernelReleasesReadAsVersions) {
    using Version = std::array<std::int64_t, 3>;
    // One Case type serves both tables. Its minimum field holds the expected result, and nullopt
    // stands for refusal.
    struct Case {
        const char* text;
        std::optional<Version> minimum;
    };
    for (const Case& c : std::vector<Case>{{"15", Version{15, 0, 0}},
                                           {"15.0.0", Version{15, 0, 0}},
                                           {"6.1", Version{6, 1, 0}},
                                           {"15.0.0.0", std::nullopt},
                                           {"99999999999999999999", std::nullopt},
                                           {"", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SensorInstallDownload::minimumSystemVersion(c.text), c.minimum);
    }
    for (const Case& c : std::vector<Case>{{"6.1.0-18-amd64", Version{6, 1, 0}},
                                           {"5.15.0-91-generic", Version{5, 15, 0}},
                                           {"6.8.12+rpt-rpi-2712", Version{6, 8, 12}},
                                           {"4.19", Version{4, 19, 0}},
                                           {"7.0.1.2", Version{7, 0, 1}},
                                           {"generic", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(SensorInstallDownload::kernelVersion(c.text), c.minimum);
    }
}

// what() gives the case's bare name. The bridged NativeError has a fixed domain and a code equal
// to the case's number: download 0, untrusted 1, install 2. Its debug description is the domain, a
// dot, then the name.
TEST(SensorInstallationError, ShowsItsCaseNameAndBridgesWithTheCaseNumber) {
    struct Case {
        SensorInstallationError error;
        const char* name;
        std::int64_t code;
    };
    for (const Case& c : {Case{SensorInstallationError::download(), "download", 0},
                          Case{SensorInstallationError::untrusted(), "untrusted", 1},
                          Case{SensorInstallationError::install(), "install", 2}}) {
        EXPECT_STREQ(c.error.what(), c.name);
        const NativeError bridged = c.error.nativeError();
        EXPECT_EQ(bridged.domain, "TessivaneSensors.SensorInstallationError");
        EXPECT_EQ(bridged.code, c.code);
        EXPECT_EQ(bridged.debugDescription(), std::string("TessivaneSensors.SensorInstallationError.") + c.name);
    }
    // Two errors built by the same factory compare equal, and errors of different cases do not.
    EXPECT_EQ(SensorInstallationError::install(), SensorInstallationError::install());
    EXPECT_FALSE(SensorInstallationError::install() == SensorInstallationError::download());
}

}  // namespace
}  // namespace TessivaneSensors
