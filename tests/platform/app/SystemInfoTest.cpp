// The locale and time-zone names that every request and report carries, from the forms the C
// library and the environment give them in.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/app/SystemInfo.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;

/// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
public:
    // The old value is read before the change, so the destructor can put it back; an absent value
    // unsets the variable.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name's storage must outlive the object.
    const char* name_;
    // Empty when the variable was unset at construction, which makes the destructor unset it again
    // rather than set it to an empty value.
    std::optional<std::string> old_;
};

// Each TZ form is resolved against the zone folder named by TZDIR, pointed here at a folder the
// test builds.
TEST(SystemInfo, TimeZoneFromEveryFormOfTZ) {
    // A small zone database of its own: the names below are zones because they are TZif files.
    Testing::TempDir temp;
    const fs::path zones = temp / "zoneinfo";
    for (const char* zone : {"Asia/Tokyo", "EST5EDT", "UTC", "posix/Europe/Berlin"})
        Testing::writeFile(zones / zone, "TZif2 and the rest of a zone file");
    fs::create_directories(temp / "etc");
    // The resolved zone is Asia/Tokyo because the link points into the database.
    fs::create_symlink(zones / "Asia/Tokyo", temp / "etc" / "localtime");
    Testing::writeFile(temp / "not-a-zone", "hello");
    ScopedEnv folder("TZDIR", zones.string());

    struct Case {
        std::string tz;
        const char* zone;
    };
    // POSIX offsets count hours west of UTC, as Etc/GMT names do, so JST-9 becomes Etc/GMT-9; an
    // offset with minutes has no Etc zone and is written east-positive, so IST-5:30 becomes
    // GMT+0530. A rule whose name is a zone file keeps that name, others fall to their standard
    // offset, and anything unreadable, unknown, outside the database or with a name shorter than
    // POSIX allows gives UTC.
    const Case cases[] = {
        {"Asia/Tokyo", "Asia/Tokyo"},
        {":Asia/Tokyo", "Asia/Tokyo"},
        {(zones / "Asia/Tokyo").string(), "Asia/Tokyo"},
        {":" + (zones / "posix/Europe/Berlin").string(), "Europe/Berlin"},
        {(temp / "etc" / "localtime").string(), "Asia/Tokyo"},  // a link into the database
        {(temp / "not-a-zone").string(), "UTC"},
        {"/nonexistent/zone", "UTC"},
        {"UTC", "UTC"},
        {"", "UTC"},
        {"UTC0", "UTC"},
        {"JST-9", "Etc/GMT-9"},
        {"<-03>3", "Etc/GMT+3"},
        {"IST-5:30", "GMT+0530"},
        {"<-0330>3:30", "GMT-0330"},
        {"EST5EDT,M3.2.0,M11.1.0", "EST5EDT"},
        {"CET-1CEST,M3.5.0,M10.5.0/3", "GMT+0100"},
        {"Mars/Olympus", "UTC"},
        {"../../etc/passwd", "UTC"},
        {"X1", "UTC"},
    };
    for (const Case& c : cases) EXPECT_EQ(SystemInfo::timeZoneIdentifier(c.tz), c.zone) << c.tz;

    // Without an argument, TZ is read.
    ScopedEnv tz("TZ", std::string("JST-9"));
    EXPECT_EQ(SystemInfo::timeZoneIdentifier(), "Etc/GMT-9");
}

// Script modifiers become a script subtag (@latin gives Latn), @valencia becomes a variant, and
// @euro and the codeset are dropped; C, POSIX, empty and malformed names give en_US_POSIX and no
// tag.
TEST(SystemInfo, LocaleIdentifiersKeepScriptsAndVariants) {
    struct Case {
        const char* posix;
        const char* identifier;
        const char* tag;  // null: no language tag
    };
    const Case cases[] = {
        {"en_US.UTF-8", "en_US", "en-US"},
        {"de_DE.UTF-8@euro", "de_DE", "de-DE"},
        {"sr_RS.UTF-8@latin", "sr_Latn_RS", "sr-Latn-RS"},
        {"sr_RS.UTF-8", "sr_RS", "sr-RS"},
        {"uz_UZ.UTF-8@cyrillic", "uz_Cyrl_UZ", "uz-Cyrl-UZ"},
        {"ca_ES.UTF-8@valencia", "ca_ES_VALENCIA", "ca-ES-valencia"},
        {"pt_BR", "pt_BR", "pt-BR"},
        {"fr", "fr", "fr"},
        {"C", "en_US_POSIX", nullptr},
        {"C.UTF-8", "en_US_POSIX", nullptr},
        {"POSIX", "en_US_POSIX", nullptr},
        {"", "en_US_POSIX", nullptr},
        {"en_US;rm -rf", "en_US_POSIX", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SystemInfo::localeIdentifier(c.posix), c.identifier) << c.posix;
        EXPECT_EQ(SystemInfo::languageTag(c.posix), c.tag ? std::optional<std::string>(c.tag) : std::nullopt) << c.posix;
    }
    // LC_ALL and LC_MESSAGES are unset because they take precedence over LANG.
    ScopedEnv all("LC_ALL", std::nullopt);
    ScopedEnv messages("LC_MESSAGES", std::nullopt);
    ScopedEnv lang("LANG", std::string("sr_RS.UTF-8@latin"));
    ScopedEnv language("LANGUAGE", std::string("sr@latin:de_DE"));
    EXPECT_EQ(SystemInfo::localeIdentifier(), "sr_Latn_RS");
    // LANGUAGE's entries come first, in order, and LANG's locale follows them.
    EXPECT_EQ(SystemInfo::preferredLanguages(), (std::vector<std::string>{"sr-Latn", "de-DE", "sr-Latn-RS"}));
}

// Info.plist is read two folders above the program, so only a program in Contents/MacOS finds it;
// a value that is not a string element counts as absent.
TEST(SystemInfo, BundleInfoStringsComeFromTheBundleThatHoldsTheProgram) {
    Testing::TempDir temp;
    const fs::path contents = temp / "Some.app" / "Contents";
    Testing::writeFile(contents / "Info.plist",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                       "<key>CFBundleShortVersionString</key><string>1.2.3</string>"
                       "<key>CFBundleVersion</key><integer>7</integer></dict></plist>\n");
    const fs::path program = contents / "MacOS" / "program";
    EXPECT_EQ(SystemInfo::bundleInfoString(program, "CFBundleShortVersionString"), "1.2.3");
    EXPECT_EQ(SystemInfo::bundleInfoString(program, "CFBundleVersion"), std::nullopt) << "not a string";
    EXPECT_EQ(SystemInfo::bundleInfoString(program, "CFBundleIdentifier"), std::nullopt) << "no such key";
    EXPECT_EQ(SystemInfo::bundleInfoString(contents / "program", "CFBundleShortVersionString"), std::nullopt)
        << "outside Contents/MacOS";
    EXPECT_EQ(SystemInfo::bundleInfoString(temp / "Other.app" / "Contents" / "MacOS" / "program",
                                           "CFBundleShortVersionString"),
              std::nullopt)
        << "no Info.plist";
    // The test program runs from no bundle.
    EXPECT_EQ(SystemInfo::mainBundleInfoString("CFBundleShortVersionString"), std::nullopt);
}

}  // namespace
}  // namespace TessivaneSensors
