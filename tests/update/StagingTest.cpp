/*
 * Tests how SystemSensorInstallationFiles stages and recycles an update: prepare stores downloaded
 * zip bytes in a fresh private staging folder below the configured staging parent and unpacks them
 * with an external archive tool, and recycle moves that folder to the Trash or removes it. Each
 * test builds an UpdateHome, makes a companion bundle, zips it with zipBytes and calls prepare,
 * then inspects folder layout and modes, the refusal text, or what recycle leaves. Other tests
 * swap in shell scripts as the archive tool to exercise the time limit and cancellation, and
 * replace the staging parent or folder behind the object's back.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/runtime/Task.h"
#include "TessivaneSensors/update/SensorInstallationError.h"
#include "TessivaneSensors/update/SystemSensorInstallationFiles.h"
#include "update/StagingFixture.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using namespace Testing;

/// The reason of the `SensorInstallationError` that `body` throws (with its case, "install: ...").
template <class Body>
std::string refusalOf(Body&& body) {
    // SensorInstallationError is caught before std::exception, so its what() and reason() are
    // joined as "case: reason"; any other exception becomes an "unexpected error" text that no
    // expected refusal equals.
    try {
        body();
    } catch (const SensorInstallationError& error) {
        return std::string(error.what()) + ": " + error.reason();
    } catch (const std::exception& error) {
        return std::string("unexpected error: ") + error.what();
    }
    // A body that returns normally yields "no error", which also never equals an expected refusal.
    return "no error";
}

/// The one staging folder below `home.staging`.
fs::path stagingFolder(const UpdateHome& home) {
    const auto entries = entriesOf(home.staging);
    // EXPECT rather than ASSERT, so a wrong count is reported while the helper still returns; with
    // no entries the empty path makes later checks fail instead of indexing an empty list.
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? fs::path() : home.staging / entries.front();
}

TEST(Staging, UnpacksTheArchiveIntoAPrivateStagingFolder) {
    UpdateHome home;
    TempDir source;
    // Sealed by default, though prepare itself only unpacks.
    makeCompanionBundle(source.path(), "1.1", "11");
    SystemSensorInstallationFiles files(home.options());

    // prepare returns the path of the bundle found inside the staging folder's "unpacked" folder.
    const fs::path application = files.prepare(zipBytes(source.path(), {"Tessivane Sensors.app"}));
    const fs::path staging = stagingFolder(home);
    // The folder name is a fixed prefix plus an upper-case hexadecimal UUID in 8-4-4-4-12 groups,
    // so each object gets a distinct folder.
    EXPECT_TRUE(std::regex_match(staging.filename().string(),
                                 std::regex("Tessivane-Sensors-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << staging;
    EXPECT_EQ(application, staging / "unpacked" / "Tessivane Sensors.app");
    // Owner-only modes: 0700 for the parent, the staging folder and "unpacked", 0600 for the
    // stored archive copy, while the unpacked executable keeps the 0755 it had in the archive.
    EXPECT_EQ(modeOf(home.staging), 0700u);
    EXPECT_EQ(modeOf(staging), 0700u);
    EXPECT_EQ(modeOf(staging / "unpacked"), 0700u);
    EXPECT_EQ(modeOf(staging / "Tessivane-Sensors.zip"), 0600u);
    // The staging folder holds just the archive copy and the unpacked folder, nothing else.
    EXPECT_EQ(entriesOf(staging), (std::vector<std::string>{"Tessivane-Sensors.zip", "unpacked"}));
    EXPECT_EQ(modeOf(application / "Contents/MacOS/Tessivane Sensors"), 0755u);
    EXPECT_EQ(readFile(application / "Contents/Resources/version"), "1.1\n");

    // One staging folder per object.
    EXPECT_EQ(installationErrorOf([&] { files.prepare(zipBytes(source.path(), {"Tessivane Sensors.app"})); }),
              SensorInstallationError::Case::install);
    // The refused second prepare leaves the first staging folder the only one, and its bundle is
    // still in place.
    EXPECT_EQ(stagingFolder(home), staging);
    EXPECT_TRUE(fs::exists(application / "Contents/Info.plist"));
}

TEST(Staging, FindsTheBundleUnderEitherName) {
    struct Case {
        std::vector<std::string> bundles;
        std::string expected;
    };
    // The third case lists the alternative bundle first yet expects the default one, so the choice
    // follows a fixed preference, not archive order; the fourth still returns the alternative
    // bundle's path although the archive lacks it.
    const Case cases[] = {
        {{"Tessivane Sensors.app"}, "Tessivane Sensors.app"},
        {{"Orvanta Sensors.app"}, "Orvanta Sensors.app"},
        {{"Orvanta Sensors.app", "Tessivane Sensors.app"}, "Tessivane Sensors.app"},
        {{"Other.app"}, "Orvanta Sensors.app"},  // not there: the verification refuses it later
    };
    for (const Case& c : cases) {
        UpdateHome home;
        TempDir source;
        // Left unsealed because prepare does not check signatures.
        for (const auto& name : c.bundles) makeCompanionBundle(source.path(), "1.1", "11", name, false);
        SystemSensorInstallationFiles files(home.options());
        const fs::path application = files.prepare(zipBytes(source.path(), c.bundles));
        EXPECT_EQ(application, stagingFolder(home) / "unpacked" / c.expected);
    }
}

TEST(Staging, RefusesHostileArchivesBeforeUnpackingAnything) {
    TempDir source;
    // One source folder holds every entry the cases below draw on; each case picks members from
    // it.
    makeCompanionBundle(source.path(), "1.1", "11", "Tessivane Sensors.app", false);
    writeFile(source / "x", "outside");
    // A symbolic link to an absolute system path; it is only archived, never followed.
    fs::create_symlink("/etc/passwd", source / "link");
    writeFile(source / "setuid", "#!/bin/sh\n");
    // 04755 sets the set-user-ID bit; the 02755 below sets the set-group-ID bit.
    fs::permissions(source / "setuid", fs::perms(04755));
    writeFile(source / "setgid", "#!/bin/sh\n");
    fs::permissions(source / "setgid", fs::perms(02755));

    // A file whose name starts with the four zip signature bytes; archived first in ustar format,
    // its name begins the tar header, so the archive's leading bytes look like a zip's. The
    // expected refusal shows prepare still names the real format.
    const std::string zipMagic = std::string("PK\x03\x04", 4) + "posing";
    writeFile(source / zipMagic, "tar");

    struct Case {
        const char* why;
        std::string archive;
        std::string refusal;
    };
    // Every archive also carries the bundle, so each refusal comes from the offending entry and
    // not from a missing bundle.
    const std::string bundle = "Tessivane Sensors.app";
    // Each expected refusal is one of these prefixes followed by the offending entry's name as
    // stored in the archive.
    const std::string component = "install: a \".\" or \"..\" name component: ";
    const std::string special = "install: an entry that is neither a file nor a folder: ";
    const std::string setId = "install: a set-user-ID or set-group-ID entry: ";
    // bsdtar's -s renames entries only inside the archive: ",^x$,../x," stores the file "x" as
    // "../x"; -P keeps the leading slash of the absolute name. The truncated case keeps the first
    // 200 bytes of a real zip, and the empty case is an end-of-central-directory record with no
    // entries.
    const Case cases[] = {
        {"parent folder name", zipBytes(source.path(), {bundle, "x"}, {"-s", ",^x$,../x,"}), component + "../x"},
        {"deep parent folder name", zipBytes(source.path(), {bundle, "x"}, {"-s", ",^x$,Tessivane Sensors.app/../../x,"}),
         component + "Tessivane Sensors.app/../../x"},
        {"absolute name", zipBytes(source.path(), {bundle, "x"}, {"-P", "-s", ",^x$," + (source / "abs").string() + ","}),
         "install: an absolute name: " + (source / "abs").string()},
        {"symbolic link", zipBytes(source.path(), {bundle, "link"}), special + "link -> /etc/passwd"},
        {"symbolic link inside the bundle",
         zipBytes(source.path(), {bundle, "link"}, {"-s", ",^link$,Tessivane Sensors.app/Contents/link,"}),
         special + "Tessivane Sensors.app/Contents/link -> /etc/passwd"},
        {"set-user-ID file", zipBytes(source.path(), {bundle, "setuid"}), setId + "setuid"},
        {"set-group-ID file", zipBytes(source.path(), {bundle, "setgid"}), setId + "setgid"},
        {"not a zip archive", "\x1f\x8b not a zip at all", "install: not a zip archive"},
        {"a tar posing as a zip", zipBytes(source.path(), {zipMagic, bundle}, {"--format", "ustar"}),
         "install: not a zip archive: POSIX ustar format"},
        {"a truncated zip", zipBytes(source.path(), {bundle}).substr(0, 200), "install: the archive tool ended with status 1"},
        {"an empty zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'), "install: an empty archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        UpdateHome home;
        // A fresh home and object per case, so one case's leftovers cannot mask another's.
        SystemSensorInstallationFiles files(home.options());
        EXPECT_EQ(refusalOf([&] { files.prepare(c.archive); }), c.refusal);
        // The staging folder and its "unpacked" folder exist after every refusal, so refusal
        // happens after staging is set up but before anything is extracted.
        const fs::path staging = stagingFolder(home);
        EXPECT_TRUE(entriesOf(staging / "unpacked").empty()) << "nothing is unpacked";
        // Only the applications and cache folders at the top: no Trash yet, and no entry escaped
        // through a parent or absolute name.
        EXPECT_EQ(entriesOf(home.dir.path()), (std::vector<std::string>{"Applications", "cache"}))
            << "nothing lands outside the staging folder";
        EXPECT_FALSE(fs::exists(source / "abs"));
        // The staging folder stays recorded, so the road's recycling removes it.
        files.recycle();
        EXPECT_TRUE(entriesOf(home.staging).empty());
        // Exactly the refused staging folder, under its own name, went into the Trash's files
        // folder.
        EXPECT_EQ(entriesOf(home.trash / "files"), std::vector<std::string>{staging.filename().string()});
    }
}

TEST(Staging, UnpackedFilesBelongToTheUserWhoeverOwnedThemInTheArchive) {
    // Giving files to another owner with lchown needs root, so the test is skipped otherwise.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the archived files another owner";
    UpdateHome home;
    TempDir source;
    makeCompanionBundle(source.path(), "1.1", "11", "Tessivane Sensors.app", false);
    for (const auto& entry : fs::recursive_directory_iterator(source / "Tessivane Sensors.app"))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
    ASSERT_EQ(::lchown((source / "Tessivane Sensors.app").c_str(), 65534, 65534), 0);

    SystemSensorInstallationFiles files(home.options());
    const fs::path application = files.prepare(zipBytes(source.path(), {"Tessivane Sensors.app"}));
    std::size_t checked = 0;
    // Every entry of the staging folder, the archive copy included, must belong to the effective
    // user and group, whatever the archive recorded.
    for (const auto& entry : fs::recursive_directory_iterator(stagingFolder(home))) {
        struct stat info {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid()) << entry.path();
        EXPECT_EQ(info.st_gid, ::getegid()) << entry.path();
        ++checked;
    }
    // More than five entries proves the walk went into the unpacked bundle, not just the two top
    // entries.
    EXPECT_GT(checked, 5u);
    EXPECT_TRUE(fs::exists(application / "Contents/Info.plist"));
}

TEST(Staging, AToolThatOverrunsIsTerminatedThenKilledAndReaped) {
    UpdateHome home;
    TempDir tools;
    // Lists like the real tool would, then hangs ignoring SIGTERM.
    writeFile(tools / "hanging-tool", "#!/bin/sh\ntrap '' TERM\nwhile :; do sleep 0.05; done\n");
    fs::permissions(tools / "hanging-tool", fs::perms(0755));
    auto options = home.options();
    // The script stands in for the archive tool, with a 0.3-second extraction limit.
    options.archiveTool = (tools / "hanging-tool").string();
    options.extractionTimeLimit = 0.3;
    SystemSensorInstallationFiles files(options);
    TempDir source;
    makeCompanionBundle(source.path(), "1.1", "11", "Tessivane Sensors.app", false);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(installationErrorOf([&] { files.prepare(zipBytes(source.path(), {"Tessivane Sensors.app"})); }),
              SensorInstallationError::Case::install);
    // The lower bound lies far above the 0.3-second limit: the tool ignores SIGTERM, so prepare
    // returns only after waiting out a grace and then killing it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2200)) << "SIGKILL after the grace";
    // The tool is gone, so the staging folder can be recycled.
    files.recycle();
    // Recycling empties the staging parent once the tool has ended.
    EXPECT_TRUE(entriesOf(home.staging).empty());
}

TEST(Staging, CancellingStopsTheToolAndThrowsCancellation) {
    UpdateHome home;
    TempDir tools;
    // A tool that would outlast any test, and a time limit that would never stop it: only the
    // cancellation can.
    writeFile(tools / "slow-tool", "#!/bin/sh\necho $$ > '" + (tools / "started").string() + "'\nexec sleep 600\n");
    fs::permissions(tools / "slow-tool", fs::perms(0755));
    auto options = home.options();
    options.archiveTool = (tools / "slow-tool").string();
    // 600 seconds, the length of the sleep, so the limit cannot be what stops the tool.
    options.extractionTimeLimit = 600;
    SystemSensorInstallationFiles files(options);
    TempDir source;
    makeCompanionBundle(source.path(), "1.1", "11", "Tessivane Sensors.app", false);
    const std::string archive = zipBytes(source.path(), {"Tessivane Sensors.app"});

    bool cancelled = false;
    // prepare runs on a detached task so this thread can cancel it; `cancelled` records whether it
    // ended with CancellationError rather than another outcome.
    TaskHandle task = Task::detached([&] {
        try {
            files.prepare(archive);
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    // Cancelled while the tool runs.
    ASSERT_TRUE(Testing::waitUntil(
        [&] { return fs::exists(tools / "started") && Testing::readFile(tools / "started").ends_with("\n"); }));
    // The wait above required the trailing newline, so the PID is read only once written in full.
    const pid_t tool = std::stoi(Testing::readFile(tools / "started"));
    task.cancel();
    // The cancellation must end prepare long before the 600-second sleep would.
    ASSERT_TRUE(task.waitFor(120)) << "the cancellation did not end the tool";
    EXPECT_TRUE(cancelled);
    // Ended by the cancellation, and reaped.
    EXPECT_NE(::kill(tool, 0), 0);
    EXPECT_EQ(errno, ESRCH);
}

TEST(Staging, RefusesAStagingParentThatIsALink) {
    UpdateHome home;
    fs::create_directories(home.dir / "elsewhere");
    fs::create_directories(home.staging.parent_path());
    // The staging parent itself is replaced by a symbolic link to another folder.
    fs::create_directory_symlink(home.dir / "elsewhere", home.staging);
    SystemSensorInstallationFiles files(home.options());
    // Two bytes suffice because the refusal comes from the staging parent, before the archive
    // matters.
    EXPECT_EQ(installationErrorOf([&] { files.prepare("PK"); }), SensorInstallationError::Case::install);
    // Nothing was created through the link.
    EXPECT_TRUE(entriesOf(home.dir / "elsewhere").empty());
}

TEST(Recycling, WithNothingStagedDoesNothing) {
    UpdateHome home;
    SystemSensorInstallationFiles files(home.options());
    // Recycling with nothing prepared is repeatable and creates no Trash folder.
    files.recycle();
    files.recycle();
    EXPECT_FALSE(fs::exists(home.trash));
}

TEST(Recycling, MovesTheStagingFolderToTheTrashOnce) {
    UpdateHome home;
    TempDir source;
    makeCompanionBundle(source.path(), "1.1", "11", "Tessivane Sensors.app", false);
    SystemSensorInstallationFiles files(home.options());
    files.prepare(zipBytes(source.path(), {"Tessivane Sensors.app"}));
    const fs::path staging = stagingFolder(home);

    files.recycle();
    const std::string name = staging.filename().string();
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(home.trash / "files" / name / "unpacked" / "Tessivane Sensors.app"));
    // The Trash uses the freedesktop layout: the folder goes under "files" and a ".trashinfo"
    // under "info" records its original path in a "Path=" line.
    EXPECT_NE(readFile(home.trash / "info" / (name + ".trashinfo")).find("Path=" + staging.string() + "\n"),
              std::string::npos);
    files.recycle();  // nothing left to recycle
    // The second recycle moved nothing more; the Trash still holds one entry.
    EXPECT_EQ(entriesOf(home.trash / "files"), std::vector<std::string>{name});
}

TEST(Recycling, RemovesWhatItStagedWhenNoTrashCanTakeIt) {
    UpdateHome home;
    std::string pattern = "/dev/shm/tessivane-trash.XXXXXX";
    // mkdtemp fills in the XXXXXX and creates the folder; without /dev/shm the test cannot get a
    // second file system.
    if (::mkdtemp(pattern.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
    const fs::path otherTrash = pattern;
    struct Removal {
        fs::path path;
        // The destructor removes the folder even when an ASSERT below returns early.
        ~Removal() { fs::remove_all(path); }
    } removal{otherTrash};
    struct stat trashInfo {}, homeInfo {};
    ASSERT_EQ(::stat(otherTrash.c_str(), &trashInfo), 0);
    ASSERT_EQ(::stat(home.dir.path().c_str(), &homeInfo), 0);
    // Same device numbers mean a move would succeed, so the case under test cannot arise.
    if (trashInfo.st_dev == homeInfo.st_dev) GTEST_SKIP() << "/dev/shm is on the temp folder's file system here";

    TempDir source;
    makeCompanionBundle(source.path(), "1.1", "11", "Tessivane Sensors.app", false);
    SystemSensorInstallationFiles::Options options = home.options();
    options.trashRoot = otherTrash / "Trash";
    SystemSensorInstallationFiles files(options);
    files.prepare(zipBytes(source.path(), {"Tessivane Sensors.app"}));
    ASSERT_EQ(entriesOf(home.staging).size(), 1u);

    files.recycle();  // the Trash refuses the move across file systems; nothing piles up
    EXPECT_TRUE(entriesOf(home.staging).empty());
    // The staging folder was removed, and nothing was copied into the Trash instead of moved.
    EXPECT_TRUE(entriesOf(otherTrash / "Trash" / "files").empty()) << "never a copy";
    EXPECT_TRUE(entriesOf(otherTrash / "Trash" / "info").empty());
    files.recycle();
}

TEST(Recycling, ALaterCheckRecyclesTheStagingOfADeadCheckAndLeavesALiveOneAlone) {
    TempDir source;
    makeCompanionBundle(source.path(), "1.1", "11", "Tessivane Sensors.app", false);
    const std::string archive = zipBytes(source.path(), {"Tessivane Sensors.app"});
    // Runs once with a working Trash and once where every move is refused, so both ways of
    // disposing of the staging are covered.
    for (const bool trashTakesIt : {true, false}) {
        SCOPED_TRACE(trashTakesIt ? "into the Trash" : "no Trash takes it");
        UpdateHome home;
        SystemSensorInstallationFiles::Options options = home.options();
        if (!trashTakesIt) {
            // A regular file as the Trash root, so no Trash folder can be made below it.
            writeFile(home.dir / "not-a-trash", "");  // every move into it is refused
            options.trashRoot = home.dir / "not-a-trash";
        }
        // A check that ended without recycling, as a killed one does: its lock went with it.
        auto dead = std::make_unique<SystemSensorInstallationFiles>(options);
        dead->prepare(archive);
        const fs::path deadStaging = stagingFolder(home);
        dead.reset();
        // A second object stages its own folder and stays alive, holding it while the next check
        // runs.
        SystemSensorInstallationFiles live(options);
        const fs::path liveApplication = live.prepare(archive);

        SystemSensorInstallationFiles next(options);
        // A third object's update check, with nothing installed, is what disposes of the dead
        // object's staging folder.
        EXPECT_FALSE(next.updateRequired(manifestFor("1.1", "11")));  // nothing is installed
        EXPECT_FALSE(fs::exists(deadStaging));
        EXPECT_EQ(fs::exists(home.trash / "files" / deadStaging.filename() / "unpacked/Tessivane Sensors.app"),
                  trashTakesIt);
        EXPECT_TRUE(fs::exists(liveApplication / "Contents/Info.plist")) << "a check at work keeps its staging";
        // Only the live folder remains: the application's grandparent, since the bundle sits in
        // "unpacked" below it.
        EXPECT_EQ(entriesOf(home.staging), std::vector<std::string>{liveApplication.parent_path().parent_path().filename()});
    }
}

TEST(Recycling, RefusesAStagingFolderThatWasReplaced) {
    struct Case {
        const char* why;
        // A plain function pointer; the capture-free lambdas below convert to it.
        void (*replace)(const fs::path& staging, const fs::path& aside);
    };
    const Case cases[] = {
        {"another folder of the same path",
         [](const fs::path& staging, const fs::path& aside) {
             fs::rename(staging, aside);
             fs::create_directory(staging);
         }},
        {"a symbolic link to the original",
         [](const fs::path& staging, const fs::path& aside) {
             fs::rename(staging, aside);
             fs::create_directory_symlink(aside, staging);
         }},
        {"gone", [](const fs::path& staging, const fs::path& aside) { fs::rename(staging, aside); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        UpdateHome home;
        TempDir source;
        makeCompanionBundle(source.path(), "1.1", "11", "Tessivane Sensors.app", false);
        SystemSensorInstallationFiles files(home.options());
        files.prepare(zipBytes(source.path(), {"Tessivane Sensors.app"}));
        const fs::path staging = stagingFolder(home);
        // The replacement happens after prepare recorded the staging folder, so recycle meets a
        // different object at the same path.
        c.replace(staging, home.dir / "aside");
        // Each replacement makes recycle refuse with the install case.
        EXPECT_EQ(installationErrorOf([&] { files.recycle(); }), SensorInstallationError::Case::install);
        // Nothing moved: the Trash's files folder is absent or empty.
        EXPECT_FALSE(fs::exists(home.trash / "files") && !fs::is_empty(home.trash / "files")) << "nothing moved";
        // The original staging folder, moved aside, keeps its unpacked contents.
        EXPECT_TRUE(fs::exists(home.dir / "aside" / "unpacked"));
    }
}

}  // namespace
}  // namespace TessivaneSensors
