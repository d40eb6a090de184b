/*
 * Checks the transport both sides share: the fixed request words and names, the signing
 * requirement text for the two peers, where the installed companion application is looked for, and
 * the private group container. That container sits under XDG_RUNTIME_DIR only when that is the
 * user's own private folder, and otherwise under ~/.local/state. The tests also cover the
 * on-demand launch request file kept in that container. `ScopedEnvironment` points each lookup at
 * a temporary folder and restores the variable afterwards, so tests do not leak settings into each
 * other.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/HomeFolder.h"
#include "TessivaneSensors/platform/app/GroupContainer.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using TessivaneSensors::Testing::modeOf;
namespace fs = std::filesystem;

namespace {

/// Sets (or clears) an environment variable for one scope.
class ScopedEnvironment {
public:
    // Saves any prior value before changing the variable; a `nullopt` value unsets it instead.
    ScopedEnvironment(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // Restores the saved value, or unsets the variable if it was not set before. Nested guards
    // unwind in reverse order, so an outer guard's value returns after an inner guard's.
    ~ScopedEnvironment() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    // Keeps only the pointer, so the name must outlive the guard; every caller passes a string
    // literal.
    const char* name_;
    std::optional<std::string> old_;
};

// Wall-clock seconds since the epoch as a double, the same unit the on-demand request text uses.
double unixNow() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

// Every request word is `requestWordLength` bytes, ends in a line feed and holds no NUL. The group
// name is the team identifier and the application ID joined by a dot.
TEST(SensorTransportConstants, RequestWordsAreNineBytesEndingInLineFeed) {
    const std::string_view words[] = {
        SensorTransport::request,         SensorTransport::extendedRequest, SensorTransport::accessoryBatteryRequest,
        SensorTransport::processRequest,  SensorTransport::quitRequest,     SensorTransport::inventoryRequest,
        SensorTransport::storageRequest,
    };
    for (std::string_view word : words) {
        SCOPED_TRACE(word);
        EXPECT_EQ(word.size(), SensorTransport::requestWordLength);
        EXPECT_EQ(word.back(), '\n');
        EXPECT_EQ(word.find('\0'), std::string_view::npos);
    }
    EXPECT_EQ(SensorTransport::group,
              std::string(SensorTransport::teamIdentifier) + "." + std::string(SensorTransport::applicationID));
}

// The release manifest address is the downloads address plus a fixed file name.
TEST(SensorTransportConstants, ReleaseAddressFollowsTheDownloadsAddress) {
    const std::string downloads(SensorTransport::sensorsDownloadsURL);
    EXPECT_TRUE(downloads.starts_with("https://"));
    EXPECT_TRUE(downloads.ends_with("/assets/downloads/"));
    EXPECT_EQ(SensorTransport::sensorsReleaseURL, downloads + "tessivane-sensors.json");
}

// Only exact identifiers yield a requirement. Case changes, trailing spaces and the empty string
// yield `nullopt`.
TEST(SensorTransportSigning, RequirementTextsOnlyForTheTwoPeers) {
    EXPECT_EQ(SensorTransport::signingRequirementText("com.zarvik.orvanta"),
              "anchor apple generic and identifier \"com.zarvik.orvanta\" and (certificate "
              "leaf[field.1.2.840.113635.100.6.1.9] exists or certificate leaf[field.1.2.840.113635.100.6.1.25.1] "
              "exists or certificate leaf[subject.OU] = \"Q7M2VX9KLT\")");
    EXPECT_EQ(SensorTransport::signingRequirementText("com.zarvik.orvanta.sensors"),
              "anchor apple generic and certificate leaf[subject.OU] = \"Q7M2VX9KLT\" and identifier "
              "\"com.zarvik.orvanta.sensors\"");
    for (const char* foreign : {"com.apple.finder", "", "com.zarvik.Orvanta", "COM.ZARVIK.ORVANTA", "com.zarvik.orvanta "})
        EXPECT_EQ(SensorTransport::signingRequirementText(foreign), std::nullopt) << foreign;
}

// Each compiled requirement reports back exactly the text it was built from; unknown identifiers
// compile to nothing.
TEST(SensorTransportSigning, RequirementsCompileThroughTheSigningLayer) {
    for (std::string_view id : {SensorTransport::applicationID, SensorTransport::companionID}) {
        const auto requirement = SensorTransport::createSigningRequirement(id);
        ASSERT_TRUE(requirement) << id;
        EXPECT_EQ(requirement->text(), SensorTransport::signingRequirementText(id));
    }
    EXPECT_FALSE(SensorTransport::createSigningRequirement("com.apple.finder"));
    EXPECT_FALSE(SensorTransport::createSigningRequirement(""));
    EXPECT_FALSE(SensorTransport::createSigningRequirement("com.zarvik.Orvanta"));
}

// The applications folder comes from TESSIVANE_APPLICATIONS_DIR, or else from $HOME/Applications.
// The current name wins whenever it exists. The former name is used only when it exists and the
// current one does not, and the current path is returned when neither exists.
TEST(SensorTransportInstall, InstalledApplicationPrefersTheCurrentName) {
    Testing::TempDir apps;
    ScopedEnvironment env("TESSIVANE_APPLICATIONS_DIR", apps.path().string());
    const fs::path current = apps / "Tessivane Sensors.app";
    const fs::path former = apps / "Orvanta Sensors.app";
    EXPECT_EQ(SensorTransport::applicationsDirectory(), apps.path());
    EXPECT_EQ(SensorTransport::sensorsInstalledApplicationURL(), current);  // neither present
    fs::create_directory(former);
    EXPECT_EQ(SensorTransport::sensorsInstalledApplicationURL(), former);
    Testing::writeFile(current, "");  // existence only: not even a folder is needed
    EXPECT_EQ(SensorTransport::sensorsInstalledApplicationURL(), current);
    fs::remove(current);
    // Existence is judged through the link, so a dangling link counts as missing.
    fs::create_symlink(apps / "elsewhere", current);  // a dangling link does not exist
    EXPECT_EQ(SensorTransport::sensorsInstalledApplicationURL(), former);

    // Unsets the override and points HOME at the temporary folder; both guards undo this in
    // reverse order.
    ScopedEnvironment unset("TESSIVANE_APPLICATIONS_DIR", std::nullopt);
    ScopedEnvironment home("HOME", apps.path().string());
    EXPECT_EQ(SensorTransport::applicationsDirectory(), apps / "Applications");
}

// The container is $XDG_RUNTIME_DIR/group-containers/<name>, and both folders are created with
// mode 0700. A later call on an existing container resets its mode to 0700. Names that are empty,
// dot, dot-dot or contain a slash are refused.
TEST(GroupContainer, CreatedPrivateUnderTheRuntimeFolder) {
    Testing::TempDir runtime;
    ScopedEnvironment env("XDG_RUNTIME_DIR", runtime.path().string());
    const auto container = GroupContainer::url("G.group");
    ASSERT_TRUE(container);
    EXPECT_EQ(*container, runtime / "group-containers" / "G.group");
    EXPECT_TRUE(fs::is_directory(*container));
    EXPECT_EQ(modeOf(runtime / "group-containers"), 0700u);
    EXPECT_EQ(modeOf(*container), 0700u);

    // An existing container that others could reach is made private again.
    ::chmod(container->c_str(), 0777);
    EXPECT_EQ(GroupContainer::url("G.group"), container);
    EXPECT_EQ(modeOf(*container), 0700u);

    // Each of these would resolve outside group-containers or to group-containers itself.
    for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(GroupContainer::url(bad)) << bad;
}

// Refuses a container that is a link, a regular file, or reached through a linked group-containers
// folder. When the tests run as root, it also refuses a container owned by another user.
TEST(GroupContainer, RefusesLinksAndForeignFolders) {
    Testing::TempDir runtime;
    ScopedEnvironment env("XDG_RUNTIME_DIR", runtime.path().string());
    fs::create_directory(runtime / "target");
    fs::create_directory(runtime / "group-containers");
    fs::create_directory_symlink(runtime / "target", runtime / "group-containers" / "linked");
    EXPECT_FALSE(GroupContainer::url("linked"));
    Testing::writeFile(runtime / "group-containers" / "plainfile", "");
    EXPECT_FALSE(GroupContainer::url("plainfile"));

    Testing::TempDir other;
    ScopedEnvironment linkedBase("XDG_RUNTIME_DIR", other.path().string());
    // The runtime folder now holds a link named group-containers, so no container is given.
    fs::create_directory_symlink(runtime / "group-containers", other / "group-containers");
    EXPECT_FALSE(GroupContainer::url("G"));

    if (::geteuid() == 0) {  // only root can hand a folder to another user
        fs::create_directory(runtime / "group-containers" / "foreign");
        ASSERT_EQ(::chown((runtime / "group-containers" / "foreign").c_str(), 65534, 65534), 0);
        ScopedEnvironment back("XDG_RUNTIME_DIR", runtime.path().string());
        EXPECT_FALSE(GroupContainer::url("foreign"));
    }
}

// Without a runtime folder the container falls back to $HOME/.local/state/group-containers/<name>,
// and missing levels are created with mode 0700. A relative XDG_RUNTIME_DIR is ignored, and
// XDG_STATE_HOME is never read.
TEST(GroupContainer, FallsBackToTheStateFolderOfHome) {
    Testing::TempDir home;
    ScopedEnvironment runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnvironment homeEnv("HOME", home.path().string());
    EXPECT_EQ(GroupContainer::url("G"), home / ".local" / "state" / "group-containers" / "G");
    EXPECT_EQ(modeOf(home / ".local"), 0700u);  // the user's layout, made where missing
    EXPECT_EQ(modeOf(home / ".local" / "state"), 0700u);
    // The one state folder of home, which the command sockets fall back to as well.
    EXPECT_EQ(HomeFolder::stateFolder(), home / ".local" / "state");
    ScopedEnvironment relative("XDG_RUNTIME_DIR", "relative/run");  // not absolute: ignored
    EXPECT_EQ(GroupContainer::url("G"), home / ".local" / "state" / "group-containers" / "G");
    ScopedEnvironment stateHome("XDG_STATE_HOME", (home / "elsewhere").string());  // not consulted
    EXPECT_EQ(GroupContainer::url("G"), home / ".local" / "state" / "group-containers" / "G");

    // The user's own ~/.local may live elsewhere; only the container folders must be real.
    Testing::TempDir linkedHome;
    Testing::TempDir elsewhere;
    // A linked ~/.local is accepted; the state and container folders are created in the link's
    // target.
    fs::create_directory_symlink(elsewhere.path(), linkedHome / ".local");
    ScopedEnvironment linked("HOME", linkedHome.path().string());
    EXPECT_EQ(GroupContainer::url("G"), linkedHome / ".local" / "state" / "group-containers" / "G");
    EXPECT_TRUE(fs::is_directory(elsewhere / "state" / "group-containers" / "G"));
    EXPECT_EQ(HomeFolder::stateFolder(), linkedHome / ".local" / "state");

    // A state folder that is no folder gives no container, and says where it would have been
    // and why not.
    Testing::TempDir fileHome;
    Testing::writeFile(fileHome / ".local", "");
    ScopedEnvironment withFile("HOME", fileHome.path().string());
    EXPECT_FALSE(HomeFolder::stateFolder());
    EXPECT_FALSE(GroupContainer::url("G"));
    const GroupContainer::Lookup lookup = GroupContainer::find("G");
    EXPECT_FALSE(lookup.folder);
    EXPECT_EQ(lookup.expected, fileHome / ".local" / "state" / "group-containers" / "G");
    EXPECT_EQ(lookup.problem, "cannot make the folder " + (fileHome / ".local" / "state").string() + ": Not a directory");
}

// `find` returns the folder when usable, the path it expected either way, and an empty problem on
// success.
TEST(GroupContainer, ALookupNamesWhereTheContainerWouldBeAndWhyItCannotBeUsed) {
    Testing::TempDir runtime;
    ScopedEnvironment env("XDG_RUNTIME_DIR", runtime.path().string());
    const GroupContainer::Lookup made = GroupContainer::find("G");
    EXPECT_EQ(made.folder, runtime / "group-containers" / "G");
    EXPECT_EQ(made.expected, runtime / "group-containers" / "G");
    EXPECT_EQ(made.problem, "");

    Testing::writeFile(runtime / "group-containers" / "file", "");
    const GroupContainer::Lookup file = GroupContainer::find("file");
    EXPECT_FALSE(file.folder);
    EXPECT_EQ(file.expected, runtime / "group-containers" / "file");
    EXPECT_EQ(file.problem, "cannot open the folder " + (runtime / "group-containers" / "file").string() +
                                ": Not a directory");
}

// The cases show that a runtime folder is passed over if it is a link, is missing, is owned by
// another user, or grants any group or other permission (01777, 0755 and 0711 all fail). Only the
// 0700 folder is used.
TEST(GroupContainer, PassesOverARuntimeFolderThatIsNotTheUsersOwnPrivateFolder) {
    // Only the user's own private runtime folder is taken, as for the command sockets; else the
    // state folder of home, where no other user can make "group-containers" first.
    Testing::TempDir home;
    Testing::TempDir top;
    ScopedEnvironment homeEnv("HOME", home.path().string());
    const fs::path state = home / ".local" / "state";
    // Sets the mode explicitly after creating the folder, so the umask cannot change the bits
    // under test.
    const auto folderWithMode = [&](const char* name, fs::perms mode) {
        fs::create_directory(top / name);
        fs::permissions(top / name, mode);
        return top / name;
    };
    const fs::path privateFolder = folderWithMode("private", fs::perms(0700));
    fs::create_directory_symlink(privateFolder, top / "link");
    // A shared runtime folder, as /tmp is: anyone may make "group-containers" in it first.
    const fs::path shared = folderWithMode("shared", fs::perms(01777));
    const bool root = ::geteuid() == 0;
    if (root) {  // only root can make a folder another user's
        fs::create_directory(shared / "group-containers");
        ASSERT_EQ(::chown((shared / "group-containers").c_str(), 65534, 65534), 0);
        const fs::path foreign = folderWithMode("foreign", fs::perms(0700));
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    std::vector<fs::path> passedOver = {shared, folderWithMode("open", fs::perms(0755)),
                                        folderWithMode("entered", fs::perms(0711)), top / "link", top / "missing"};
    if (root) passedOver.push_back(top / "foreign");
    for (const fs::path& runtime : passedOver) {
        SCOPED_TRACE(runtime.string());
        ScopedEnvironment env("XDG_RUNTIME_DIR", runtime.string());
        EXPECT_EQ(HomeFolder::rendezvousBase(), state);
        const GroupContainer::Lookup lookup = GroupContainer::find("G");
        EXPECT_EQ(lookup.folder, state / "group-containers" / "G");
        EXPECT_EQ(lookup.expected, state / "group-containers" / "G");
        EXPECT_EQ(lookup.problem, "");
        // Nothing is created inside a folder that was passed over.
        EXPECT_FALSE(fs::exists(runtime / "group-containers" / "G"));
    }
    if (root) {
        struct stat info {};
        // `lstat` reads the entry itself rather than anything it might link to.
        ASSERT_EQ(::lstat((shared / "group-containers").c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, 65534u) << "the other user's folder is left alone";
    }

    ScopedEnvironment taken("XDG_RUNTIME_DIR", privateFolder.string());
    EXPECT_EQ(HomeFolder::rendezvousBase(), privateFolder);
    EXPECT_EQ(GroupContainer::url("G"), privateFolder / "group-containers" / "G");
}

// The text is the shortest decimal that reads back to the same double, always with a fractional
// part, so zero is "0.0".
TEST(SensorTransportOnDemand, RequestTextIsShortestExactDecimal) {
    struct Case { double seconds; const char* text; };
    const Case cases[] = {
        {1700000000.0, "1700000000.0"},
        {1700000000.5, "1700000000.5"},
        {1765712345.1234567, "1765712345.1234567"},
        {0.0, "0.0"},
    };
    for (const Case& c : cases) EXPECT_EQ(SensorTransport::onDemandRequestText(c.seconds), c.text);
}

// Each call writes the current wall time into the request file. The second value is never earlier
// than the first, the file has mode 0600, and no temporary file stays beside it.
TEST(SensorTransportOnDemand, WritesTheLaterTimeAtomically) {
    Testing::TempDir runtime;
    ScopedEnvironment env("XDG_RUNTIME_DIR", runtime.path().string());
    const fs::path file = runtime / "group-containers" / std::string(SensorTransport::group) / "sensors-on-demand-request";

    const double before = unixNow();
    SensorTransport::requestOnDemandLaunch();
    const std::string first = Testing::readFile(file);
    SensorTransport::requestOnDemandLaunch();
    const std::string second = Testing::readFile(file);
    const double after = unixNow();

    double written = 0;
    // The whole text must parse as one number, with nothing before or after it.
    const auto [end, error] = std::from_chars(second.data(), second.data() + second.size(), written);
    ASSERT_EQ(error, std::errc());
    EXPECT_EQ(end, second.data() + second.size());  // nothing but the number
    EXPECT_EQ(SensorTransport::onDemandRequestText(written), second);
    EXPECT_LE(before, written);
    EXPECT_LE(written, after);
    EXPECT_LE(std::stod(first), written);
    EXPECT_EQ(modeOf(file), 0600u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    // The stop is requested before the call, so the call must throw `operation_canceled`. The file
    // is removed first, which shows that nothing was written.
    std::stop_source stop;
    stop.request_stop();
    fs::remove(file);
    try {
        SensorTransport::requestOnDemandLaunch(stop.get_token());
        ADD_FAILURE() << "a cancelled request must throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::operation_canceled);
    }
    EXPECT_FALSE(fs::exists(file));
}

TEST(SensorTransportOnDemand, FailsWithoutAGroupContainer) {
    // No runtime folder, and a home whose state folder cannot be made.
    Testing::TempDir home;
    Testing::writeFile(home / ".local", "");
    ScopedEnvironment homeEnv("HOME", home.path().string());
    // The runtime folder is missing and ~/.local is a file, so no container can be found at all.
    ScopedEnvironment env("XDG_RUNTIME_DIR", "/nonexistent-runtime-folder");
    try {
        SensorTransport::requestOnDemandLaunch();
        ADD_FAILURE() << "no container must throw";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_FALSE(SensorTransport::consumeOnDemandRequest(unixNow()));
}

// The table shows that ages from 0 to 30 seconds inclusive are accepted, while 30.01 and a time in
// the future are refused. Whitespace, a line feed, words, "nan", "0" (far too old) and empty text
// are refused. So is a 35-byte text, even though its number is current.
TEST(SensorTransportOnDemand, OneCurrentRequestServesOneLaunch) {
    struct Case { const char* text; double age; bool accepted; };
    const double now = 1765712345.25;
    const Case cases[] = {
        {nullptr, 0, true},        {nullptr, 30, true},   {nullptr, 30.01, false}, {nullptr, -1, false},
        {"0", 0, false},           {" 1765712345.25", 0, false},                   {"1765712345.25\n", 0, false},
        {"soon", 0, false},        {"", 0, false},        {"nan", 0, false},
        {"00000000000000000000001765712345.25", 0, false},  // 35 bytes: ignored unread
    };
    for (const Case& c : cases) {
        // Rows without text build it from `now` minus `age`.
        const std::string text = c.text ? std::string(c.text) : SensorTransport::onDemandRequestText(now - c.age);
        SCOPED_TRACE("'" + text + "'");
        EXPECT_EQ(SensorTransport::isOnDemandRequest(text, now), c.accepted);
    }

    Testing::TempDir runtime;
    ScopedEnvironment env("XDG_RUNTIME_DIR", runtime.path().string());
    const fs::path container = SensorTransport::groupContainer().value();
    const fs::path file = container / "sensors-on-demand-request";
    EXPECT_FALSE(SensorTransport::consumeOnDemandRequest(now));  // no file

    Testing::writeFile(file, SensorTransport::onDemandRequestText(now - 30));
    EXPECT_TRUE(SensorTransport::consumeOnDemandRequest(now));
    // Consuming overwrites the file with "0", so the same request cannot serve a second launch.
    EXPECT_EQ(Testing::readFile(file), "0");
    EXPECT_FALSE(SensorTransport::consumeOnDemandRequest(now));

    // 33 bytes that would parse as a current time: ignored, left as it is.
    const std::string padded = std::string(33 - 13, '0') + "1765712345.25";
    ASSERT_EQ(padded.size(), 33u);
    Testing::writeFile(file, padded);
    EXPECT_FALSE(SensorTransport::consumeOnDemandRequest(now));
    EXPECT_EQ(Testing::readFile(file), padded);
    const std::string padded32 = padded.substr(1);
    Testing::writeFile(file, padded32);
    EXPECT_TRUE(SensorTransport::consumeOnDemandRequest(now));

    // A symbolic link in place of the file is never followed.
    fs::remove(file);
    Testing::writeFile(runtime / "elsewhere", SensorTransport::onDemandRequestText(now));
    // The link points to a current request, so only refusing to follow the link explains the false
    // result.
    fs::create_symlink(runtime / "elsewhere", file);
    EXPECT_FALSE(SensorTransport::consumeOnDemandRequest(now));
}
