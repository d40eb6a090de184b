// Verification of a downloaded and of an installed application against sealed fixture bundles
// (signing identities made at run time).

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <system_error>

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"
#include "support/CodeSigningFixture.h"
#include "update/StagingFixture.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using Testing::PlistValue;
using Testing::SigningIdentity;
using Testing::TempDir;

using Plist = std::vector<std::pair<std::string, PlistValue>>;

// Starts from the staging manifest and sets the minimum system to match companionPlist's
// LSMinimumSystemVersion, so the default plist and this manifest agree.
SensorInstallManifest release(const std::string& version = "2.4.1", const std::string& build = "318") {
    SensorInstallManifest manifest = Testing::manifestFor(version, build);
    manifest.minimumMacOS = "5.10";
    manifest.architectures = {"x86_64"};
    manifest.sha256 = std::string(64, 'a');
    return manifest;
}

// The defaults match release(), so an unchanged plist verifies against an unchanged release.
Plist companionPlist(const std::string& version = "2.4.1", const std::string& build = "318",
                     const std::string& executable = "Tessivane Sensors") {
    return {{"CFBundleIdentifier", std::string("com.zarvik.orvanta.sensors")},
            {"CFBundleExecutable", executable},
            {"CFBundleShortVersionString", version},
            {"CFBundleVersion", build},
            {"LSMinimumSystemVersion", std::string("5.10")},
            {"LSUIElement", true}};
}

// Drops every entry for `key`, then appends the new value if one is given; changed(p,
// "LSUIElement", std::nullopt) yields a plist without the agent flag.
Plist changed(Plist plist, const std::string& key, std::optional<PlistValue> value) {
    std::erase_if(plist, [&](const auto& entry) { return entry.first == key; });
    if (value) plist.emplace_back(key, *value);
    return plist;
}

// Falls back to the default executable name when the key is missing or not text, so makeBundle
// always gets a name to create.
std::string executableOf(const Plist& plist) {
    for (const auto& [key, value] : plist)
        if (key == "CFBundleExecutable" && std::holds_alternative<std::string>(value)) return std::get<std::string>(value);
    return "Tessivane Sensors";
}

class Verification : public ::testing::Test {
public:
    // One identity for the whole suite: created before the first test, deleted after the last, and
    // trusted by every options() call.
    static void SetUpTestSuite() { identity_ = new SigningIdentity(); }
    static void TearDownTestSuite() { delete identity_; }

    // A sealed bundle at `bundle` with `plist`, sealed as `identifier` by `signer`.
    void make(const std::filesystem::path& bundle, const Plist& plist, const SigningIdentity* signer = nullptr,
              bool notarize = true, const std::string& identifier = "com.zarvik.orvanta.sensors") {
        // A null signer means the suite identity; notarize false seals without notarising.
        Testing::makeBundle(bundle, Testing::infoPlist(plist), executableOf(plist));
        (signer ? *signer : *identity_).seal(bundle, identifier, notarize);
    }

    // Staging and Trash stay unset: these tests only verify bundles and read the applications
    // folder.
    SystemSensorInstallationFiles::Options options() const {
        SystemSensorInstallationFiles::Options options;
        options.applicationsDirectory = applications_;
        options.trust = identity_->trust;
        return options;
    }
    SystemSensorInstallationFiles files() { return SystemSensorInstallationFiles(options()); }

    static SigningIdentity* identity_;
    TempDir dir_;
    std::filesystem::path applications_ = dir_ / "Applications";
    std::filesystem::path downloaded_ = dir_ / "unpacked" / "Tessivane Sensors.app";
};
SigningIdentity* Verification::identity_ = nullptr;

// What one verification ended with: nothing, `untrusted`, or another error; and the log.
struct Outcome {
    // Both flags false means verify threw a SensorInstallationError of another case; other
    // exception types leave verifying uncaught.
    bool accepted = false;
    bool untrusted = false;
    std::vector<std::string> lines;
};
Outcome verifying(SystemSensorInstallationFiles& files, const std::filesystem::path& bundle,
                  const SensorInstallManifest& manifest) {
    // The capture is set up before verify, so the lines are exactly those this call logged.
    SystemLog::Capture capture;
    Outcome outcome;
    try {
        files.verify(bundle, manifest);
        outcome.accepted = true;
    } catch (const SensorInstallationError& error) {
        outcome.untrusted = error.kind() == SensorInstallationError::Case::untrusted;
    }
    outcome.lines = capture.lines();
    return outcome;
}

bool hasLine(const Outcome& outcome, const std::string& start) {
    // Exactly one log line, and rfind with position 0 tests that it starts with the update prefix
    // plus `start`.
    return outcome.lines.size() == 1 &&
           outcome.lines[0].rfind("[com.zarvik.orvanta.sensors Sensors update] " + start, 0) == 0;
}

TEST_F(Verification, ADownloadedReleaseIsAcceptedUnderEitherExecutableName) {
    for (const char* executable : {"Tessivane Sensors", "Orvanta Sensors"}) {
        SCOPED_TRACE(executable);
        TempDir dir;
        const auto bundle = dir / "Tessivane Sensors.app";
        make(bundle, companionPlist("2.4.1", "318", executable));
        auto object = files();
        Outcome outcome = verifying(object, bundle, release());
        EXPECT_TRUE(outcome.accepted);
        // An accepted release logs nothing.
        EXPECT_TRUE(outcome.lines.empty());
    }
}

TEST_F(Verification, ADownloadedBundleWhosePropertiesDifferFromTheReleaseIsRefusedWithTheMetadataLine) {
    struct Case {
        const char* name;
        Plist plist;
    };
    // Each case differs from the release in one property.
    const std::vector<Case> cases = {
        {"version 2.4 for 2.4.1", companionPlist("2.4", "318")},
        {"other build", companionPlist("2.4.1", "319")},
        {"other executable", companionPlist("2.4.1", "318", "Sensors")},
        {"other identifier", changed(companionPlist(), "CFBundleIdentifier", std::string("com.zarvik.other"))},
        {"agent flag as text", changed(companionPlist(), "LSUIElement", std::string("YES"))},
        {"agent flag missing", changed(companionPlist(), "LSUIElement", std::nullopt)},
        {"background only", changed(companionPlist(), "LSBackgroundOnly", true)},
        {"minimum system missing", changed(companionPlist(), "LSMinimumSystemVersion", std::nullopt)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto bundle = dir / "Tessivane Sensors.app";
        make(bundle, c.plist);
        auto object = files();
        Outcome outcome = verifying(object, bundle, release());
        EXPECT_TRUE(outcome.untrusted);
        // Every property mismatch gives the same metadata line with the release's version, build
        // and bundle path.
        EXPECT_TRUE(hasLine(outcome, "Downloaded Sensors metadata does not match release 2.4.1 (318) at " +
                                         bundle.string()));
    }

    // "LSBackgroundOnly" false passes.
    TempDir dir;
    const auto bundle = dir / "Tessivane Sensors.app";
    // LSBackgroundOnly present but false is accepted.
    make(bundle, changed(companionPlist(), "LSBackgroundOnly", false));
    auto object = files();
    EXPECT_TRUE(verifying(object, bundle, release()).accepted);

    // A release naming another team is refused before the property list is read.
    std::filesystem::remove(bundle / "Contents/Info.plist");
    SensorInstallManifest otherTeam = release();
    otherTeam.teamIdentifier = "AAAAAAAAAA";
    Outcome outcome = verifying(object, bundle, otherTeam);
    EXPECT_TRUE(outcome.untrusted);
    EXPECT_TRUE(hasLine(outcome, "Downloaded Sensors metadata does not match release"));
}

TEST_F(Verification, ADownloadedBundleWithoutTheRightSignatureIsRefusedWithTheSignatureLine) {
    // A signing identity of another team, and below one of the right team but built with an extra
    // list argument that the case names as not Developer ID.
    const SigningIdentity otherTeam("AAAAAAAAAA");
    const SigningIdentity notDeveloperId("Q7M2VX9KLT", {"1.2.840.113635.100.6.1.9"});
    struct Case {
        const char* name;
        std::function<void(Verification&, const std::filesystem::path&)> make;
    };
    const std::vector<Case> cases = {
        {"not notarised", [](Verification& t, const auto& b) { t.make(b, companionPlist(), nullptr, false); }},
        {"other team", [&](Verification& t, const auto& b) { t.make(b, companionPlist(), &otherTeam); }},
        {"not Developer ID", [&](Verification& t, const auto& b) { t.make(b, companionPlist(), &notDeveloperId); }},
        {"other signing identifier",
         [](Verification& t, const auto& b) { t.make(b, companionPlist(), nullptr, true, "com.zarvik.other"); }},
        {"unsealed",
         [](Verification&, const auto& b) {
             Testing::makeBundle(b, Testing::infoPlist(companionPlist()), "Tessivane Sensors");
         }},
        {"changed after sealing",
         [](Verification& t, const auto& b) {
             t.make(b, companionPlist());
             // The executable is rewritten after sealing, so its contents no longer match the
             // seal.
             Testing::writeFile(b / "Contents/MacOS/Tessivane Sensors", "#!/bin/sh\nexit 1\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto bundle = dir / "Tessivane Sensors.app";
        // Each case builds its own bundle, some through the fixture's make.
        c.make(*this, bundle);
        auto object = files();
        Outcome outcome = verifying(object, bundle, release());
        EXPECT_TRUE(outcome.untrusted);
        // On failure the message shows the line actually logged, or that none was.
        EXPECT_TRUE(hasLine(outcome, "Downloaded Sensors signature rejected: "))
            << (outcome.lines.empty() ? "no line" : outcome.lines[0]);
    }
}

TEST_F(Verification, ADownloadedBundleChangedOnceItsSignatureWasCheckedIsUntrustedWithoutALine) {
    // Rewritten after its seal was found valid and before it is looked at again: what would be
    // installed is not what was checked.
    TempDir dir;
    const auto bundle = dir / "Tessivane Sensors.app";
    make(bundle, companionPlist());
    // The hook runs once the signature was found valid and rewrites the checked bundle's
    // executable.
    const SystemSensorInstallationFiles::TestHooks hooks{.afterSignatureCheck = [](const std::filesystem::path& checked) {
        Testing::writeFile(checked / "Contents/MacOS/Tessivane Sensors", "#!/bin/sh\nexit 1\n");
    }};
    // The hooks are passed by address; the local outlives the object that uses them.
    SystemSensorInstallationFiles object(options(), &hooks);
    const Outcome outcome = verifying(object, bundle, release());
    EXPECT_TRUE(outcome.untrusted);
    EXPECT_FALSE(outcome.accepted);
    // Untrusted yet silent, which tells this refusal apart from the signature line of the previous
    // test.
    EXPECT_TRUE(outcome.lines.empty()) << (outcome.lines.empty() ? "" : outcome.lines[0]);
}

/// The fixture identity's keys with the minimum build `minimum` for `identifier`.
TrustStore withMinimum(const TrustStore& keys, const std::string& identifier, const TrustStore::MinimumBuild& minimum) {
    // A trust store with no keys and one minimum build, merged into the identity's keys; value()
    // assumes fromKeys succeeded.
    return keys.merged(TrustStore::fromKeys({}, {}, {{identifier, minimum}}).value());
}

TEST_F(Verification, ADownloadedReleaseBelowTheMinimumBuildIsRefusedWithTheSignatureLine) {
    struct Case {
        const char* name;
        std::string identifier;
        TrustStore::MinimumBuild minimum;
        bool accepted;
    };
    // The release is 2.4.1 build 318. A floor of 2.5 or 2.4.1 (319) refuses it; 2.4.1 (318)
    // accepts it, so the floor is inclusive; 2.4 (999) accepts it, so the version decides before
    // the build; a floor for another identifier does not apply.
    const std::vector<Case> cases = {
        {"a higher version", "com.zarvik.orvanta.sensors", {"2.5", "1"}, false},
        {"the same version, a higher build", "com.zarvik.orvanta.sensors", {"2.4.1", "319"}, false},
        {"this very release", "com.zarvik.orvanta.sensors", {"2.4.1", "318"}, true},
        {"a lower version", "com.zarvik.orvanta.sensors", {"2.4", "999"}, true},
        {"only another identifier's", "com.zarvik.orvanta", {"9", "9"}, true},
    };
    TempDir dir;
    const auto bundle = dir / "Tessivane Sensors.app";
    make(bundle, companionPlist("2.4.1", "318"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SystemSensorInstallationFiles::Options floored = options();
        floored.trust = withMinimum(identity_->trust, c.identifier, c.minimum);
        SystemSensorInstallationFiles object(floored);
        SystemLog::Capture capture;
        try {
            object.verify(bundle, release());
            EXPECT_TRUE(c.accepted) << "accepted";
            EXPECT_TRUE(capture.lines().empty());
        } catch (const SensorInstallationError& error) {
            EXPECT_FALSE(c.accepted) << error.reason();
            EXPECT_EQ(error.kind(), SensorInstallationError::Case::untrusted);
            const std::string named = "com.zarvik.orvanta.sensors version 2.4.1 build 318 is below the minimum build "
                                      "the trust store sets for it, version " + c.minimum.version + " build " +
                                      c.minimum.build;
            // The reason and the single log line carry the same description of the release and the
            // floor.
            EXPECT_EQ(error.reason(), "the downloaded copy's signature was rejected: belowMinimumBuild: " + named);
            EXPECT_EQ(capture.lines(), std::vector<std::string>{"[com.zarvik.orvanta.sensors Sensors update] "
                                                                "Downloaded Sensors signature rejected: 24, " + named});
        }
    }
}

TEST_F(Verification, AnInstalledCopyBelowTheMinimumBuildIsStillTheCompanionAnUpdateReplaces) {
    // The installed copy, 1.0 build 1, lies below the floor of 2.4.1 build 318, yet it still
    // verifies as installed and still needs the update.
    make(applications_ / "Tessivane Sensors.app", companionPlist("1.0", "1"));
    SystemSensorInstallationFiles::Options floored = options();
    floored.trust = withMinimum(identity_->trust, "com.zarvik.orvanta.sensors", {"2.4.1", "318"});
    SystemSensorInstallationFiles object(floored);
    EXPECT_TRUE(object.verifyInstalledApplication(release()));
    EXPECT_TRUE(object.updateRequired(release()));
}

TEST_F(Verification, UnreadablePropertyListsPassTheirOwnErrorsOn) {
    TempDir dir;
    const auto bundle = dir / "Tessivane Sensors.app";
    make(bundle, companionPlist());
    auto object = files();
    // Unparsable contents raise the parser's NativeErrorException, a missing file raises
    // std::system_error; neither becomes a SensorInstallationError.
    Testing::writeFile(bundle / "Contents/Info.plist", "not a property list");
    EXPECT_THROW(object.verify(bundle, release()), NativeErrorException);
    std::filesystem::remove(bundle / "Contents/Info.plist");
    EXPECT_THROW(object.verify(bundle, release()), std::system_error);
}

TEST_F(Verification, NothingInstalledIsNoUpdateAndNoError) {
    auto object = files();
    // An empty applications folder reports neither a verified copy nor a needed update.
    EXPECT_FALSE(object.verifyInstalledApplication(release()));
    EXPECT_FALSE(object.updateRequired(release()));
}

TEST_F(Verification, AGenuineInstalledCopyPassesUnderEitherBundleName) {
    for (const char* name : {"Tessivane Sensors.app", "Orvanta Sensors.app"}) {
        SCOPED_TRACE(name);
        // The alternative executable is used under both bundle names, so the executable name need
        // not follow the bundle name.
        make(applications_ / name, companionPlist("2.4.1", "318", "Orvanta Sensors"));
        auto object = files();
        EXPECT_EQ(object.installedApplicationURL(), applications_ / name);
        EXPECT_TRUE(object.verifyInstalledApplication(release()));
        // Emptied after each case so the next name is the only bundle present.
        std::filesystem::remove_all(applications_);
    }
}

TEST_F(Verification, AnInstalledCopyThatIsNotTheGenuineCompanionIsUntrusted) {
    struct Case {
        const char* name;
        std::function<void(Verification&, const std::filesystem::path&)> make;
        std::string reason;
        // Defaults to release(); only the last case names another bundle.
        SensorInstallManifest manifest = release();
    };
    SensorInstallManifest otherBundle = release();
    otherBundle.bundleIdentifier = "com.zarvik.orvanta";
    const std::vector<Case> cases = {
        {"a link to a real bundle",
         [](Verification& t, const auto& location) {
             t.make(t.dir_ / "Real.app", companionPlist());
             std::filesystem::create_directories(location.parent_path());
             std::filesystem::create_directory_symlink(t.dir_ / "Real.app", location);
         },
         "the installed copy is not a folder: "},
        {"agent flag as text",
         [](Verification& t, const auto& l) { t.make(l, changed(companionPlist(), "LSUIElement", std::string("YES"))); },
         "the installed copy's LSUIElement is not true"},
        {"background only",
         [](Verification& t, const auto& l) { t.make(l, changed(companionPlist(), "LSBackgroundOnly", true)); },
         "the installed copy's LSBackgroundOnly is true"},
        {"the build's former executable name",
         [](Verification& t, const auto& l) {
             t.make(l, changed(companionPlist(), "CFBundleExecutable", std::string("tessivane-sensors")));
         },
         "the installed copy's CFBundleExecutable is \"tessivane-sensors\", not \"Tessivane Sensors\" or \"Orvanta Sensors\""},
        {"unsealed",
         [](Verification&, const auto& l) {
             Testing::makeBundle(l, Testing::infoPlist(companionPlist()), "Tessivane Sensors");
         },
         "the installed copy's signature was rejected: "},
        {"release of another bundle", [](Verification& t, const auto& l) { t.make(l, companionPlist()); },
         "the release names another bundle or team than the companion's", otherBundle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto location = applications_ / "Tessivane Sensors.app";
        c.make(*this, location);
        auto object = files();
        try {
            object.verifyInstalledApplication(c.manifest);
            ADD_FAILURE() << "accepted";
        } catch (const SensorInstallationError& error) {
            EXPECT_EQ(error.kind(), SensorInstallationError::Case::untrusted);
            // A prefix test, since some reasons end with a path or details.
            EXPECT_EQ(error.reason().rfind(c.reason, 0), 0u) << error.reason();
        }
        // Both the installed location and the link target are removed before the next case.
        std::filesystem::remove_all(applications_);
        std::filesystem::remove_all(dir_ / "Real.app");
    }
}

TEST_F(Verification, AnUpdateIsRequiredOnlyForANewerVersionOrBuild) {
    struct Case {
        const char* installedVersion;
        const char* installedBuild;
        const char* version;
        const char* build;
        bool required;
    };
    // 1.9 against 1.10 needs an update, so components compare as numbers, not text; 2.0 (15)
    // against 2.0 (9) does not, so builds compare numerically; 3.0 (1) against 2.9 (99) does not,
    // since the version wins; 1.2 against 1.2.1 does, a longer version with equal leading
    // components being newer.
    const std::vector<Case> cases = {
        {"1.9", "5", "1.10", "5", true},   {"2.0", "15", "2.0", "9", false}, {"2.0", "9", "2.0", "10", true},
        {"2.0", "9", "2.0", "9", false},   {"3.0", "1", "2.9", "99", false}, {"1.2", "7", "1.2.1", "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.installedVersion) + " (" + c.installedBuild + ") vs " + c.version + " (" + c.build + ")");
        make(applications_ / "Tessivane Sensors.app", companionPlist(c.installedVersion, c.installedBuild));
        auto object = files();
        EXPECT_EQ(object.updateRequired(release(c.version, c.build)), c.required);
        std::filesystem::remove_all(applications_);
    }

    // Unreadable version keys are untrusted rather than compared.
    make(applications_ / "Tessivane Sensors.app", changed(companionPlist("1.0", "1"), "CFBundleVersion", std::nullopt));
    auto object = files();
    // The missing key makes updateRequired throw a SensorInstallationError.
    EXPECT_THROW(object.updateRequired(release("2.0", "1")), SensorInstallationError);
}

// Installation files whose check of the installed copy, once passed, runs `afterCheck`: the
// copy changes between that check and the reading of its version.
class ChangedAfterCheck : public SystemSensorInstallationFiles {
public:
    ChangedAfterCheck(Options options, std::function<void()> afterCheck)
        : SystemSensorInstallationFiles(std::move(options)), afterCheck_(std::move(afterCheck)) {}

    // The base result is returned unchanged; the override only inserts afterCheck_ between the
    // passed check and what updateRequired reads next.
    bool verifyInstalledApplication(const SensorInstallManifest& release) override {
        const bool verified = SystemSensorInstallationFiles::verifyInstalledApplication(release);
        afterCheck_();
        return verified;
    }

private:
    std::function<void()> afterCheck_;
};

TEST_F(Verification, AFifoInPlaceOfTheInstalledInfoPlistIsAnErrorNotAWait) {
    // Read without waiting: a FIFO that no one writes to is refused at once (the reader used to
    // open it for reading and wait for a writer forever).
    const auto location = applications_ / "Tessivane Sensors.app";
    // Installed as 1.0 build 1, below the 2.0 release, so updateRequired goes on to read the
    // version.
    make(location, companionPlist("1.0", "1"));
    const auto plist = location / "Contents/Info.plist";
    // After the check passes, Info.plist becomes a FIFO with no writer.
    ChangedAfterCheck object(options(), [&] {
        std::filesystem::remove(plist);
        ASSERT_EQ(::mkfifo(plist.c_str(), 0600), 0);
    });
    try {
        object.updateRequired(release("2.0", "1"));
        ADD_FAILURE() << "a FIFO was read as the Info.plist";
    } catch (const std::system_error& error) {
        // The read fails with invalid_argument, and the message names the FIFO's path.
        EXPECT_EQ(error.code(), std::errc::invalid_argument) << error.what();
        EXPECT_NE(std::string(error.what()).find(plist.string()), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace TessivaneSensors
