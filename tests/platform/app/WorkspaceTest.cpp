#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <algorithm>
#include <vector>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/app/Workspace.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "support/CodeSigningFixture.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using namespace std::chrono_literals;
using Testing::TempDir;

const Testing::SigningIdentity& identity() {
    static const Testing::SigningIdentity shared;
    return shared;
}

SigningRequirement requirementFor(const std::string& identifier) {
    return SigningRequirement::compile("anchor apple generic and identifier \"" + identifier + "\"").value();
}

/// Waits for `path` to appear (a program started in the background writes it).
bool waitForFile(const std::filesystem::path& path, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(path)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

/// True once /proc/<pid> is gone: the process exited and was reaped (a zombie keeps it).
bool waitUntilReaped(pid_t pid, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!std::filesystem::exists("/proc/" + std::to_string(pid))) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

/// A sealed bundle whose main executable records its arguments into `record`, then lingers
/// for a second as `sleep` with exactly the descriptors it was given.
struct RecordingApplication {
    explicit RecordingApplication(const TempDir& dir, const std::string& identifier = "com.example.recorder")
        : bundle(dir / "Recorder.app"), record(dir / "record") {
        const std::string script =
            "#!/bin/sh\n"
            "out='" + record.string() + "'\n"
            "{ echo \"args:$*\"; echo \"count:$#\"; echo \"pid:$$\"; } > \"$out.tmp\"\n"
            "mv \"$out.tmp\" \"$out\"\n"
            "exec sleep 1\n";
        const std::filesystem::path source = dir / "recorder.sh";
        Testing::writeFile(source, script);
        Testing::makeBundle(bundle, Testing::infoPlist({{"CFBundleIdentifier", identifier},
                                                        {"CFBundleExecutable", std::string("Recorder")}}),
                            "Recorder", source);
        identity().seal(bundle, identifier);
    }
    std::filesystem::path bundle;
    std::filesystem::path record;
};

TEST(WorkspaceOpenApplication, StartsTheSealedExecutableDetachedWithOnlyItsArguments) {
    TempDir dir;
    RecordingApplication app(dir);
    // A descriptor this process leaves open across exec must not reach the application.
    const UniqueFd leak(::open((dir / "recorder.sh").c_str(), O_RDONLY));
    ASSERT_TRUE(leak);

    const pid_t pid = Workspace::openApplication(app.bundle, {"--on-demand", "two words"},
                                                 requirementFor("com.example.recorder"), identity().trust);
    ASSERT_TRUE(waitForFile(app.record));
    EXPECT_EQ(::getsid(pid), pid) << "the application leads a session of its own";
    const std::string record = Testing::readFile(app.record);
    EXPECT_NE(record.find("args:--on-demand two words\n"), std::string::npos) << record;
    EXPECT_NE(record.find("count:2\n"), std::string::npos) << record;
    EXPECT_NE(record.find("pid:" + std::to_string(pid) + "\n"), std::string::npos) << record;

    // Once it has become `sleep`, the shell's own script descriptor is gone.
    for (int i = 0; i < 500; ++i) {
        std::error_code error;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).filename() == "sleep") break;
        std::this_thread::sleep_for(10ms);
    }
    // `sleep` opens and closes a few files of its own as it starts: look once it sleeps.
    EXPECT_TRUE(Testing::waitUntilAsleepIn(pid, {SYS_nanosleep, SYS_clock_nanosleep}));
    std::vector<std::string> descriptors;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error) descriptors.push_back(entry.path().filename().string() + "->" + target.string());
    }
    std::sort(descriptors.begin(), descriptors.end());
    // Besides the streams only the descriptor the script was started from, which its interpreter
    // read it through ("/dev/fd/N"), is there.
    ASSERT_EQ(descriptors.size(), 4u) << ::testing::PrintToString(descriptors);
    EXPECT_EQ(std::vector<std::string>(descriptors.begin(), descriptors.begin() + 3),
              (std::vector<std::string>{"0->/dev/null", "1->/dev/null", "2->/dev/null"}));
    EXPECT_NE(descriptors[3].find("->" + (app.bundle / "Contents/MacOS/Recorder").string()), std::string::npos)
        << descriptors[3];
    EXPECT_TRUE(waitUntilReaped(pid)) << "the ended application is reaped in the background";
}

TEST(WorkspaceOpenApplication, RefusesBundlesWhoseSealDoesNotHoldAndStartsNothing) {
    struct Case {
        const char* name;
        void (*spoil)(const RecordingApplication&);
        std::string requirementIdentifier;
        WorkspaceError::Reason reason;
    };
    const Case cases[] = {
        {"other identifier required", [](const RecordingApplication&) {}, "com.example.other",
         WorkspaceError::Reason::sealRefused},
        {"member changed after sealing",
         [](const RecordingApplication& app) { Testing::writeFile(app.bundle / "Contents/Resources/extra", "x"); },
         "com.example.recorder", WorkspaceError::Reason::sealRefused},
        {"seal removed",
         [](const RecordingApplication& app) { std::filesystem::remove_all(app.bundle / "Contents/_CodeSignature"); },
         "com.example.recorder", WorkspaceError::Reason::sealRefused},
        {"no bundle", [](const RecordingApplication& app) { std::filesystem::remove_all(app.bundle); },
         "com.example.recorder", WorkspaceError::Reason::notABundle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RecordingApplication app(dir);
        c.spoil(app);
        try {
            Workspace::openApplication(app.bundle, {}, requirementFor(c.requirementIdentifier), identity().trust);
            ADD_FAILURE() << "opened";
        } catch (const WorkspaceError& error) {
            EXPECT_EQ(error.reason(), c.reason) << error.what();
        }
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(std::filesystem::exists(app.record)) << "nothing may run";
    }
}

/// A sealed bundle whose main executable is a program (a copy of `touch`), started from its
/// descriptor: run with a path, it makes that file.
struct TouchApplication {
    explicit TouchApplication(const TempDir& dir) : bundle(dir / "Toucher.app"), executable(bundle / "Contents/MacOS/Toucher") {
        Testing::makeBundle(bundle, Testing::infoPlist({{"CFBundleIdentifier", std::string("com.example.toucher")},
                                                        {"CFBundleExecutable", std::string("Toucher")}}),
                            "Toucher", "/usr/bin/touch");
        identity().seal(bundle, "com.example.toucher");
    }
    std::filesystem::path bundle;
    std::filesystem::path executable;
};

/// Writes `bytes` over the start of `file` in place: same file, same size.
void overwriteInPlace(const std::filesystem::path& file, std::uint64_t offset, const std::string& bytes) {
    const UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(offset)),
              static_cast<ssize_t>(bytes.size()));
}

/// Opens the application at `bundle` (sealed as `identifier`) with `arguments`, `hook` running
/// right before the start: the new process's id, or absent when the start was refused for its
/// seal (the refusal's message is kept in `refusal`).
std::optional<pid_t> openWithHook(const std::filesystem::path& bundle, const std::vector<std::string>& arguments,
                                  const std::string& identifier,
                                  const std::function<void(const std::filesystem::path&)>& hook,
                                  std::string& refusal) {
    const Workspace::TestHooks hooks{.beforeStart = hook};
    Workspace::setTestHooks(&hooks);
    std::optional<pid_t> started;
    try {
        started = Workspace::openApplication(bundle, arguments, requirementFor(identifier), identity().trust);
    } catch (const WorkspaceError& error) {
        refusal = error.what();
        EXPECT_EQ(error.reason(), WorkspaceError::Reason::sealRefused) << error.what();
    }
    Workspace::setTestHooks(nullptr);
    return started;
}

TEST(WorkspaceOpenApplication, AnExecutableRewrittenInPlaceAfterItsHashIsNotStarted) {
    struct Case {
        const char* name;
        bool rewrite;
        bool restore;  // the genuine bytes are put back before the start
    };
    for (const Case& c : {Case{"untouched", false, false}, Case{"rewritten", true, false},
                          Case{"rewritten and put back", true, true}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        TouchApplication app(dir);
        const std::filesystem::path ran = dir / "ran";
        // The last byte of the section headers: the program still runs with it changed, so a
        // start that ignored the rewrite would run code the seal does not cover.
        const std::uint64_t last = std::filesystem::file_size(app.executable) - 1;
        const std::string genuine = Testing::readFile(app.executable).substr(last);
        std::string refusal;
        const std::optional<pid_t> started = openWithHook(
            app.bundle, {ran.string()}, "com.example.toucher",
            [&](const std::filesystem::path& executable) {
                EXPECT_EQ(executable, app.executable);
                if (!c.rewrite) return;
                // A write the file system's times can show: past the coarse tick of the last change.
                Testing::waitUntilChangesSettle(app.bundle);
                overwriteInPlace(executable, last, std::string(1, static_cast<char>(genuine[0] ^ 0x20)));
                if (c.restore) overwriteInPlace(executable, last, genuine);
            },
            refusal);
        EXPECT_TRUE(started || c.rewrite) << refusal;
        if (c.rewrite) {
            // A refused start has reaped the child that stopped short of the exec.
            EXPECT_FALSE(started);
            EXPECT_FALSE(std::filesystem::exists(ran)) << "nothing may run";
        } else {
            ASSERT_TRUE(started);
            EXPECT_TRUE(waitForFile(ran));
            EXPECT_TRUE(waitUntilReaped(*started));
        }
    }
}

TEST(WorkspaceOpenApplication, AScriptRunsTheBytesThatWereHashedWhateverIsAtItsPathByThen) {
    // Changes made after the script was hashed, just before the start. Renaming a folder on its
    // way leaves the sealed file's own size and times alone, so only running it from the
    // descriptor that was hashed keeps the file put at its path from running.
    struct Case {
        const char* name;
        void (*change)(const RecordingApplication&, const std::string& replacement);
        bool runs;  // the sealed script runs; otherwise nothing does
    };
    const Case cases[] = {
        {"untouched", [](const RecordingApplication&, const std::string&) {}, true},
        {"its folder renamed and another script put at its path",
         [](const RecordingApplication& app, const std::string& replacement) {
             std::filesystem::rename(app.bundle / "Contents/MacOS", app.bundle / "Contents/Elsewhere");
             Testing::writeFile(app.bundle / "Contents/MacOS/Recorder", replacement);
             std::filesystem::permissions(app.bundle / "Contents/MacOS/Recorder", std::filesystem::perms(0755));
         },
         true},
        {"the bundle renamed and another put in its place",
         [](const RecordingApplication& app, const std::string& replacement) {
             std::filesystem::rename(app.bundle, app.bundle.parent_path() / "Moved.app");
             Testing::writeFile(app.bundle / "Contents/MacOS/Recorder", replacement);
             std::filesystem::permissions(app.bundle / "Contents/MacOS/Recorder", std::filesystem::perms(0755));
         },
         true},
        {"rewritten in place", [](const RecordingApplication& app, const std::string&) {
             // A write the file system's times can show: past the coarse tick of the last change.
             Testing::waitUntilChangesSettle(app.bundle);
             overwriteInPlace(app.bundle / "Contents/MacOS/Recorder", 0, "#!");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        RecordingApplication app(dir);
        const std::filesystem::path replaced = dir / "replaced";
        const std::string replacement = "#!/bin/sh\ntouch '" + replaced.string() + "'\n";
        std::string refusal;
        const std::optional<pid_t> started = openWithHook(
            app.bundle, {"sealed"}, "com.example.recorder",
            [&](const std::filesystem::path&) { c.change(app, replacement); }, refusal);
        if (c.runs) {
            ASSERT_TRUE(started) << refusal;
            ASSERT_TRUE(waitForFile(app.record)) << "the sealed script did not run";
            EXPECT_NE(Testing::readFile(app.record).find("args:sealed\n"), std::string::npos);
            EXPECT_TRUE(waitUntilReaped(*started));
        } else {
            EXPECT_FALSE(started);
            // A refused start has reaped its child before the refusal: nothing is left to run.
            EXPECT_FALSE(std::filesystem::exists(app.record)) << "nothing may run";
        }
        EXPECT_FALSE(std::filesystem::exists(replaced)) << "the file put at its path ran";
    }
}

TEST(WorkspaceOpenApplication, UntrustedAnchorIsRefused) {
    TempDir dir;
    RecordingApplication app(dir);
    const Testing::SigningIdentity stranger;
    EXPECT_THROW(Workspace::openApplication(app.bundle, {}, requirementFor("com.example.recorder"), stranger.trust),
                 WorkspaceError);
}

TEST(WorkspaceOpenURL, OpensOnlyHttpAndHttpsAddresses) {
    struct Case {
        const char* address;
        bool openable;
    };
    const Case cases[] = {
        {"https://tessivane.com/account?x=1", true},
        {"http://127.0.0.1:3001/", true},
        {"HTTPS://tessivane.com/", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"mailto:someone@example.com", false},
        {"--help", false},
        {"-https://tessivane.com/", false},
        {"https://", false},
        {"https:///path", false},
        {"https://tessivane.com/a b", false},
        {"https://tessivane.com/\n", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Workspace::isOpenableAddress(c.address), c.openable) << c.address;
}

TEST(WorkspaceOpenURL, HandsTheAddressAsOneArgumentToTheOpener) {
    TempDir dir;
    const auto record = dir / "opened";
    const auto opener = dir / "bin" / "fake-open";
    Testing::writeFile(opener, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" + record.string() + ".tmp'\nmv '" +
                                   record.string() + ".tmp' '" + record.string() + "'\n");
    std::filesystem::permissions(opener, std::filesystem::perms(0755));

    const std::string address = "https://tessivane.com/a;b$(touch%20x)&c='d'|e";
    const pid_t pid = Workspace::openURL(address, opener.string());
    ASSERT_TRUE(waitForFile(record));
    EXPECT_EQ(Testing::readFile(record), "1|" + address + "|");
    EXPECT_TRUE(waitUntilReaped(pid));

    // A bare name is looked up in PATH.
    std::filesystem::remove(record);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", ((dir / "bin").string() + ":" + oldPath).c_str(), 1);
    Workspace::openURL("http://127.0.0.1:20081/x", "fake-open");
    ::setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(waitForFile(record));
    EXPECT_EQ(Testing::readFile(record), "1|http://127.0.0.1:20081/x|");
}

TEST(WorkspaceOpenURL, RefusesBeforeStartingAnything) {
    TempDir dir;
    const auto record = dir / "opened";
    const auto opener = dir / "fake-open";
    Testing::writeFile(opener, "#!/bin/sh\ntouch '" + record.string() + "'\n");
    std::filesystem::permissions(opener, std::filesystem::perms(0755));
    try {
        Workspace::openURL("file:///etc/passwd", opener.string());
        ADD_FAILURE() << "opened";
    } catch (const WorkspaceError& error) {
        EXPECT_EQ(error.reason(), WorkspaceError::Reason::invalidAddress);
    }
    try {
        Workspace::openURL("https://tessivane.com/", "no-such-opener-program");
        ADD_FAILURE() << "opened";
    } catch (const WorkspaceError& error) {
        EXPECT_EQ(error.reason(), WorkspaceError::Reason::launchFailed);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(std::filesystem::exists(record));
}

}  // namespace
}  // namespace TessivaneSensors
