#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/codesign/BundleSeal.h"
#include "TessivaneSensors/platform/codesign/CodeCheck.h"
#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"
#include "support/CodeSigningFixture.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using namespace TessivaneSensors::Testing;
namespace fs = std::filesystem;

namespace {

const std::string companionID = "com.zarvik.orvanta.sensors";
const std::string companionRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"Q7M2VX9KLT\" and identifier "
    "\"com.zarvik.orvanta.sensors\"";
const std::string downloadRequirement =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"Q7M2VX9KLT\" and "
    "identifier \"com.zarvik.orvanta.sensors\" and notarized";

std::string companionPlist() {
    return infoPlist({{"CFBundleExecutable", std::string("Tessivane Sensors")},
                      {"CFBundleIdentifier", companionID},
                      {"LSUIElement", true}});
}

/// A bundle with a few members: Info.plist, the executable, a resource folder with a file.
fs::path makeCompanion(const TempDir& dir, const std::string& name = "Tessivane Sensors.app") {
    const fs::path bundle = dir / name;
    makeBundle(bundle, companionPlist(), "Tessivane Sensors", "/bin/true");
    writeFile(bundle / "Contents/Resources/strings.json", "{\"hello\":\"world\"}");
    return bundle;
}

CodeSigningResult check(const fs::path& bundle, const std::string& text, const TrustStore& trust,
                        std::uint32_t flags = CodeCheckFlags::installation) {
    const auto requirement = SigningRequirement::compile(text);
    EXPECT_TRUE(requirement);
    return CodeCheck::checkStaticCode(bundle, *requirement, flags, trust);
}

}  // namespace

TEST(BundleSeal, SealedBundleVerifiesAndMeetsTheCompanionAndDownloadRequirements) {
    TempDir dir;
    const SigningIdentity identity;
    const fs::path bundle = makeCompanion(dir);
    identity.seal(bundle, companionID);

    CodeSigningResult result;
    const auto signature = CodeCheck::verify(bundle, CodeCheckFlags::installation, identity.trust, &result);
    ASSERT_TRUE(signature) << result.message;
    EXPECT_EQ(signature->identifier, companionID);
    EXPECT_EQ(signature->teamIdentifier, "Q7M2VX9KLT");
    EXPECT_EQ(signature->executable, "Tessivane Sensors");
    EXPECT_NE(signature->architecture, "none");
    EXPECT_TRUE(signature->notarized);
    EXPECT_TRUE(check(bundle, companionRequirement, identity.trust)) << result.message;
    EXPECT_TRUE(check(bundle, downloadRequirement, identity.trust));

    // A second walk of the unchanged bundle agrees, and the seal survives a copy elsewhere.
    EXPECT_TRUE(check(bundle, downloadRequirement, identity.trust));
    fs::copy(bundle, dir / "Copy.app", fs::copy_options::recursive);
    EXPECT_TRUE(check(dir / "Copy.app", downloadRequirement, identity.trust));
}

TEST(BundleSeal, EveryTamperingBreaksTheCheck) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> tamper;
        CodeSigningError expected;
    };
    const Case cases[] = {
        {"one byte changed", [](const fs::path& b) {
             std::string text = readFile(b / "Contents/Resources/strings.json");
             text[3] ^= 1;
             writeFile(b / "Contents/Resources/strings.json", text);
         }, CodeSigningError::sealBroken},
        {"executable changed", [](const fs::path& b) {
             std::string text = readFile(b / "Contents/MacOS/Tessivane Sensors");
             text.back() ^= 1;
             writeFile(b / "Contents/MacOS/Tessivane Sensors", text);
         }, CodeSigningError::sealBroken},
        {"file added", [](const fs::path& b) { writeFile(b / "Contents/Resources/extra", "x"); },
         CodeSigningError::sealBroken},
        {"empty folder added", [](const fs::path& b) { fs::create_directory(b / "Contents/Plugins"); },
         CodeSigningError::sealBroken},
        {"file removed", [](const fs::path& b) { fs::remove(b / "Contents/Resources/strings.json"); },
         CodeSigningError::sealBroken},
        {"mode bit changed", [](const fs::path& b) {
             fs::permissions(b / "Contents/Resources/strings.json", fs::perms::owner_exec, fs::perm_options::add);
         }, CodeSigningError::sealBroken},
        {"set-user-ID bit added", [](const fs::path& b) {
             ::chmod((b / "Contents/MacOS/Tessivane Sensors").c_str(), 04755);
         }, CodeSigningError::sealBroken},
        {"symbolic link added", [](const fs::path& b) {
             fs::create_symlink("strings.json", b / "Contents/Resources/link");
         }, CodeSigningError::sealBroken},  // named before it is examined: the seal lists no such member
        {"file replaced by a link", [](const fs::path& b) {
             fs::remove(b / "Contents/Resources/strings.json");
             fs::create_symlink("/etc/hostname", b / "Contents/Resources/strings.json");
         }, CodeSigningError::sealBroken},
        {"main executable renamed in Info.plist", [](const fs::path& b) {
             fs::copy_file(b / "Contents/MacOS/Tessivane Sensors", b / "Contents/MacOS/Orvanta Sensors");
             writeFile(b / "Contents/Info.plist",
                       infoPlist({{"CFBundleExecutable", std::string("Orvanta Sensors")}}));
         }, CodeSigningError::sealBroken},
        {"seal removed", [](const fs::path& b) { fs::remove_all(b / "Contents/_CodeSignature"); },
         CodeSigningError::unsealed},
        {"code directory edited", [](const fs::path& b) {
             const fs::path cd = b / "Contents/_CodeSignature/CodeDirectory";
             std::string text = readFile(cd);
             text.replace(text.find("com.zarvik"), 10, "com.evilco");
             writeFile(cd, text);
         }, CodeSigningError::invalidSignature},
        {"code directory replaced by bytes that are not JSON", [](const fs::path& b) {
             writeFile(b / "Contents/_CodeSignature/CodeDirectory", "{");
         }, CodeSigningError::invalidSignature},
        {"signature file truncated", [](const fs::path& b) {
             const fs::path s = b / "Contents/_CodeSignature/CodeSignature";
             writeFile(s, readFile(s).substr(0, 40));
         }, CodeSigningError::malformedSeal},
        {"signature file with a NUL byte and more after its JSON", [](const fs::path& b) {
             const fs::path s = b / "Contents/_CodeSignature/CodeSignature";
             writeFile(s, readFile(s) + std::string(1, '\0') + "trailing bytes");
         }, CodeSigningError::malformedSeal},
        {"unknown file in the seal folder", [](const fs::path& b) {
             writeFile(b / "Contents/_CodeSignature/Extra", "x");
         }, CodeSigningError::unsupportedMember},
        {"folder inside the seal folder", [](const fs::path& b) {
             writeFile(b / "Contents/_CodeSignature/more/CodeDirectory", "x");
         }, CodeSigningError::unsupportedMember},
        {"seal folder is a link", [](const fs::path& b) {
             fs::rename(b / "Contents/_CodeSignature", b / "Seal");
             fs::create_symlink("../Seal", b / "Contents/_CodeSignature");
         }, CodeSigningError::unsealed},
        {"Info.plist removed", [](const fs::path& b) { fs::remove(b / "Contents/Info.plist"); },
         CodeSigningError::notABundle},
    };
    const SigningIdentity identity;
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path bundle = makeCompanion(dir);
        identity.seal(bundle, companionID);
        ASSERT_TRUE(check(bundle, companionRequirement, identity.trust)) << c.name;
        c.tamper(bundle);
        const CodeSigningResult result = check(bundle, companionRequirement, identity.trust);
        EXPECT_EQ(result.error, c.expected) << c.name << ": " << result.message;
        EXPECT_FALSE(result.message.empty()) << c.name;
    }
}

TEST(BundleSeal, AFolderListedInManyReadsIsSeenWhole) {
    // A folder's entries come from the kernel a few dozen at a time: a folder of hundreds of
    // members verifies, and a member added or removed anywhere among them is seen.
    TempDir dir;
    const SigningIdentity identity;
    const fs::path bundle = makeCompanion(dir);
    for (int i = 0; i < 400; ++i)
        writeFile(bundle / "Contents/Resources" / ("localized-strings-of-the-menu-number-" + std::to_string(i) + ".json"),
                  std::to_string(i));
    identity.seal(bundle, companionID);
    ASSERT_TRUE(check(bundle, companionRequirement, identity.trust));

    writeFile(bundle / "Contents/Resources/zz-added-last.json", "x");
    EXPECT_EQ(check(bundle, companionRequirement, identity.trust).error, CodeSigningError::sealBroken);
    fs::remove(bundle / "Contents/Resources/zz-added-last.json");
    ASSERT_TRUE(check(bundle, companionRequirement, identity.trust));

    fs::remove(bundle / "Contents/Resources/localized-strings-of-the-menu-number-399.json");
    EXPECT_EQ(check(bundle, companionRequirement, identity.trust).error, CodeSigningError::sealBroken);
}

TEST(BundleSeal, SignatureFileIsReadAsStrictJson) {
    // The signature file is the one seal file no signature covers: only the strict reader
    // stands between it and bytes hidden after a NUL.
    TempDir dir;
    const SigningIdentity identity;
    const fs::path bundle = makeCompanion(dir);
    identity.seal(bundle, companionID);
    const fs::path signature = bundle / "Contents/_CodeSignature/CodeSignature";
    const std::string original = readFile(signature);
    writeFile(signature, original + "\n  ");
    EXPECT_TRUE(check(bundle, companionRequirement, identity.trust)) << "white space after the JSON is still JSON";
    writeFile(signature, original + std::string(1, '\0') + "{\"signature\":\"00\"}");
    const CodeSigningResult result = check(bundle, companionRequirement, identity.trust);
    EXPECT_EQ(result.error, CodeSigningError::malformedSeal);
    EXPECT_EQ(result.message, "the signature file is malformed");
}

TEST(BundleSeal, RefusesABogusBundleBeforeReadingAnyMember) {
    // A sparse member as large as a seal may cover: reading it would take seconds, so every
    // refusal here must come from the seal and the members' sizes alone.
    const std::uint64_t large = (1ull << 30) - (1ull << 20);
    struct Case {
        const char* name;
        std::function<void(const fs::path&, const SigningIdentity&)> make;
        CodeSigningError expected;
    };
    const Case cases[] = {
        {"sealed under an unknown anchor", [&](const fs::path& b, const SigningIdentity&) {
             SigningIdentity().seal(b, companionID);
             fs::resize_file(b / "Contents/Resources/strings.json", large);
         }, CodeSigningError::untrustedAnchor},
        {"signature file of junk", [&](const fs::path& b, const SigningIdentity& maker) {
             maker.seal(b, companionID);
             fs::resize_file(b / "Contents/Resources/strings.json", large);
             writeFile(b / "Contents/_CodeSignature/CodeSignature", "{\"certificates\":[],\"signature\":\"\"}");
         }, CodeSigningError::malformedSeal},
        {"code directory edited to the member's new size", [&](const fs::path& b, const SigningIdentity& maker) {
             maker.seal(b, companionID);
             fs::resize_file(b / "Contents/Resources/strings.json", large);
             const fs::path cd = b / "Contents/_CodeSignature/CodeDirectory";
             std::string text = readFile(cd);
             const std::string sealedSize = "\"size\":17,";
             ASSERT_NE(text.find(sealedSize), std::string::npos);
             text.replace(text.find(sealedSize), sealedSize.size(), "\"size\":" + std::to_string(large) + ",");
             writeFile(cd, text);
         }, CodeSigningError::invalidSignature},
        {"sealed member grown", [&](const fs::path& b, const SigningIdentity& maker) {
             maker.seal(b, companionID);
             fs::resize_file(b / "Contents/Resources/strings.json", large);
         }, CodeSigningError::sealBroken},
        {"member added", [&](const fs::path& b, const SigningIdentity& maker) {
             maker.seal(b, companionID);
             writeFile(b / "Contents/A", "");
             fs::resize_file(b / "Contents/A", large);
         }, CodeSigningError::sealBroken},
        {"valid seal made for other code", [&](const fs::path& b, const SigningIdentity& maker) {
             maker.seal(b, "com.example.other");
             fs::resize_file(b / "Contents/Resources/strings.json", large);
         }, CodeSigningError::requirementUnsatisfied},
        // Named before it is examined: the walk never gets as far as finding it is no file.
        {"unlisted pipe among the members", [&](const fs::path& b, const SigningIdentity& maker) {
             maker.seal(b, companionID);
             ASSERT_EQ(::mkfifo((b / "Contents/Resources/pipe").c_str(), 0600), 0);
         }, CodeSigningError::sealBroken},
    };
    const SigningIdentity identity;
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path bundle = makeCompanion(dir);
        c.make(bundle, identity);
        const std::uint64_t before = CodeSigningSupport::hashedBytes();
        const CodeSigningResult result = check(bundle, companionRequirement, identity.trust);
        EXPECT_EQ(result.error, c.expected) << c.name << ": " << result.message;
        EXPECT_EQ(CodeSigningSupport::hashedBytes() - before, 0u) << c.name;
    }
    // The count is real: a sound bundle is hashed whole.
    TempDir dir;
    const fs::path bundle = makeCompanion(dir);
    identity.seal(bundle, companionID);
    const std::uint64_t before = CodeSigningSupport::hashedBytes();
    ASSERT_TRUE(check(bundle, companionRequirement, identity.trust));
    EXPECT_GE(CodeSigningSupport::hashedBytes() - before, fs::file_size(bundle / "Contents/MacOS/Tessivane Sensors"));
}

TEST(BundleSeal, SealedLinksPassOnlyWithoutStrictValidation) {
    TempDir dir;
    const SigningIdentity identity;
    const fs::path bundle = makeCompanion(dir);
    fs::create_symlink("strings.json", bundle / "Contents/Resources/alias");
    identity.seal(bundle, companionID);
    EXPECT_TRUE(check(bundle, companionRequirement, identity.trust, CodeCheckFlags::noNetworkAccess));
    EXPECT_EQ(check(bundle, companionRequirement, identity.trust).error, CodeSigningError::unsupportedMember);
    // The seal folder is not sealed, so nothing may be added to it under any flags.
    writeFile(bundle / "Contents/_CodeSignature/Extra", "x");
    EXPECT_EQ(check(bundle, companionRequirement, identity.trust, CodeCheckFlags::noNetworkAccess).error,
              CodeSigningError::unsupportedMember);
    fs::remove(bundle / "Contents/_CodeSignature/Extra");
    // The link's target is sealed: pointing it elsewhere breaks the seal.
    fs::remove(bundle / "Contents/Resources/alias");
    fs::create_symlink("/etc/passwd", bundle / "Contents/Resources/alias");
    EXPECT_EQ(check(bundle, companionRequirement, identity.trust, CodeCheckFlags::noNetworkAccess).error,
              CodeSigningError::sealBroken);
}

TEST(BundleSeal, RefusesSignersTheRequirementsDoNotAccept) {
    TempDir dir;
    const SigningIdentity maker;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> seal;
        std::string requirement;
        CodeSigningError expected;
    };
    const Case cases[] = {
        {"wrong identifier", [&](const fs::path& b) { maker.seal(b, "com.zarvik.orvanta.sensorz"); },
         companionRequirement, CodeSigningError::requirementUnsatisfied},
        {"wrong team", [&](const fs::path& b) {
             const SigningIdentity other("OTHERTEAM1");
             BundleSeal::seal(b, companionID, other.leaf,
                              {CodeSigningCertificate::issue({{{"OU", "OTHERTEAM1"}}, {developerIdApplicationMarker}, false},
                                                             other.leaf.publicKey(), maker.intermediate)
                                   .value(),
                               maker.intermediateCertificate});
         }, companionRequirement, CodeSigningError::requirementUnsatisfied},
        {"leaf signed under an unknown anchor", [&](const fs::path& b) { SigningIdentity().seal(b, companionID); },
         companionRequirement, CodeSigningError::untrustedAnchor},
        {"intermediate without the Developer ID marker", [&](const fs::path& b) {
             const auto intermediate = CodeSigningKey::generate();
             const auto cert = CodeSigningCertificate::issue({{{"CN", "Plain CA"}}, {}, true},
                                                             intermediate.publicKey(), maker.anchor).value();
             const auto leaf = CodeSigningCertificate::issue(
                 {{{"OU", "Q7M2VX9KLT"}}, {developerIdApplicationMarker}, false}, maker.leaf.publicKey(), intermediate)
                                   .value();
             BundleSeal::seal(b, companionID, maker.leaf, {leaf, cert});
             BundleSeal::notarize(b, maker.notary);
         }, downloadRequirement, CodeSigningError::requirementUnsatisfied},
        {"leaf issued by a non-authority", [&](const fs::path& b) {
             const auto middle = CodeSigningKey::generate();
             const auto cert = CodeSigningCertificate::issue({{{"CN", "Not a CA"}}, {developerIdAuthorityMarker}, false},
                                                             middle.publicKey(), maker.anchor).value();
             const auto leaf = CodeSigningCertificate::issue(
                 {{{"OU", "Q7M2VX9KLT"}}, {developerIdApplicationMarker}, false}, maker.leaf.publicKey(), middle)
                                   .value();
             BundleSeal::seal(b, companionID, maker.leaf, {leaf, cert});
         }, companionRequirement, CodeSigningError::invalidSignature},
        {"missing ticket", [&](const fs::path& b) { maker.seal(b, companionID, false); },
         downloadRequirement, CodeSigningError::requirementUnsatisfied},
        {"ticket from an untrusted notary", [&](const fs::path& b) {
             maker.seal(b, companionID, false);
             BundleSeal::notarize(b, CodeSigningKey::generate());
         }, downloadRequirement, CodeSigningError::requirementUnsatisfied},
        {"ticket of another code directory", [&](const fs::path& b) {
             TempDir other;
             const fs::path donor = makeCompanion(other);
             writeFile(donor / "Contents/Resources/other", "y");
             maker.seal(donor, companionID, true);
             maker.seal(b, companionID, false);
             fs::copy_file(donor / "Contents/_CodeSignature/CodeTicket", b / "Contents/_CodeSignature/CodeTicket");
         }, downloadRequirement, CodeSigningError::requirementUnsatisfied},
        {"forged ticket signature", [&](const fs::path& b) {
             maker.seal(b, companionID, true);
             const fs::path t = b / "Contents/_CodeSignature/CodeTicket";
             std::string text = readFile(t);
             const auto at = text.rfind("\"signature\":\"") + 13;
             text[at] = text[at] == '0' ? '1' : '0';
             writeFile(t, text);
         }, downloadRequirement, CodeSigningError::requirementUnsatisfied},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path bundle = makeCompanion(dir);
        c.seal(bundle);
        const CodeSigningResult result = check(bundle, c.requirement, maker.trust);
        EXPECT_EQ(result.error, c.expected) << c.name << ": " << result.message;
    }
}

TEST(BundleSeal, UnsealedAndMissingBundlesAndLinkedPathsAreRefused) {
    TempDir dir;
    const SigningIdentity identity;
    const fs::path bundle = makeCompanion(dir);
    EXPECT_EQ(check(bundle, companionRequirement, identity.trust).error, CodeSigningError::unsealed);
    EXPECT_EQ(check(dir / "Missing.app", companionRequirement, identity.trust).error, CodeSigningError::notFound);
    identity.seal(bundle, companionID);
    fs::create_symlink(bundle, dir / "Link.app");
    EXPECT_EQ(check(dir / "Link.app", companionRequirement, identity.trust).error, CodeSigningError::notABundle);
    // Nothing is trusted without a trust store.
    EXPECT_EQ(check(bundle, companionRequirement, TrustStore()).error, CodeSigningError::untrustedAnchor);
}

TEST(BundleSeal, NestedCodeMustBeSealedWhenChecked) {
    TempDir dir;
    const SigningIdentity identity;
    const fs::path bundle = makeCompanion(dir);
    const fs::path helper = bundle / "Contents/Helpers/Helper.app";
    makeBundle(helper, infoPlist({{"CFBundleExecutable", std::string("Helper")}}), "Helper");
    identity.seal(bundle, companionID);
    EXPECT_EQ(check(bundle, companionRequirement, identity.trust).error, CodeSigningError::nestedCodeInvalid);
    EXPECT_TRUE(check(bundle, companionRequirement, identity.trust, CodeCheckFlags::noNetworkAccess));

    identity.seal(helper, "com.zarvik.orvanta.sensors.helper", false);
    identity.seal(bundle, companionID);
    EXPECT_TRUE(check(bundle, companionRequirement, identity.trust));
}

TEST(BundleSeal, SealingRefusesWhatItCannotCover) {
    TempDir dir;
    const SigningIdentity identity;
    const fs::path bundle = makeCompanion(dir);
    ASSERT_EQ(::mkfifo((bundle / "Contents/Resources/pipe").c_str(), 0600), 0);
    EXPECT_EQ(BundleSeal::seal(bundle, companionID, identity.leaf, identity.chain()).error,
              CodeSigningError::unsupportedMember);
    fs::remove(bundle / "Contents/Resources/pipe");
    EXPECT_EQ(BundleSeal::seal(bundle, "", identity.leaf, identity.chain()).error, CodeSigningError::invalidArgument);
    EXPECT_EQ(BundleSeal::seal(bundle, companionID, CodeSigningKey::generate(), identity.chain()).error,
              CodeSigningError::invalidArgument);
    EXPECT_EQ(BundleSeal::notarize(bundle, identity.notary).error, CodeSigningError::unsealed);
    fs::path deep = bundle / "Contents/Resources";
    for (int i = 0; i < 64; ++i) deep /= "d";
    fs::create_directories(deep);
    EXPECT_EQ(BundleSeal::seal(bundle, companionID, identity.leaf, identity.chain()).error,
              CodeSigningError::limitExceeded);
    fs::remove_all(bundle / "Contents/Resources/d");
    fs::resize_file(bundle / "Contents/Resources/strings.json", (1ull << 30) + 1);  // sparse, never read
    EXPECT_EQ(BundleSeal::seal(bundle, companionID, identity.leaf, identity.chain()).error,
              CodeSigningError::limitExceeded);
    fs::remove(bundle / "Contents/Resources/strings.json");
    writeFile(bundle / "Contents/Info.plist", infoPlist({{"CFBundleExecutable", std::string("../escape")}}));
    EXPECT_EQ(BundleSeal::seal(bundle, companionID, identity.leaf, identity.chain()).error, CodeSigningError::notABundle);
}

TEST(BundleSeal, AWantOfDescriptorsIsAnIoErrorNeverABrokenSeal) {
    // Checked again and again with room for one descriptor more each time: wherever the
    // descriptors run out (the bundle, the seal folder, a folder of the walk), the check ends
    // refused as an ioError naming the cause, until it has room enough and verifies. (A folder is
    // listed through the descriptor that opened it: only opening one takes a descriptor.)
    TempDir dir;
    const SigningIdentity identity;
    const fs::path bundle = makeCompanion(dir);
    writeFile(bundle / "Contents/Resources/a/b/c/d/e/f/g/data", "0123456789");
    identity.seal(bundle, companionID);
    ASSERT_TRUE(check(bundle, companionRequirement, identity.trust));
    const std::string exhausted = std::strerror(EMFILE);
    std::set<std::string> ranOutAt;
    bool verified = false;
    for (std::size_t extra = 0; extra <= 32 && !verified; ++extra) {
        SCOPED_TRACE("room for " + std::to_string(extra) + " more descriptors");
        const CodeSigningResult result =
            shortOfDescriptors(extra, {[&] { return check(bundle, companionRequirement, identity.trust); }}).at(0);
        if (result.ok()) {
            verified = true;
            continue;
        }
        EXPECT_EQ(result.error, CodeSigningError::ioError) << codeSigningErrorName(result.error) << ": " << result.message;
        EXPECT_TRUE(result.passing()) << result.systemError;
        const std::size_t cause = result.message.find(": " + exhausted);
        ASSERT_NE(cause, std::string::npos) << result.message;
        ranOutAt.insert(result.message.substr(0, cause));
    }
    EXPECT_TRUE(verified) << "never verified, even with descriptors to spare";
    for (const std::string& place : {"cannot open bundle " + bundle.string(), "cannot open the seal folder of " + bundle.string(),
                                     std::string("cannot open folder Contents/Resources/a/b/c")})
        EXPECT_TRUE(ranOutAt.count(place)) << "the descriptors never ran out at: " << place;
}
