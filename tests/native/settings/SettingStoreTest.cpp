#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <limits>

#include <gtest/gtest.h>

#include "TessivaneSensors/native/settings/NativeSettingRecovery.h"
#include "TessivaneSensors/native/settings/NativeTemporarySettings.h"
#include "TessivaneSensors/native/settings/SettingStore.h"
#include "TessivaneSensors/native/errors/UIComponentFault.h"
#include "TessivaneSensors/platform/runtime/NotificationCenter.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "support/DiagnosticsRows.h"
#include "support/PrivateConfigHome.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using Testing::TempDir;
using Dictionary = PropertyList::Dictionary;

namespace {

/// Records every temporary-settings change notice posted while it lives.
class NoticeRecorder {
public:
    struct Seen {
        bool hasNotice;  // false: the notice carried no object at all
        const SettingPreferences* object;
        std::optional<std::string> key;
    };
    NoticeRecorder() {
        token_ = NotificationCenter::defaultCenter().addObserver(
            std::string(NativeTemporarySettings::changed), [this](const std::string&, const std::any& object) {
                std::lock_guard guard(mutex_);
                const auto* notice = std::any_cast<NativeTemporarySettings::Notice>(&object);
                seen_.push_back(notice ? Seen{true, notice->object, notice->key} : Seen{false, nullptr, std::nullopt});
            });
    }
    ~NoticeRecorder() { NotificationCenter::defaultCenter().removeObserver(token_); }
    std::vector<Seen> take() {
        std::lock_guard guard(mutex_);
        return std::exchange(seen_, {});
    }

private:
    std::uint64_t token_;
    std::mutex mutex_;
    std::vector<Seen> seen_;
};

/// Each test starts in normal mode with an empty temporary store and its own store folder.
class SettingStore : public ::testing::Test {
protected:
    void SetUp() override { NativeTemporarySettings::resetForTesting(); }
    void TearDown() override { NativeTemporarySettings::resetForTesting(); }

    std::size_t faultsContaining(const std::string& text) {
        std::size_t count = 0;
        for (const auto& key : UIComponentFault::reportedKeys()) count += key.find(text) != std::string::npos;
        return count;
    }

    TempDir temp;
    UserDefaults defaults{temp / "prefs", "com.example.store"};
};

const std::string transferFault = "saveSettingsaveSetting: a complete-domain transfer requires domain and a preferences dictionary";

}  // namespace

TEST_F(SettingStore, NormalModeReachesTheStoreTheDomainOrTheWholeDomain) {
    // The standard defaults and other domains live in the program's private configuration home,
    // which outlives the test: it leaves them as it found them.
    struct Restore {
        ~Restore() {
            std::error_code ignored;
            std::filesystem::remove(UserDefaults::preferencesFolder() / "com.example.whole.plist", ignored);
            UserDefaults::standard().set(std::nullopt, "sensorsEnabled.v1");
            UserDefaults::standard().synchronize();
        }
    } restore;
    // Keyed, no domain: the given store.
    saveSetting("k", PropertyList(1), defaults, std::nullopt);
    EXPECT_EQ(getSetting("k", defaults, std::nullopt), PropertyList(1));
    EXPECT_EQ(defaults.object("k"), PropertyList(1));
    saveSetting("k", std::nullopt, defaults, std::nullopt);
    EXPECT_EQ(getSetting("k", defaults, std::nullopt), std::nullopt);

    // Keyed with a domain: another application's preferences, whatever store is given.
    saveSetting("k", PropertyList("other"), defaults, std::string("com.example.other"));
    EXPECT_EQ(UserDefaults::copyAppValue("k", "com.example.other"), PropertyList("other"));
    EXPECT_EQ(getSetting("k", defaults, std::string("com.example.other")), PropertyList("other"));
    EXPECT_EQ(defaults.object("k"), std::nullopt);
    saveSetting("k", std::nullopt, defaults, std::string("com.example.other"));
    EXPECT_EQ(getSetting("k", defaults, std::string("com.example.other")), std::nullopt);

    // No key, a domain: the standard defaults' whole persistent domain.
    EXPECT_EQ(getSetting(std::nullopt, defaults, std::string("com.example.whole")), std::nullopt);
    saveSetting(std::nullopt, PropertyList(Dictionary{{"a", 1}}), defaults, std::string("com.example.whole"));
    EXPECT_EQ(getSetting(std::nullopt, defaults, std::string("com.example.whole")), PropertyList(Dictionary{{"a", 1}}));
    EXPECT_EQ(UserDefaults("com.example.whole").object("a"), PropertyList(1));

    // No key, no domain: the given store's whole dictionary.
    saveSetting("x", PropertyList(true), defaults, std::nullopt);
    EXPECT_EQ(getSetting(std::nullopt, defaults, std::nullopt), PropertyList(Dictionary{{"x", true}}));

    // The standard defaults are the default store.
    saveSetting("sensorsEnabled.v1", PropertyList(true), std::nullopt);
    EXPECT_EQ(UserDefaults::standard().object("sensorsEnabled.v1"), PropertyList(true));
    EXPECT_EQ(getSetting("sensorsEnabled.v1", std::nullopt), PropertyList(true));
}

TEST_F(SettingStore, MalformedWholeDomainWritesAreFaultsThatChangeNothing) {
    // Faults are kept once per key for the life of the process: values of this run's own make
    // keys no earlier run of the test has made.
    static int runs = 0;
    const std::int64_t run = ++runs * 10;
    const std::size_t earlier = faultsContaining(transferFault);
    NoticeRecorder notices;
    const auto before = defaults.dictionaryRepresentation();
    saveSetting(std::nullopt, PropertyList("not a dictionary " + std::to_string(run)), defaults,
                std::string("com.example.whole2"));
    saveSetting(std::nullopt, PropertyList(Dictionary{{"a", run + 1}}), defaults, std::nullopt);
    EXPECT_EQ(getSetting(std::nullopt, defaults, std::string("com.example.whole2")), std::nullopt);
    EXPECT_EQ(defaults.dictionaryRepresentation(), before);
    EXPECT_EQ(faultsContaining(transferFault), earlier + 2);
    EXPECT_TRUE(notices.take().empty());

    // The same fault again adds nothing; another value makes another entry.
    saveSetting(std::nullopt, PropertyList(Dictionary{{"a", run + 1}}), defaults, std::nullopt);
    EXPECT_EQ(faultsContaining(transferFault), earlier + 2);
    saveSetting(std::nullopt, PropertyList(Dictionary{{"a", run + 2}}), defaults, std::nullopt);
    EXPECT_EQ(faultsContaining(transferFault), earlier + 3);
}

TEST_F(SettingStore, TemporaryModeKeepsEverythingInMemoryAndAnnouncesWrites) {
    defaults.set(PropertyList("real"), "k");
    NativeTemporarySettings::reset();
    NoticeRecorder notices;

    EXPECT_EQ(getSetting("k", defaults, std::nullopt), std::nullopt) << "the real store is not consulted";
    for (const auto& domain : {std::optional<std::string>(), std::optional<std::string>("any.domain")}) {
        EXPECT_EQ(getSetting(std::nullopt, defaults, domain), PropertyList(Dictionary{}));
    }

    // Every keyed write posts one notice with the store and the key: a rewrite and a removal too.
    saveSetting("k", PropertyList(1), defaults, std::nullopt);
    saveSetting("k", PropertyList(1), defaults, std::string("ignored.domain"));
    saveSetting("k", std::nullopt, defaults, std::nullopt);
    saveSetting("j", PropertyList("v"), defaults, std::nullopt);
    auto seen = notices.take();
    ASSERT_EQ(seen.size(), 4u);
    for (const auto& notice : seen) {
        EXPECT_TRUE(notice.hasNotice);
        EXPECT_EQ(notice.object, &defaults);
    }
    EXPECT_EQ(seen[0].key, "k");
    EXPECT_EQ(seen[2].key, "k");
    EXPECT_EQ(seen[3].key, "j");
    EXPECT_EQ(getSetting("k", defaults, std::nullopt), std::nullopt);
    EXPECT_EQ(getSetting("j", defaults, std::nullopt), PropertyList("v"));

    // A whole dictionary with any domain replaces the store; without a domain it is a fault.
    saveSetting(std::nullopt, PropertyList(Dictionary{{"a", 1}}), defaults, std::string("whatever"));
    seen = notices.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].object, &defaults);
    EXPECT_EQ(seen[0].key, std::nullopt);
    EXPECT_EQ(getSetting(std::nullopt, defaults, std::nullopt), PropertyList(Dictionary{{"a", 1}}));

    saveSetting(std::nullopt, PropertyList(Dictionary{{"b", 2}}), defaults, std::nullopt);
    saveSetting(std::nullopt, PropertyList(3), defaults, std::string("d"));
    EXPECT_TRUE(notices.take().empty());
    EXPECT_EQ(getSetting(std::nullopt, defaults, std::nullopt), PropertyList(Dictionary{{"a", 1}}));
    EXPECT_GE(faultsContaining(transferFault), 2u);

    // The real store was never touched.
    EXPECT_EQ(defaults.dictionaryRepresentation(), (Dictionary{{"k", "real"}}));
}

TEST_F(SettingStore, ResetTurnsTheTemporaryModeOnWithAnEmptyStore) {
    NoticeRecorder notices;
    defaults.set(PropertyList(5), "k");
    ASSERT_FALSE(NativeTemporarySettings::isEnabled());
    NativeTemporarySettings::reset();
    EXPECT_TRUE(NativeTemporarySettings::isEnabled());
    EXPECT_EQ(getSetting("k", defaults, std::nullopt), std::nullopt);
    const auto seen = notices.take();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].hasNotice);
    EXPECT_EQ(seen[0].object, nullptr);
    EXPECT_EQ(seen[0].key, std::nullopt);

    saveSetting("k", PropertyList(1), defaults, std::nullopt);
    NativeTemporarySettings::reset();
    EXPECT_EQ(getSetting(std::nullopt, defaults, std::nullopt), PropertyList(Dictionary{}));
}

TEST_F(SettingStore, TypedReadsConvertInBothModes) {
    struct Case {
        PropertyList stored;
        std::optional<std::string> text;
        bool boolean;
        std::int64_t integer;
        double real;
    };
    const Case cases[] = {
        {"yes", "yes", true, 0, 0.0},
        {3.7, "3.7", true, 3, 3.7},
        {"42", "42", true, 42, 42.0},
        {PropertyList::Array{1}, std::nullopt, false, 0, 0.0},
        {false, "0", false, 0, 0.0},
    };
    for (const bool temporary : {false, true}) {
        if (temporary) {
            NativeTemporarySettings::reset();
        } else {
            NativeTemporarySettings::resetForTesting();
        }
        for (const auto& c : cases) {
            saveSetting("typed", c.stored, defaults, std::nullopt);
            SCOPED_TRACE((temporary ? "temporary " : "normal ") + c.stored.description());
            EXPECT_EQ(getSetting<std::string>("typed", defaults), c.text);
            EXPECT_EQ(getSetting<bool>("typed", defaults), c.boolean);
            EXPECT_EQ(getSetting<std::int64_t>("typed", defaults), c.integer);
            EXPECT_EQ(getSetting<double>("typed", defaults), c.real);
            EXPECT_EQ(getSetting<float>("typed", defaults), static_cast<float>(c.real));
        }
        // Nothing stored: false, 0 and 0.0, absent text and URL.
        EXPECT_EQ(getSetting<std::string>("missing", defaults), std::nullopt);
        EXPECT_EQ(getSetting<bool>("missing", defaults), false);
        EXPECT_EQ(getSetting<std::int64_t>("missing", defaults), 0);
        EXPECT_EQ(getSetting<double>("missing", defaults), 0.0);
        EXPECT_EQ(getSetting<float>("missing", defaults), 0.0f);
        EXPECT_EQ(getSetting<SettingURL>("missing", defaults), std::nullopt);

        saveSetting("path", PropertyList("/tmp/a b"), defaults, std::nullopt);
        EXPECT_EQ(getSetting<SettingURL>("path", defaults), SettingURL{"file:///tmp/a%20b"});
    }
    // An unsupported type is a fault (recorded once per type) and gives absent.
    EXPECT_EQ(getSetting<int>("typed", defaults), std::nullopt);
    EXPECT_EQ(getSetting<int>("typed", defaults), std::nullopt);
    EXPECT_EQ(getSetting<std::vector<int>>("typed", defaults), std::nullopt);
    EXPECT_EQ(faultsContaining("getSettinggetSetting: typed reads support String, Bool, Int, Double, Float and URLtype=int"), 1u);
    EXPECT_EQ(faultsContaining("typed reads support String, Bool, Int, Double, Float and URLtype=std::vector<int"), 1u);
}

TEST(UIComponentFault, KeysJoinLocationMessageAndSortedData) {
    UIComponentFault::report("message", "place", {{"z", "1"}, {"a", "2"}});
    UIComponentFault::report("message", "place", {{"a", "2"}, {"z", "1"}});
    UIComponentFault::report("message", "place", {{"a", "3"}});
    UIComponentFault::report("message", "place");
    const auto keys = UIComponentFault::reportedKeys();
    EXPECT_EQ(keys.count("placemessagea=2\x1fz=1"), 1u);
    EXPECT_EQ(keys.count("placemessagea=3"), 1u);
    EXPECT_EQ(keys.count("placemessage"), 1u);
}

TEST_F(SettingStore, RecoveryCopyIsWrittenOnceAndVerified) {
    const PropertyList damaged(Dictionary{{"token", "abc"}, {"n", 1}});
    EXPECT_TRUE(NativeSettingRecovery::preserve(damaged, "accountIdentity.v1", defaults));
    EXPECT_FALSE(NativeSettingRecovery::preserve(PropertyList(Dictionary{{"token", "abc"}, {"n", 1.0}}),
                                                 "accountIdentity.v1", defaults));
    std::vector<std::string> copies;
    for (const auto& [key, value] : defaults.dictionaryRepresentation()) {
        if (key.starts_with("accountIdentity.v1.Recovery.")) {
            copies.push_back(key);
            EXPECT_EQ(value, damaged);
        }
    }
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].size(), std::string("accountIdentity.v1.Recovery.").size() + 36);
    for (const char c : copies[0].substr(std::string("accountIdentity.v1.Recovery.").size())) {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || c == '-') << copies[0];
    }
    // The copy reached the private file on disk.
    EXPECT_EQ(UserDefaults(temp / "prefs", "com.example.store").object(copies[0]), damaged);

    // An equal value under another key's prefix does not count.
    EXPECT_TRUE(NativeSettingRecovery::preserve(damaged, "accountIdentity", defaults));
}

TEST_F(SettingStore, RecoveryCopyRefusesWhatItCannotKeep) {
    const auto codeOf = [](const auto& call) -> std::int64_t {
        try {
            call();
        } catch (const NativeErrorException& failure) {
            EXPECT_EQ(failure.error().domain, "NSCocoaErrorDomain");
            return failure.error().code;
        }
        return 0;
    };
    // Text that is not UTF-8 is no property list: nothing is written.
    EXPECT_EQ(codeOf([&] { NativeSettingRecovery::preserve(PropertyList("bad \xff"), "k", defaults); }), 3852);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    // A value the file cannot hold is refused by the store: the copy cannot be verified.
    const PropertyList noInstant(PropertyList::Date{std::numeric_limits<double>::quiet_NaN()});
    EXPECT_EQ(codeOf([&] { NativeSettingRecovery::preserve(noInstant, "k", defaults); }), 512);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    // Text with a NUL is a value like any other.
    EXPECT_EQ(codeOf([&] { EXPECT_TRUE(NativeSettingRecovery::preserve(PropertyList(std::string("a\0b", 3)), "k", defaults)); }), 0);
}

TEST_F(SettingStore, TemporaryRecoveryCopiesGoToMemoryUnlessTheRealStoreHasOne) {
    NativeSettingRecovery::preserve(PropertyList("kept"), "k", defaults);  // real copy, normal mode
    NativeTemporarySettings::reset();
    EXPECT_FALSE(NativeSettingRecovery::preserve(PropertyList("kept"), "k", defaults));
    EXPECT_TRUE(NativeSettingRecovery::preserve(PropertyList("other"), "k", defaults));
    EXPECT_TRUE(NativeSettingRecovery::preserve(PropertyList("other"), "k", defaults));
    const auto temporary = getSetting(std::nullopt, defaults, std::nullopt);
    ASSERT_TRUE(temporary && temporary->dictionary());
    EXPECT_EQ(temporary->dictionary()->size(), 2u) << "a new copy on every call";
    EXPECT_EQ(defaults.dictionaryRepresentation().size(), 1u) << "the real store is left alone";
}

// The mode is decided from the process's own arguments: run this program again with and without
// "--temporary-settings" and let the child report what it saw.
TEST(SettingsReporting, ReportOfAFailedStoreNamesTheDomainAndErrorButNoPath) {
    // The preferences folder lies in a home folder where a file blocks its way.
    TempDir home;
    Testing::writeFile(home / ".config", "a file where a folder should be");
    UserDefaults blocked(home / ".config" / "preferences", "com.example.reported");
    startSettingsReporting();
    startSettingsReporting();  // once is enough; a second call changes nothing
    SystemLog::Capture capture;
    blocked.set(PropertyList(1), "k");
    EXPECT_FALSE(blocked.synchronize());
    ASSERT_TRUE(capture.waitFor("UserDefaults.write"));
    NativeErrorDelivery::shared().wait(30);
    const auto lines = capture.linesContaining("UserDefaults.write");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("com.example.reported"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("\"errno\": \"" + std::to_string(ENOTDIR) + "\""), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find(home.path().string()), std::string::npos) << lines[0];
    const auto rows = Testing::rowsAt("UserDefaults.write");
    ASSERT_EQ(rows.size(), 1u);
    const auto details = rows[0].objectValue()->at("details").stringValue();
    ASSERT_TRUE(details);
    EXPECT_NE(details->find("com.example.reported"), std::string::npos) << *details;
    EXPECT_EQ(details->find(home.path().string()), std::string::npos) << *details;
}

// The test runs itself again in children with and without the flag, which report the mode their
// command line chose (the children's part, chosen by their environment, is no test of its own).
TEST(TemporarySettingsArguments, DecidedFromTheCommandLine) {
    if (const char* expected = std::getenv("TESSIVANE_EXPECT_TEMPORARY")) {
        EXPECT_EQ(NativeTemporarySettings::isEnabled(), std::string(expected) == "1");
        return;
    }
    EXPECT_TRUE(NativeTemporarySettings::argumentsAskForTemporarySettings({"app", "--temporary-settings"}));
    EXPECT_FALSE(NativeTemporarySettings::argumentsAskForTemporarySettings({"app", "--temporary-settings=1"}));
    EXPECT_FALSE(NativeTemporarySettings::argumentsAskForTemporarySettings({"app --temporary-settings"}));

    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const bool withFlag : {true, false}) {
        std::vector<std::string> arguments{self, "--gtest_filter=TemporarySettingsArguments.DecidedFromTheCommandLine"};
        if (withFlag) arguments.push_back("--temporary-settings");
        const pid_t child = ::fork();
        if (child == 0) {
            ::setenv("TESSIVANE_EXPECT_TEMPORARY", withFlag ? "1" : "0", 1);
            const int quiet = ::open("/dev/null", O_WRONLY);
            ::dup2(quiet, 1);
            ::dup2(quiet, 2);
            std::vector<char*> argv;
            for (auto& argument : arguments) argv.push_back(argument.data());
            argv.push_back(nullptr);
            ::execv(self.c_str(), argv.data());
            ::_exit(127);
        }
        int status = -1;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "with flag: " << withFlag;
    }
}
