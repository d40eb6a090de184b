#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/native/settings/NativeCorruptCopy.h"
#include "TessivaneSensors/native/logs/LogErrorOnce.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/settings/NativeSettingRecovery.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using Testing::TempDir;
using Testing::modeOf;
namespace fs = std::filesystem;

namespace {

std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) found.push_back(it->path());
    return found;
}

/// The report lines written for `location` once every report in flight has finished.
std::size_t reportsAt(const SystemLog::Capture& capture, const std::string& location) {
    NativeErrorDelivery::shared().wait(10);
    return capture.linesContaining("Native error at " + location + " ").size();
}

const NativeError decodeError("TestDecoder", 7, "The stored notes could not be decoded.");

// Corrupt data is reported once per location and digest in the life of a process: each test
// starts as a process that has reported nothing, whatever ran before it.
class NativeCorruptData : public ::testing::Test {
protected:
    void SetUp() override { LogErrorOnce::resetForTesting(); }
};

}  // namespace

TEST_F(NativeCorruptData, ReportDataFingerprintsTheBytes) {
    struct Case { std::size_t size; std::size_t hexDigits; };
    for (const Case c : {Case{0, 0}, Case{10, 20}, Case{100, 128}}) {
        const std::string bytes(c.size, '\xab');
        const auto data = nativeCorruptDataReport(decodeError, bytes, "notes.json");
        EXPECT_EQ(data.at("bytes"), std::to_string(c.size));
        EXPECT_EQ(data.at("firstBytesHex").size(), c.hexDigits);
        EXPECT_EQ(data.at("sha256").size(), 64u);
        EXPECT_EQ(data.at("source"), "notes.json");
        EXPECT_EQ(data.at("decodeError"), decodeError.debugDescription());
    }
    EXPECT_EQ(nativeCorruptDataReport(decodeError, "", "s").at("sha256"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(nativeCorruptDataReport(decodeError, std::string("\x00\x0f\xf0\xff", 4), "s").at("firstBytesHex"), "000ff0ff");
}

TEST_F(NativeCorruptData, FileCopyIsWrittenOnceAndReportedOnce) {
    TempDir temp;
    SystemLog::Capture capture;
    const fs::path root = temp / "recovery" / "notes";  // does not exist yet
    const std::string bytes = "{\"notes\": [1, 2,";
    const auto copy = NativeCorruptCopy::file("store/notes.json", root);

    EXPECT_TRUE(nativeKeepCorruptData(decodeError, bytes, copy, "Test.fileCopyOnce", "notes"));
    const auto folders = entries(root);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].filename().string().size(), 36u);
    EXPECT_EQ(Testing::readFile(folders[0] / "store" / "notes.json"), bytes);
    EXPECT_EQ(modeOf(folders[0]), 0700u);
    EXPECT_EQ(modeOf(folders[0] / "store" / "notes.json"), 0600u);

    EXPECT_TRUE(nativeKeepCorruptData(decodeError, bytes, copy, "Test.fileCopyOnce", "notes"));
    EXPECT_EQ(entries(root).size(), 1u) << "an identical copy exists";
    EXPECT_EQ(reportsAt(capture, "Test.fileCopyOnce"), 1u);
    const auto line = capture.linesContaining("Native error at Test.fileCopyOnce ");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NE(line[0].find((root / "store/notes.json").string()), std::string::npos) << line[0];
    EXPECT_NE(line[0].find("TestDecoder"), std::string::npos) << line[0];

    // Other contents under the same name get a folder of their own.
    EXPECT_TRUE(nativePreserveRecoveryCopy("other", "store/notes.json", root));
    EXPECT_FALSE(nativePreserveRecoveryCopy("other", "store/notes.json", root));
    EXPECT_EQ(entries(root).size(), 2u);
}

TEST_F(NativeCorruptData, ReportsOncePerLocationAndDigest) {
    SystemLog::Capture capture;
    const std::string bytes = "\x01\x02 damaged";
    EXPECT_TRUE(nativeKeepCorruptData(decodeError, bytes, NativeCorruptCopy::noCopy(), "Test.noCopyA", "s"));
    EXPECT_TRUE(nativeKeepCorruptData(decodeError, bytes, NativeCorruptCopy::noCopy(), "Test.noCopyA", "s"));
    EXPECT_TRUE(nativeKeepCorruptData(decodeError, bytes, NativeCorruptCopy::noCopy(), "Test.noCopyB", "s"));
    EXPECT_EQ(reportsAt(capture, "Test.noCopyA"), 1u);
    EXPECT_EQ(reportsAt(capture, "Test.noCopyB"), 1u);
}

TEST_F(NativeCorruptData, FailedCopyGivesFalseAndIsNotReportedAgainLater) {
    TempDir temp;
    SystemLog::Capture capture;
    const fs::path root = temp / "root";
    Testing::writeFile(root, "a file where the recovery folder should be");
    const auto copy = NativeCorruptCopy::file("x.json", root);
    EXPECT_FALSE(nativeKeepCorruptData(decodeError, "bad", copy, "Test.failedCopy", "s"));
    EXPECT_EQ(reportsAt(capture, "Test.failedCopy"), 1u);
    const auto line = capture.linesContaining("Native error at Test.failedCopy ");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NE(line[0].find("copyError"), std::string::npos) << line[0];

    fs::remove(root);
    EXPECT_TRUE(nativeKeepCorruptData(decodeError, "bad", copy, "Test.failedCopy", "s"));
    EXPECT_EQ(entries(root).size(), 1u);
    EXPECT_EQ(reportsAt(capture, "Test.failedCopy"), 1u);
}

TEST_F(NativeCorruptData, SettingCopyGoesThroughTheRecoveryCopy) {
    TempDir temp;
    SystemLog::Capture capture;
    UserDefaults defaults(temp / "prefs", "d");
    const PropertyList stored(PropertyList::Data{0xde, 0xad});
    const auto copy = NativeCorruptCopy::setting("accountIdentity.v1", stored, defaults);
    EXPECT_TRUE(nativeKeepCorruptData(decodeError, "\xde\xad", copy, "Test.settingCopy", "defaults"));
    EXPECT_TRUE(nativeKeepCorruptData(decodeError, "\xde\xad", copy, "Test.settingCopy", "defaults"));
    EXPECT_EQ(defaults.dictionaryRepresentation().size(), 1u);
    EXPECT_EQ(reportsAt(capture, "Test.settingCopy"), 1u);
    EXPECT_NE(capture.linesContaining("accountIdentity.v1.Recovery.*").size(), 0u);
}

TEST_F(NativeCorruptData, RecoveryNamesCannotLeaveTheirFolder) {
    TempDir temp;
    const fs::path root = temp / "root";
    for (const char* name : {"", "../escape", "a/../../escape", "/tmp/absolute", "./x", "dir/"}) {
        try {
            nativePreserveRecoveryCopy("bytes", name, root);
            ADD_FAILURE() << "accepted " << name;
        } catch (const NativeErrorException& failure) {
            EXPECT_EQ(failure.error().code, CocoaError::fileWriteInvalidFileName) << name;
        }
    }
    EXPECT_FALSE(fs::exists(root));
    EXPECT_FALSE(fs::exists(temp / "escape"));
}

TEST(SaveFileWithBackup, KeepsAVerifiedCopyOfThePreviousContents) {
    TempDir temp;
    const fs::path file = temp / "notes.json";
    const fs::path backup = temp / "notes.json.bak";

    // No file yet: no backup is written and an older backup stays as it is.
    Testing::writeFile(backup, "older backup");
    saveFileWithBackup("first", file);
    EXPECT_EQ(Testing::readFile(file), "first");
    EXPECT_EQ(Testing::readFile(backup), "older backup");

    ::chmod(file.c_str(), 0600);
    saveFileWithBackup("second", file);
    EXPECT_EQ(Testing::readFile(file), "second");
    EXPECT_EQ(Testing::readFile(backup), "first");
    EXPECT_EQ(modeOf(backup), 0600u) << "the backup is no more open than the file";
    EXPECT_EQ(modeOf(file), 0600u);

    // A destination that cannot be read fails before anything changes.
    const fs::path folder = temp / "a-folder";
    fs::create_directory(folder);
    EXPECT_THROW(saveFileWithBackup("x", folder), std::system_error);
    EXPECT_FALSE(fs::exists(temp / "a-folder.bak"));
    EXPECT_EQ(entries(temp.path()).size(), 3u) << "no temporary file is left behind";
}
