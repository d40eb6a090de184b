#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "support/PrivateConfigHome.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using Testing::TempDir;
using Testing::modeOf;
namespace fs = std::filesystem;

namespace {

std::size_t countEntriesStartingWith(const fs::path& folder, std::string_view prefix) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(prefix)) ++count;
    }
    return count;
}

/// Runs `body` in a forked child and returns its exit status.
template <class Body>
pid_t forkChild(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return pid;
}

std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(UserDefaults, StoresPrivatelyAndSharesThroughTheFile) {
    TempDir temp;
    const fs::path folder = temp / "prefs";
    {
        UserDefaults writer(folder, "com.example.app");
        writer.set(PropertyList(true), "sensorsEnabled.v1");
        writer.set(PropertyList("abc"), "sessionId");
        writer.set(PropertyList(PropertyList::Dictionary{{"n", 1}}), "nested");
        writer.set(std::nullopt, "nested");
        EXPECT_TRUE(writer.synchronize());
    }
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "com.example.app.plist"), 0600u);

    UserDefaults reader(folder, "com.example.app");
    EXPECT_EQ(reader.object("sensorsEnabled.v1"), PropertyList(true));
    EXPECT_EQ(reader.object("sessionId"), PropertyList("abc"));
    EXPECT_EQ(reader.object("nested"), std::nullopt);
    EXPECT_EQ(reader.dictionaryRepresentation().size(), 2u);

    // A write by another object (another process alike) is seen by the next read.
    UserDefaults(folder, "com.example.app").set(PropertyList(7), "sessionId");
    EXPECT_EQ(reader.object("sessionId"), PropertyList(7));

    // An existing folder with loose permissions is tightened before use.
    const fs::path loose = temp / "loose";
    fs::create_directory(loose);
    ::chmod(loose.c_str(), 0755);
    UserDefaults(loose, "d").set(PropertyList(1), "k");
    EXPECT_EQ(modeOf(loose), 0700u);
}

TEST(UserDefaults, RefusesDomainNamesThatLeaveTheFolder) {
    TempDir temp;
    const fs::path folder = temp / "prefs";
    for (const char* name : {"", "..", "../escape", "a/b", "/etc/passwd", ".hidden", "nul\x01"}) {
        EXPECT_FALSE(UserDefaults::isValidDomainName(name)) << name;
        UserDefaults defaults(folder, name);
        defaults.set(PropertyList(1), "k");
        EXPECT_FALSE(defaults.synchronize()) << name;
        EXPECT_EQ(defaults.object("k"), std::nullopt) << name;
        defaults.setPersistentDomain({{"k", 1}}, name);
        EXPECT_EQ(defaults.persistentDomain(name), std::nullopt);
    }
    EXPECT_FALSE(fs::exists(temp / "escape.plist"));
    EXPECT_FALSE(fs::exists(folder)) << "nothing may have been written";
    EXPECT_TRUE(UserDefaults::isValidDomainName("com.zarvik.orvanta_sensors-2"));
}

TEST(UserDefaults, RefusedValueKeepsTheOldOneAndSynchronizeSaysSo) {
    TempDir temp;
    UserDefaults defaults(temp / "prefs", "d");
    defaults.set(PropertyList("old"), "k");
    ASSERT_TRUE(defaults.synchronize());
    defaults.set(PropertyList(std::string("nul\0byte", 8)), "k");
    defaults.set(PropertyList(1), std::string("bad\xff key"));
    defaults.set(PropertyList("control \x01 character"), "k");
    defaults.set(PropertyList(1), std::string("control \x02 key"));
    defaults.set(PropertyList(PropertyList::Date{1e13}), "k");
    EXPECT_EQ(defaults.object("k"), PropertyList("old"));
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_TRUE(defaults.synchronize()) << "the failure is reported once";
}

TEST(UserDefaults, UnsavedWriteStaysVisibleUntilSynchronizeCanStoreIt) {
    TempDir temp;
    const fs::path blocker = temp / "blocker";
    Testing::writeFile(blocker, "a file where the folder's parent should be");
    UserDefaults defaults(blocker / "prefs", "d");
    defaults.set(PropertyList(42), "k");
    EXPECT_EQ(defaults.object("k"), PropertyList(42));
    EXPECT_EQ(defaults.dictionaryRepresentation().count("k"), 1u);
    EXPECT_FALSE(defaults.synchronize());

    fs::remove(blocker);
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(blocker / "prefs", "d").object("k"), PropertyList(42));
}

TEST(UserDefaults, DamagedFileReadsEmptyAndIsKeptAsideOnTheNextWrite) {
    TempDir temp;
    const fs::path folder = temp / "prefs";
    const std::string contents[] = {
        "definitely not a plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
        // Written by another program: a binary dictionary whose key holds a NUL byte.
        fromHex("62706c6973743030d20102030453610062526f6b10015466696e65080d1114160000000000000101000000000000"
                "00050000000000000000000000000000001b"),
        // An integer beyond 64 bits, and text holding a control character (written by an earlier
        // version of this program as a character reference that other readers refuse).
        "<plist version=\"1.0\"><dict><key>n</key><integer>18446744073709551616</integer></dict></plist>",
        "<plist version=\"1.0\"><dict><key>s</key><string>a&#x01;b</string></dict></plist>",
    };
    for (const std::string& content : contents) {
        fs::remove_all(folder);
        Testing::writeFile(folder / "d.plist", content);
        UserDefaults defaults(folder, "d");
        EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
        defaults.set(PropertyList(1), "k");
        EXPECT_TRUE(defaults.synchronize());
        EXPECT_EQ(defaults.object("k"), PropertyList(1));
        ASSERT_EQ(countEntriesStartingWith(folder, "d.plist.damaged-"), 1u) << content;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with("d.plist.damaged-")) {
                EXPECT_EQ(Testing::readFile(entry.path()), content);
            }
        }
    }
}

TEST(UserDefaults, AnotherWritersValuesSurviveAWriteOfAnotherKey) {
    // What Python's plistlib writes: an unsigned 64-bit integer, a date in 2100, nested data.
    TempDir temp;
    const fs::path folder = temp / "prefs";
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>big</key>\n\t<integer>18446744073709551615</integer>\n"
        "\t<key>nested</key>\n\t<array>\n\t\t<data>AAEC</data>\n\t\t<dict><key>inner</key><data>eHl6</data></dict>\n\t</array>\n"
        "\t<key>when</key>\n\t<date>2100-01-01T12:00:00Z</date>\n</dict>\n</plist>\n";
    const PropertyList::Dictionary expected{
        {"big", std::numeric_limits<std::uint64_t>::max()},
        {"nested", PropertyList::Array{PropertyList::Data{0, 1, 2},
                                       PropertyList::Dictionary{{"inner", PropertyList::Data{'x', 'y', 'z'}}}}},
        {"when", PropertyList::Date{4102488000}},
    };
    Testing::writeFile(folder / "d.plist", document);
    {
        UserDefaults defaults(folder, "d");
        defaults.set(PropertyList("mine"), "other");
        ASSERT_TRUE(defaults.synchronize());
    }
    const auto stored = PropertyListXml::decode(Testing::readFile(folder / "d.plist"));
    ASSERT_TRUE(stored);
    PropertyList::Dictionary withMine = expected;
    withMine.emplace("other", "mine");
    EXPECT_EQ(*stored, PropertyList(withMine)) << stored->description();
    EXPECT_NE(Testing::readFile(folder / "d.plist").find("<integer>18446744073709551615</integer>"), std::string::npos);
    EXPECT_NE(Testing::readFile(folder / "d.plist").find("<date>2100-01-01T12:00:00Z</date>"), std::string::npos);
    EXPECT_EQ(countEntriesStartingWith(folder, "d.plist.damaged-"), 0u);
}

TEST(UserDefaults, TypedReadsConvertLikeThePlatform) {
    TempDir temp;
    UserDefaults defaults(temp / "prefs", "d");
    defaults.set(PropertyList("yes"), "text");
    defaults.set(PropertyList(3.7), "real");
    defaults.set(PropertyList(PropertyList::Array{1}), "array");
    defaults.set(PropertyList("~/notes file.txt"), "path");
    defaults.set(PropertyList("relative/p"), "relative");

    EXPECT_EQ(defaults.stringForKey("text"), "yes");
    EXPECT_EQ(defaults.stringForKey("real"), "3.7");
    EXPECT_EQ(defaults.stringForKey("array"), std::nullopt);
    EXPECT_EQ(defaults.stringForKey("missing"), std::nullopt);
    EXPECT_TRUE(defaults.boolForKey("text"));
    EXPECT_TRUE(defaults.boolForKey("real"));
    EXPECT_FALSE(defaults.boolForKey("array"));
    EXPECT_FALSE(defaults.boolForKey("missing"));
    EXPECT_EQ(defaults.integerForKey("real"), 3);
    EXPECT_EQ(defaults.integerForKey("text"), 0);
    EXPECT_EQ(defaults.integerForKey("missing"), 0);
    EXPECT_EQ(defaults.doubleForKey("real"), 3.7);
    EXPECT_EQ(defaults.doubleForKey("array"), 0.0);
    EXPECT_EQ(defaults.floatForKey("real"), 3.7f);
    EXPECT_EQ(defaults.urlForKey("real"), std::nullopt);
    EXPECT_EQ(defaults.urlForKey("missing"), std::nullopt);

    ::setenv("HOME", "/home/some one", 1);
    EXPECT_EQ(defaults.urlForKey("path"), "file:///home/some%20one/notes%20file.txt");
    const auto relative = defaults.urlForKey("relative");
    ASSERT_TRUE(relative);
    EXPECT_EQ(*relative, "file://" + fs::current_path().string() + "/relative/p");
    EXPECT_EQ(UserDefaults::fileURL(temp.path().string()), "file://" + temp.path().string() + "/");
}

TEST(UserDefaults, WholeDomainsAndOtherApplicationsPreferences) {
    TempDir temp;
    UserDefaults defaults(temp / "prefs", "own");
    EXPECT_EQ(defaults.persistentDomain("other"), std::nullopt);
    defaults.setPersistentDomain({{"a", 1}, {"b", "two"}}, "other");
    EXPECT_EQ(defaults.persistentDomain("other"), (PropertyList::Dictionary{{"a", 1}, {"b", "two"}}));
    defaults.setPersistentDomain({{"c", 3}}, "other");
    EXPECT_EQ(defaults.persistentDomain("other"), (PropertyList::Dictionary{{"c", 3}}));
    defaults.set(PropertyList(1), "x");
    defaults.setPersistentDomain({{"y", 2}}, "own");
    EXPECT_EQ(defaults.object("x"), std::nullopt);
    EXPECT_EQ(defaults.object("y"), PropertyList(2));

    // Other applications' preferences live in the preferences folder under their identifier.
    UserDefaults::setAppValue("k", PropertyList("v"), "com.example.other");
    EXPECT_EQ(UserDefaults::copyAppValue("k", "com.example.other"), PropertyList("v"));
    EXPECT_EQ(UserDefaults("com.example.other").object("k"), PropertyList("v"));
    UserDefaults::setAppValue("k", std::nullopt, "com.example.other");
    EXPECT_EQ(UserDefaults::copyAppValue("k", "com.example.other"), std::nullopt);
    EXPECT_TRUE(fs::exists(UserDefaults::preferencesFolder() / "com.example.other.plist"));
}

TEST(UserDefaults, TwoProcessesWritingAtOnceLoseNothing) {
    TempDir temp;
    const fs::path folder = temp / "prefs";
    constexpr int keysPerProcess = 1000;
    auto writer = [&](const char* prefix) {
        return forkChild([&] {
            UserDefaults defaults(folder, "shared");
            for (int i = 0; i < keysPerProcess; ++i) {
                defaults.set(PropertyList(i), prefix + std::to_string(i));
            }
            ::_exit(defaults.synchronize() ? 0 : 1);
        });
    };
    const pid_t first = writer("companion.");
    const pid_t second = writer("server.");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(waitFor(first), 0);
    EXPECT_EQ(waitFor(second), 0);

    const auto values = UserDefaults(folder, "shared").dictionaryRepresentation();
    EXPECT_EQ(values.size(), 2u * keysPerProcess);
    for (int i = 0; i < keysPerProcess; ++i) {
        EXPECT_EQ(values.at("companion." + std::to_string(i)), PropertyList(i));
        EXPECT_EQ(values.at("server." + std::to_string(i)), PropertyList(i));
    }
}

TEST(UserDefaults, CrashBeforeTheReplaceLeavesTheOldFile) {
    TempDir temp;
    const fs::path folder = temp / "prefs";
    UserDefaults defaults(folder, "d");
    defaults.set(PropertyList("old"), "k");
    ASSERT_TRUE(defaults.synchronize());
    const std::string before = Testing::readFile(defaults.filePath());

    const pid_t child = forkChild([&] {
        UserDefaults::setBeforeReplaceHookForTesting([] { ::_exit(3); });
        UserDefaults(folder, "d").set(PropertyList("new"), "k");
    });
    ASSERT_EQ(waitFor(child), 3);
    EXPECT_EQ(Testing::readFile(defaults.filePath()), before);
    EXPECT_EQ(defaults.object("k"), PropertyList("old"));
    EXPECT_EQ(countEntriesStartingWith(folder, ".d.plist.tmp-"), 1u) << "the dead writer's file stays until the next write";

    defaults.set(PropertyList("newer"), "k");
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(folder, "d").object("k"), PropertyList("newer"));
    EXPECT_EQ(countEntriesStartingWith(folder, ".d.plist.tmp-"), 0u);
}

TEST(UserDefaults, WritesReachTheDiskWithoutBeingAsked) {
    TempDir temp;
    UserDefaults writer(temp / "prefs", "d");
    UserDefaults reader(temp / "prefs", "d");
    for (int i = 0; i < 200; ++i) writer.set(PropertyList(i), "k" + std::to_string(i));
    // No synchronize: the writer thread stores the burst on its own, shortly.
    for (int attempt = 0; attempt < 500 && reader.dictionaryRepresentation().size() < 200; ++attempt) {
        ::usleep(10000);
    }
    EXPECT_EQ(reader.dictionaryRepresentation().size(), 200u);
    EXPECT_EQ(reader.object("k199"), PropertyList(199));
}
