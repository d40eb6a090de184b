// The companion bundle the build seals is a release the update check accepts once installed:
// its executable name, version keys and minimum system are the ones the check compares.

#include <sys/utsname.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/codesign/TrustStore.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/update/SensorInstallDownload.h"
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"
#include "update/StagingFixture.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using namespace Testing;

// TESSIVANE_BINARY_DIR comes from the build, so this test needs the sealed bundle to exist before
// it runs.
const fs::path built = fs::path(TESSIVANE_BINARY_DIR) / "bundles" / "Tessivane Sensors.app";

// Returns "missing" when the key is absent or its value is not a string. The expectations then
// fail showing a readable value instead of dereferencing a null pointer.
std::string key(const PropertyList::Dictionary& info, const std::string& name) {
    const auto it = info.find(name);
    const std::string* text = it == info.end() ? nullptr : it->second.string();
    return text ? *text : "missing";
}

TEST(ProductBundle, IsAReleaseTheInstalledCopyCheckAccepts) {
    const std::optional<PropertyList> plist = PropertyListXml::decode(readFile(built / "Contents/Info.plist"));
    ASSERT_TRUE(plist && plist->dictionary());
    const PropertyList::Dictionary& info = *plist->dictionary();
    EXPECT_EQ(key(info, "CFBundleExecutable"), "Tessivane Sensors");
    const std::string version = key(info, "CFBundleShortVersionString");
    const std::string build = key(info, "CFBundleVersion");
    const std::string minimum = key(info, "LSMinimumSystemVersion");
    // Each text must pass the same dotted-decimal rule that checkManifest applies to the
    // manifest's version, build and minimum fields.
    for (const std::string& text : {version, build, minimum})
        EXPECT_TRUE(SensorInstallDownload::isDottedDecimal(text)) << text;
    utsname names{};
    ASSERT_EQ(::uname(&names), 0);
    const auto running = SensorInstallDownload::kernelVersion(names.release);
    const auto required = SensorInstallDownload::minimumSystemVersion(minimum);
    ASSERT_TRUE(running && required);
    // std::array compares part by part from the left, so {6, 8, 12} is greater than or equal to
    // {6, 1, 0}.
    EXPECT_GE(*running, *required) << "this machine's kernel meets the bundles' minimum system";

    UpdateHome home;
    // copy_symlinks copies the bundle's symbolic links as links rather than copying their targets.
    const auto copy = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    fs::copy(built, home.applications / "Tessivane Sensors.app", copy);
    std::string why;
    // If loading fails, why receives the reason, and the assertion prints it.
    std::optional<TrustStore> trust = TrustStore::load(fs::path(TESSIVANE_BINARY_DIR) / "signing/trust-store.json", &why);
    ASSERT_TRUE(trust) << why;
    SystemSensorInstallationFiles::Options options = home.options();
    options.trust = *trust;
    SystemSensorInstallationFiles files(options);

    // With the installed copy's own version and build, no update is required. Appending ".1" to
    // either the build or the version makes the manifest newer, so an update is required.
    SensorInstallManifest same = manifestFor(version, build);
    EXPECT_TRUE(files.verifyInstalledApplication(same));
    EXPECT_FALSE(files.updateRequired(same));
    EXPECT_TRUE(files.updateRequired(manifestFor(version, build + ".1")));
    EXPECT_TRUE(files.updateRequired(manifestFor(version + ".1", "1")));
}

}  // namespace
}  // namespace TessivaneSensors
