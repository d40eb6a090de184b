// Bundle inspection on small fixture bundles: what a snapshot holds, which members are refused
// (and with which log line), the walk's bounds, and files that change while they are read.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/update/SensorBundleInspection.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using SensorBundleInspection::FileContents;
using SensorBundleInspection::Limits;
using Testing::TempDir;
using Testing::writeFile;

// Log-line starts that tell which refusal was logged: a refused member path, a member that is not
// an acceptable regular file, and a bundle path that is not physical.
const std::string memberPathLine = "Sensors member path is not supported: ";
const std::string regularFileLine = "Sensors member is not a supported regular file: ";
const std::string bundlePathLine = "Sensors app path is not physical: ";

// A small bundle: Contents/Info.plist and Contents/MacOS/run.
std::filesystem::path makeBundle(const TempDir& dir) {
    // "#!/bin/sh\n" is 10 bytes, the "bytes 10" seen in the hard-link case below.
    const auto bundle = dir / "Tessivane Sensors.app";
    writeFile(bundle / "Contents" / "Info.plist", "<plist/>");
    writeFile(bundle / "Contents" / "MacOS" / "run", "#!/bin/sh\n");
    chmod((bundle / "Contents" / "MacOS" / "run").c_str(), 0755);
    return bundle;
}

// Inspects `bundle` and answers the log lines written on the way; `refused` tells whether it
// threw `untrusted` (anything else fails the test).
struct Outcome {
    bool refused = false;
    std::vector<std::string> lines;
    SensorBundleInspection::Snapshot snapshot;
};
Outcome walk(const std::filesystem::path& bundle, const Limits& limits = {}) {
    // `capture` collects the log lines written while it lives, so only this inspection's lines are
    // kept.
    SystemLog::Capture capture;
    Outcome outcome;
    try {
        // Exceptions other than `SensorInstallationError` are not caught here, so they fail the
        // test.
        outcome.snapshot = SensorBundleInspection::inspect(bundle, limits);
    } catch (const SensorInstallationError& error) {
        EXPECT_EQ(error.kind(), SensorInstallationError::Case::untrusted);
        outcome.refused = true;
    }
    outcome.lines = capture.lines();
    return outcome;
}

bool onlyLineStartsWith(const Outcome& outcome, const std::string& start) {
    const std::string prefix = "[com.zarvik.orvanta.sensors Sensors update] " + start;
    // The line must be the only one, and must begin with the log's bracketed tag followed by
    // `start`. `rfind(prefix, 0) == 0` is a starts-with test.
    return outcome.lines.size() == 1 && outcome.lines[0].rfind(prefix, 0) == 0;
}

// Snapshot keys are relative to the bundle, and the bundle itself has no entry. A folder maps to
// size 0, its mode bits and no digest. A file maps to its size, its mode and the lower-case
// SHA-256 of its bytes, here of "abc".
TEST(BundleInspection, SnapshotsDirectoriesWithASlashAndFilesWithSizeModeAndDigest) {
    TempDir dir;
    const auto bundle = dir / "One.app";
    writeFile(bundle / "Contents" / "Info.plist", "abc");
    chmod((bundle / "Contents").c_str(), 0750);
    chmod((bundle / "Contents" / "Info.plist").c_str(), 0644);
    Outcome outcome = walk(bundle);
    ASSERT_FALSE(outcome.refused);
    EXPECT_TRUE(outcome.lines.empty());
    // 0750 and 0644 are the chmod values above, so the snapshot keeps the permission bits as set.
    const SensorBundleInspection::Snapshot expected = {
        {"Contents/", FileContents{0, 0750, std::nullopt}},
        {"Contents/Info.plist",
         FileContents{3, 0644, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}},
    };
    EXPECT_EQ(outcome.snapshot, expected);

    // A trailing slash names the same folder; a second walk of an unchanged bundle is equal.
    EXPECT_EQ(SensorBundleInspection::inspect(bundle.string() + "/"), expected);
}

TEST(BundleInspection, RefusesHiddenNamesAgentFilesAndKeyExtensionsWithTheMemberLine) {
    struct Case {
        const char* name;
        std::string member;  // created below a fresh bundle
        bool directory;
    };
    // Each case places one refused member in an otherwise acceptable bundle, either as a folder or
    // as a one-byte file, at the top level or deep down.
    const std::vector<Case> cases = {
        {"finder file", "Contents/.DS_Store", false},
        {"resource fork", "Contents/Resources/._Icon", false},
        {"git folder", ".git", true},
        {"agents file deep down", "Contents/Resources/a/b/AGENTS.md", false},
        {"claude file", "CLAUDE.md", false},
        {"key in capitals", "Contents/Resources/signing.P12", false},
        {"pem", "Contents/Resources/cert.PEM", false},
        {"symbols folder", "Contents/Resources/App.dSYM", true},
        {"private key", "Contents/key.key", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory per case, so one case's member cannot cause another's refusal.
        TempDir dir;
        const auto bundle = makeBundle(dir);
        if (c.directory) std::filesystem::create_directories(bundle / c.member);
        else writeFile(bundle / c.member, "x");
        Outcome outcome = walk(bundle);
        EXPECT_TRUE(outcome.refused);
        // The logged path is the member's full path, not its path relative to the bundle.
        EXPECT_TRUE(onlyLineStartsWith(outcome, memberPathLine + (bundle / c.member).string()))
            << (outcome.lines.empty() ? "no line" : outcome.lines[0]);
    }

    // Names are compared exactly: lower-case agents.md and a ".p12" that is not the extension pass.
    TempDir dir;
    // Exact comparison: a lower-case variant of a refused name, and a file named "p12" without a
    // dot, are both accepted.
    const auto bundle = makeBundle(dir);
    writeFile(bundle / "Contents" / "Resources" / "agents.md", "x");
    writeFile(bundle / "Contents" / "Resources" / "p12", "x");
    EXPECT_FALSE(walk(bundle).refused);
}

TEST(BundleInspection, RefusesLinksAndSpecialFilesAndABundleReachedThroughALink) {
    {
        TempDir dir;
        const auto bundle = makeBundle(dir);
        // A relative symbolic link inside the bundle is refused. The line names the link and then
        // its resolved target.
        std::filesystem::create_symlink("run", bundle / "Contents" / "MacOS" / "alias");
        Outcome outcome = walk(bundle);
        EXPECT_TRUE(outcome.refused);
        EXPECT_TRUE(onlyLineStartsWith(outcome, memberPathLine + (bundle / "Contents/MacOS/alias").string() +
                                                    ", resolved " + (bundle / "Contents/MacOS/run").string()));
    }
    {
        TempDir dir;
        const auto bundle = makeBundle(dir);
        // A second hard link outside the bundle raises run's link count to 2. The count alone
        // makes run unacceptable, although it is an ordinary file.
        ASSERT_EQ(link((bundle / "Contents/MacOS/run").c_str(), (dir / "outside").c_str()), 0);
        Outcome outcome = walk(bundle);
        EXPECT_TRUE(outcome.refused);
        ASSERT_TRUE(onlyLineStartsWith(outcome, regularFileLine + (bundle / "Contents/MacOS/run").string()));
        EXPECT_NE(outcome.lines[0].find(", links 2, bytes 10"), std::string::npos) << outcome.lines[0];
    }
    {
        TempDir dir;
        const auto bundle = makeBundle(dir);
        // A named pipe is not a regular file, so it is refused with the regular-file line.
        ASSERT_EQ(mkfifo((bundle / "Contents/pipe").c_str(), 0600), 0);
        Outcome outcome = walk(bundle);
        EXPECT_TRUE(outcome.refused);
        EXPECT_TRUE(onlyLineStartsWith(outcome, regularFileLine + (bundle / "Contents/pipe").string()));
    }
    {
        TempDir dir;
        const auto bundle = makeBundle(dir);
        // "via" points at the temporary directory, so the bundle reached through it is the same
        // folder under a non-physical path.
        std::filesystem::create_symlink(dir.path(), dir / "via");
        const auto through = dir / "via" / "Tessivane Sensors.app";
        Outcome outcome = walk(through);
        EXPECT_TRUE(outcome.refused);
        // The line gives the path as passed, its standardized form, then the resolved physical
        // path.
        EXPECT_TRUE(onlyLineStartsWith(outcome, bundlePathLine + through.string() + ", standardized " +
                                                    through.string() + ", resolved " + bundle.string()));
        // A relative or dotted spelling is not physical either.
        EXPECT_TRUE(onlyLineStartsWith(walk(dir / "." / "Tessivane Sensors.app"), bundlePathLine));
    }
}

TEST(BundleInspection, AnEmptyMissingOrPlainFileBundleIsRefusedWithoutALine) {
    TempDir dir;
    // An empty bundle folder and a plain file named like a bundle are both refused, with no log
    // line.
    std::filesystem::create_directories(dir / "Empty.app");
    writeFile(dir / "File.app", "x");
    for (const auto& bundle : {dir / "Empty.app", dir / "File.app"}) {
        SCOPED_TRACE(bundle);
        Outcome outcome = walk(bundle);
        EXPECT_TRUE(outcome.refused);
        EXPECT_TRUE(outcome.lines.empty());
    }
    // A missing bundle has no physical path.
    EXPECT_TRUE(onlyLineStartsWith(walk(dir / "Missing.app"), bundlePathLine));
}

// The bounds are small so each can be crossed with a few files. The bundle is removed after each
// block because all blocks share its path.
TEST(BundleInspection, KeepsEveryBoundOfTheWalk) {
    TempDir dir;
    const auto bundle = dir / "Bounds.app";
    // Depth: a member at the limit passes, one level deeper is refused.
    {
        Limits limits;
        // Depth counts path components below the bundle: a/b/c/file is 4 and passes, and
        // a/b/c/d/file is 5 and is refused.
        limits.maximumDepth = 4;
        writeFile(bundle / "a/b/c/file", "x");
        EXPECT_FALSE(walk(bundle, limits).refused);
        writeFile(bundle / "a/b/c/d/file", "x");
        Outcome outcome = walk(bundle, limits);
        EXPECT_TRUE(outcome.refused);
        EXPECT_TRUE(onlyLineStartsWith(outcome, memberPathLine + (bundle / "a/b/c/d/file").string()));
        std::filesystem::remove_all(bundle);
    }
    // Members: the count includes directories; one more than the limit is refused.
    {
        Limits limits;
        // Folder d plus d/1 to d/4 make 5 members, which pass. d/5 makes 6 and is refused.
        limits.maximumEntries = 5;
        writeFile(bundle / "d/1", "x");
        writeFile(bundle / "d/2", "x");
        writeFile(bundle / "d/3", "x");
        writeFile(bundle / "d/4", "x");
        EXPECT_FALSE(walk(bundle, limits).refused);
        writeFile(bundle / "d/5", "x");
        Outcome outcome = walk(bundle, limits);
        EXPECT_TRUE(outcome.refused);
        EXPECT_TRUE(onlyLineStartsWith(outcome, memberPathLine));
        std::filesystem::remove_all(bundle);
    }
    // The map: a file is added only below the limit, directories are added regardless.
    {
        Limits limits;
        // With a limit of 2 the passing snapshot still holds three entries (a, b/, c/), since
        // folders are added regardless. c/z is then a file refused with the regular-file line.
        limits.maximumMapEntries = 2;
        writeFile(bundle / "a", "x");
        std::filesystem::create_directories(bundle / "b");
        std::filesystem::create_directories(bundle / "c");
        Outcome passed = walk(bundle, limits);
        EXPECT_FALSE(passed.refused);
        EXPECT_EQ(passed.snapshot.size(), 3u);
        writeFile(bundle / "c/z", "x");
        Outcome outcome = walk(bundle, limits);
        EXPECT_TRUE(outcome.refused);
        EXPECT_TRUE(onlyLineStartsWith(outcome, regularFileLine + (bundle / "c/z").string()));
        std::filesystem::remove_all(bundle);
    }
    // Sizes: a file at the limit passes on its own; one byte more is refused with the line;
    // a sum over the limit is refused without one.
    {
        Limits limits;
        // Both limits are 8. The 8-byte a passes alone; adding b makes 9 in total, refused with no
        // line. Removing b and growing a to 9 bytes breaks the per-file limit, refused with the
        // line.
        limits.maximumFileBytes = 8;
        limits.maximumTotalBytes = 8;
        writeFile(bundle / "a", "12345678");
        EXPECT_FALSE(walk(bundle, limits).refused);
        writeFile(bundle / "b", "1");
        Outcome sum = walk(bundle, limits);
        EXPECT_TRUE(sum.refused);
        EXPECT_TRUE(sum.lines.empty());
        std::filesystem::remove(bundle / "b");
        writeFile(bundle / "a", "123456789");
        EXPECT_TRUE(onlyLineStartsWith(walk(bundle, limits), regularFileLine + (bundle / "a").string()));
        std::filesystem::remove_all(bundle);
    }
}

// Uses the default limits. Eight folders each holding 1023 folders reach the maximum exactly.
TEST(BundleInspection, TheProductBoundOfMembersRefusesThe8193rd) {
    TempDir dir;
    const auto bundle = dir / "Many.app";
    for (int folder = 0; folder < 8; ++folder) {
        const auto sub = bundle / ("f" + std::to_string(folder));
        std::filesystem::create_directories(sub);
        for (int i = 0; i < 1023; ++i) std::filesystem::create_directory(sub / std::to_string(i));
    }
    // 8 + 8 * 1023 = 8192 members.
    EXPECT_FALSE(walk(bundle).refused);
    std::filesystem::create_directory(bundle / "last");
    EXPECT_TRUE(onlyLineStartsWith(walk(bundle), memberPathLine));
}

TEST(BundleInspection, AFileAppendedWhileItIsReadIsRefusedAndAChangedModeChangesTheSnapshot) {
    TempDir dir;
    const auto bundle = makeBundle(dir);
    const auto big = bundle / "Contents" / "Resources" / "data";
    // A 1 MiB file, so its reading starts before it ends and the hook can act between the first
    // bytes and the end.
    writeFile(big, std::string(1 << 20, 'x'));
    const auto first = SensorBundleInspection::inspect(bundle);
    // Two walks of an unchanged bundle compare equal, and a mode change alone makes them differ.
    EXPECT_EQ(SensorBundleInspection::inspect(bundle), first);

    chmod((bundle / "Contents/MacOS/run").c_str(), 0700);
    EXPECT_NE(SensorBundleInspection::inspect(bundle), first);

    // One byte appended once the file's first bytes are read.
    int appended = 0;
    // The hook is called with each file's full path while that file is read. It appends one byte
    // only to the big file.
    SensorBundleInspection::TestHooks hooks{.whileReading = [&](const std::string& path) {
        if (path != big.string()) return;
        ++appended;
        UniqueFd file(::open(big.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        ASSERT_TRUE(file);
        ASSERT_EQ(::write(file.get(), "y", 1), 1);
    }};
    // The hooks are a process-wide setting, so they are cleared right after the walk to keep other
    // tests unaffected.
    SensorBundleInspection::setTestHooks(&hooks);
    Outcome outcome = walk(bundle);
    SensorBundleInspection::setTestHooks(nullptr);
    EXPECT_EQ(appended, 1);
    EXPECT_TRUE(outcome.refused);
    // The growth is refused without a log line, and the single call shows the file was read once.
    EXPECT_TRUE(outcome.lines.empty());
}

}  // namespace
}  // namespace TessivaneSensors
