#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/codesign/BundleSeal.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"
#include "support/CodeSigningFixture.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using namespace TessivaneSensors::Testing;
namespace fs = std::filesystem;

namespace {

const fs::path tool = fs::path(TESSIVANE_BINARY_DIR) / "tessivane-codesign";
const std::string downloadRequirement =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"Q7M2VX9KLT\" and "
    "identifier \"com.zarvik.orvanta.sensors\" and notarized";

/// Runs `program` with `arguments` (output discarded) and `extraEnvironment`; its exit status.
int run(const fs::path& program, const std::vector<std::string>& arguments,
        const std::vector<std::string>& extraEnvironment = {}) {
    std::vector<std::string> environment = extraEnvironment;
    for (char** e = environ; *e; ++e) environment.emplace_back(*e);
    std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(SigningTool, MakesAnIdentitySealsNotarizesAndVerifies) {
    TempDir dir;
    const fs::path id = dir / "id", bundle = dir / "Tessivane Sensors.app";
    ASSERT_EQ(run(tool, {"identity", "--dir", id, "--team", "Q7M2VX9KLT"}), 0);
    ASSERT_EQ(run(tool, {"bundle", "--executable", "/bin/true", "--out", bundle, "--identifier",
                         "com.zarvik.orvanta.sensors", "--version", "2.1", "--build", "7"}), 0);
    EXPECT_EQ(run(tool, {"bundle", "--executable", "/bin/true", "--out", bundle, "--identifier", "x"}), 1)
        << "never replaces a bundle";
    const std::string plist = readFile(bundle / "Contents/Info.plist");
    for (const char* expected : {"<string>Tessivane Sensors</string>", "<string>com.zarvik.orvanta.sensors</string>",
                                 "<string>2.1</string>", "<key>LSUIElement</key>"})
        EXPECT_NE(plist.find(expected), std::string::npos) << expected;
    const std::vector<std::string> verify = {"verify", "--bundle", bundle, "--trust-store", id / "trust-store.json",
                                             "--flags", "536870937", "--requirement", downloadRequirement};
    EXPECT_EQ(run(tool, verify), 1) << "unsealed";
    ASSERT_EQ(run(tool, {"seal", "--bundle", bundle, "--identifier", "com.zarvik.orvanta.sensors", "--key",
                         id / "leaf.key", "--chain", id / "leaf.cert", "--chain", id / "intermediate.cert"}), 0);
    EXPECT_EQ(run(tool, verify), 1) << "not notarized";
    ASSERT_EQ(run(tool, {"notarize", "--bundle", bundle, "--notary-key", id / "notary.key"}), 0);
    EXPECT_EQ(run(tool, verify), 0);
    writeFile(bundle / "Contents/Resources/late", "x");
    EXPECT_EQ(run(tool, verify), 1) << "changed after sealing";

    EXPECT_EQ(run(tool, {"identity", "--dir", id, "--team", "Q7M2VX9KLT"}), 1) << "never replaces keys";
    EXPECT_EQ(run(tool, {"frobnicate"}), 2);
    EXPECT_EQ(run(tool, {"seal", "--bundle"}), 2);
}

TEST(SigningTool, WritesMinimumBuildsBesideTheKeysOfAStore) {
    TempDir dir;
    const fs::path id = dir / "id";
    ASSERT_EQ(run(tool, {"identity", "--dir", id, "--team", "Q7M2VX9KLT"}), 0);
    const fs::path store = dir / "floored.json";
    ASSERT_EQ(run(tool, {"trust-store", "--keys-from", id / "trust-store.json", "--minimum-build",
                         "com.zarvik.orvanta.sensors", "1.1.0", "1", "--minimum-build", "com.zarvik.orvanta", "2",
                         "0.5", "--out", store}), 0);
    std::string why;
    const auto identity = TrustStore::load(id / "trust-store.json", &why);
    const auto written = TrustStore::load(store, &why);
    ASSERT_TRUE(identity && written) << why;
    EXPECT_EQ(written->keysOnly().fingerprint(), identity->fingerprint()) << "the identity's keys, and only those";
    EXPECT_EQ(written->minimumBuild("com.zarvik.orvanta.sensors"), (TrustStore::MinimumBuild{"1.1.0", "1"}));
    EXPECT_EQ(written->minimumBuild("com.zarvik.orvanta"), (TrustStore::MinimumBuild{"2", "0.5"}));

    // Written anew from a store that has them, only its keys are taken: the minimum given holds,
    // lower or higher.
    const fs::path again = dir / "again.json";
    ASSERT_EQ(run(tool, {"trust-store", "--keys-from", store, "--minimum-build", "com.zarvik.orvanta.sensors", "1.0",
                         "1", "--out", again}), 0);
    const auto lowered = TrustStore::load(again, &why);
    ASSERT_TRUE(lowered) << why;
    EXPECT_EQ(lowered->minimumBuild("com.zarvik.orvanta.sensors"), (TrustStore::MinimumBuild{"1.0", "1"}));
    EXPECT_FALSE(lowered->minimumBuild("com.zarvik.orvanta"));

    const fs::path refused = dir / "refused.json";
    for (const std::vector<std::string>& minimum :
         std::vector<std::vector<std::string>>{{"--minimum-build", "com.zarvik.orvanta.sensors", "1.1.0"},
                                               {"--minimum-build", "com.zarvik.orvanta.sensors", "1.x", "1"},
                                               {"--minimum-build", "com.zarvik.orvanta.sensors", "1.1.0", ""},
                                               {"--minimum-build", "a", "1", "1", "--minimum-build", "a", "2", "2"}}) {
        std::vector<std::string> arguments{"trust-store", "--out", refused};
        arguments.insert(arguments.end(), minimum.begin(), minimum.end());
        EXPECT_EQ(run(tool, arguments), 2) << ::testing::PrintToString(minimum);
    }
    EXPECT_FALSE(fs::exists(refused));
    EXPECT_EQ(run(tool, {"trust-store", "--keys-from", store, "--out", store}), 1) << "never replaces a store";
}

TEST(SigningTool, ReportsItsOwnEntitlementOnlyFromAValidSeal) {
    TempDir dir;
    const SigningIdentity identity;
    writeFile(dir / "trust.json", identity.trust.encode());
    const std::string store = "TESSIVANE_TRUST_STORE=" + (dir / "trust.json").string();
    const std::vector<std::string> ask = {"own-entitlement", "--name", "com.apple.developer.applesignin"};

    const fs::path bundle = dir / "Signer.app";
    makeBundle(bundle, infoPlist({{"CFBundleExecutable", std::string("signer")}}), "signer", tool);
    const fs::path program = bundle / "Contents/MacOS/signer";
    EXPECT_EQ(run(program, ask, {store}), 1) << "unsealed";
    ASSERT_TRUE(BundleSeal::seal(bundle, "com.zarvik.signer", identity.leaf, identity.chain(),
                                 {"com.apple.developer.applesignin"}));
    EXPECT_EQ(run(program, ask, {store}), 0);
    EXPECT_EQ(run(program, {"own-entitlement", "--name", "com.apple.other"}, {store}), 1);
    EXPECT_EQ(run(program, ask, {"TESSIVANE_TRUST_STORE=" + (dir / "missing.json").string()}), 1)
        << "nothing trusted without a store";
    EXPECT_EQ(run(tool, ask, {store}), 1) << "not run from a bundle";
}
