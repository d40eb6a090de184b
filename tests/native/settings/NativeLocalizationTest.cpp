#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/settings/NativeLocalization.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using Testing::TempDir;
namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

namespace {

constexpr const char* reportLocation = "Native error at NativeLocalization.supportedIdentifiers ";

/// An application bundle in a temp folder: `<name>.app/Contents/Resources/` with the given
/// ".lproj" folders (those listed in `withStrings` hold a "Localizable.strings") and an optional
/// string catalog.
struct TestBundle {
    TempDir temp;
    fs::path url;

    explicit TestBundle(const Strings& lproj, const Strings& withStrings = {}, const char* catalog = nullptr)
        : url(temp / "Test.app") {
        const fs::path resources = url / "Contents" / "Resources";
        fs::create_directories(resources);
        for (const auto& name : lproj) fs::create_directory(resources / (name + ".lproj"));
        for (const auto& name : withStrings) Testing::writeFile(resources / (name + ".lproj") / "Localizable.strings", "\"k\" = \"v\";");
        if (catalog) Testing::writeFile(resources / "Localizable.xcstrings", catalog);
    }
    LocalizationBundle bundle() const { return LocalizationBundle(url); }
};

std::vector<std::string> reports(const SystemLog::Capture& capture) {
    NativeErrorDelivery::shared().wait(10);
    return capture.linesContaining(reportLocation);
}

}  // namespace

TEST(NativeLocalization, ListsCompiledAndCatalogLanguagesSorted) {
    const char* catalog = R"({"sourceLanguage": "en", "strings": {
        "Hello": {"localizations": {"fil": {}, "yue": {}, "fr": {}}},
        "Bye": {"localizations": {"Base": {}}},
        "Plain": {}}})";
    struct Case { Strings lproj; const char* catalog; Strings expected; };
    const Case cases[] = {
        {{"fr", "de", "en", "Base"}, nullptr, {"de", "en", "fr"}},
        {{"en"}, catalog, {"en", "fr", "tl", "yue-Hant"}},
        {{"tl", "fil", "yue-Hant"}, nullptr, {"tl", "yue-Hant"}},
    };
    SystemLog::Capture capture;
    for (const auto& c : cases) {
        TestBundle bundle(c.lproj, {}, c.catalog);
        EXPECT_EQ(NativeLocalization::supportedIdentifiers(bundle.bundle()), c.expected);
    }
    EXPECT_TRUE(reports(capture).empty());
}

TEST(NativeLocalization, BundleWithoutLanguagesGivesEnglishAndOneReport) {
    SystemLog::Capture capture;
    TestBundle bundle({"Base"});
    EXPECT_EQ(NativeLocalization::supportedIdentifiers(bundle.bundle()), Strings{"en"});
    EXPECT_EQ(NativeLocalization::supportedIdentifiers(bundle.bundle()), Strings{"en"}) << "cached";
    const auto lines = reports(capture);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("NativeLocalization"), std::string::npos);
    EXPECT_NE(lines[0].find("Code=2"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(bundle.url.string()), std::string::npos) << lines[0];
}

TEST(NativeLocalization, UnusableCatalogKeepsTheCompiledLanguages) {
    struct Case { const char* catalog; const char* code; };
    const Case cases[] = {
        {R"([1, 2])", "Code=1"},
        {R"({"strings": {"Hello": "not an object"}})", "Code=1"},
        {R"({"version": "1.0"})", "Code=1"},
        {"this is { not json", "Code=3840"},
    };
    for (const auto& c : cases) {
        SystemLog::Capture capture;
        TestBundle bundle({"de", "en"}, {}, c.catalog);
        EXPECT_EQ(NativeLocalization::supportedIdentifiers(bundle.bundle()), (Strings{"de", "en"})) << c.catalog;
        const auto lines = reports(capture);
        ASSERT_EQ(lines.size(), 1u) << c.catalog;
        EXPECT_NE(lines[0].find(c.code), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("Localizable.xcstrings"), std::string::npos) << lines[0];
    }
}

TEST(NativeLocalization, SelectionIsCachedForTheSamePreferences) {
    TestBundle bundle({"de", "en", "fr"});
    const auto first = NativeLocalization::current({"fr-CA", "en"}, bundle.bundle());
    EXPECT_EQ(first->identifier, "fr");
    EXPECT_EQ(NativeLocalization::current({"fr-CA", "en"}, bundle.bundle()), first);
    const auto other = NativeLocalization::current({"de"}, bundle.bundle());
    EXPECT_NE(other, first);
    EXPECT_EQ(other->identifier, "de");
    const auto again = NativeLocalization::current({"fr-CA", "en"}, bundle.bundle());
    EXPECT_NE(again, first);
    EXPECT_EQ(again->identifier, "fr");
    EXPECT_EQ(NativeLocalization::identifier({"ja", "xx"}, bundle.bundle()), "en") << "no match: en";
}

TEST(NativeLocalization, MatchesPreferencesByTagPrefixAndLanguage) {
    const Strings supported{"en", "pt-PT", "zh-Hans", "zh-Hant"};
    struct Case { Strings preferred; Strings expected; };
    const Case cases[] = {
        {{"zh-Hant-TW"}, {"zh-Hant"}},
        {{"en_GB", "pt-BR"}, {"en", "pt-PT"}},
        {{"de", "ZH-hans"}, {"zh-Hans"}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(NativeLocalization::preferredLocalizations(supported, c.preferred), c.expected);
}

TEST(NativeLocalization, StringsLoadFromTheFirstFolderHoldingThem) {
    struct Case { Strings lproj; Strings withStrings; const char* identifier; const char* expectedFolder; };
    const Case cases[] = {
        {{"fil"}, {"fil"}, "tl", "fil.lproj"},
        {{"tl", "fil"}, {"fil"}, "tl", "fil.lproj"},
        {{"tl", "fil"}, {"tl", "fil"}, "tl", "tl.lproj"},
        {{"en"}, {}, "en", "en.lproj"},
        {{"de"}, {"de"}, "en", nullptr},
    };
    for (const auto& c : cases) {
        TestBundle bundle(c.lproj, c.withStrings);
        const NativeLocalization::Selection selection({"x"}, c.identifier, bundle.bundle());
        const fs::path expected = c.expectedFolder ? bundle.url / "Contents" / "Resources" / c.expectedFolder : bundle.url;
        EXPECT_EQ(selection.stringsBundle.bundleURL(), expected) << c.identifier;
        EXPECT_EQ(selection.identifier, c.identifier);
    }
    TestBundle bundle({"yue"}, {"yue"});
    const NativeLocalization::Selection cantonese({"yue-HK"}, "yue-Hant", bundle.bundle());
    EXPECT_EQ(cantonese.locale, "yue_Hant");
    EXPECT_EQ(cantonese.stringsBundle.bundleURL().filename(), "yue.lproj");
}
