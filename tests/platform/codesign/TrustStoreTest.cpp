#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"
#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using namespace TessivaneSensors::Testing;
namespace fs = std::filesystem;

namespace {

struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(TrustStore, LoadsTheKeysItWasWrittenWith) {
    TempDir dir;
    const auto anchor = CodeSigningKey::generate(), notary = CodeSigningKey::generate();
    const auto store = TrustStore::fromKeys({anchor.publicKey()}, {notary.publicKey()});
    ASSERT_TRUE(store);
    writeFile(dir / "trust.json", store->encode());
    ::chmod((dir / "trust.json").c_str(), 0644);
    std::string why;
    const auto loaded = TrustStore::load(dir / "trust.json", &why);
    ASSERT_TRUE(loaded) << why;
    EXPECT_EQ(loaded->anchor(CodeSigningKey::keyIdentifier(anchor.publicKey())), anchor.publicKey());
    EXPECT_EQ(loaded->notary(CodeSigningKey::keyIdentifier(notary.publicKey())), notary.publicKey());
    EXPECT_FALSE(loaded->anchor(CodeSigningKey::keyIdentifier(notary.publicKey()))) << "roles stay apart";
    EXPECT_EQ(loaded->fingerprint(), store->fingerprint());
    EXPECT_FALSE(TrustStore::fromKeys({"short"}, {}));
}

TEST(TrustStore, RefusesUnsafeOrMalformedFiles) {
    TempDir dir;
    const std::string good = TrustStore::fromKeys({CodeSigningKey::generate().publicKey()}, {})->encode();
    struct Case {
        const char* name;
        std::string contents;
        mode_t mode;
        std::function<void(const fs::path&)> extra;
    };
    const Case cases[] = {
        {"group writable", good, 0664, nullptr},
        {"world writable", good, 0646, nullptr},
        {"not JSON", "{\"anchors\":", 0600, nullptr},
        {"key not hex", "{\"anchors\":[\"zz\"]}", 0600, nullptr},
        {"key too short", "{\"anchors\":[\"abcd\"]}", 0600, nullptr},
        {"anchors not a list", "{\"anchors\":\"abcd\"}", 0600, nullptr},
        {"empty file", "", 0600, nullptr},
        {"owned by another user", good, 0644, [](const fs::path& p) {
             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case& c : cases) {
        if (std::string(c.name) == "owned by another user" && ::geteuid() != 0) continue;
        const fs::path path = dir / "store.json";
        fs::remove(path);
        writeFile(path, c.contents);
        ::chmod(path.c_str(), c.mode);
        if (c.extra) c.extra(path);
        std::string why;
        EXPECT_FALSE(TrustStore::load(path, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
    }
    writeFile(dir / "real.json", good);
    ::chmod((dir / "real.json").c_str(), 0600);
    fs::create_symlink(dir / "real.json", dir / "link.json");
    EXPECT_FALSE(TrustStore::load(dir / "link.json")) << "symbolic link";
    EXPECT_FALSE(TrustStore::load(dir / "missing.json"));
    EXPECT_TRUE(TrustStore::load(dir / "real.json"));
}

TEST(TrustStore, DefaultPathHonoursTheSettingThenXdgThenHome) {
    {
        ScopedEnv a("TESSIVANE_TRUST_STORE", "/etc/tessivane/trust.json");
        EXPECT_EQ(TrustStore::defaultPath(), "/etc/tessivane/trust.json");
    }
    ScopedEnv a("TESSIVANE_TRUST_STORE", nullptr);
    {
        ScopedEnv b("XDG_CONFIG_HOME", "/x/config");
        EXPECT_EQ(TrustStore::defaultPath(), "/x/config/tessivane/trust-store.json");
    }
    ScopedEnv b("XDG_CONFIG_HOME", nullptr);
    ScopedEnv c("HOME", "/home/someone");
    EXPECT_EQ(TrustStore::defaultPath(), "/home/someone/.config/tessivane/trust-store.json");
}

TEST(TrustStore, TheUsersStoreCountsOnlyInADevelopmentBuild) {
    TempDir dir;
    const std::string anchor = CodeSigningKey::generate().publicKey();
    const fs::path user = dir / "trust-store.json";
    writeFile(user, TrustStore::fromKeys({anchor}, {})->encode());
    ::chmod(user.c_str(), 0600);
    const std::string id = CodeSigningKey::keyIdentifier(anchor);

    std::string description;
    const TrustStore strict = TrustStore::compose(false, dir / "no-system-store.json", user, &description);
    EXPECT_FALSE(strict.anchor(id)) << "an anchor the user's own code added";
    EXPECT_NE(description.find("not honoured"), std::string::npos) << description;

    const TrustStore development = TrustStore::compose(true, dir / "no-system-store.json", user, &description);
    EXPECT_EQ(development.anchor(id), anchor);
    EXPECT_NE(description.find(user.string()), std::string::npos) << description;

    // The process-wide store follows the build: the tests are built as a development build.
    EXPECT_TRUE(TrustStore::developmentBuild());
    EXPECT_FALSE(TrustStore::processDefaultDescription().empty());
}

TEST(TrustStore, SystemStoreMustBeRootsBelowFoldersOnlyRootChanges) {
    TempDir dir;
    const std::string anchor = CodeSigningKey::generate().publicKey();
    const std::string text = TrustStore::fromKeys({anchor}, {})->encode();
    fs::create_directories(dir / "etc");
    ::chmod((dir / "etc").c_str(), 0755);
    const fs::path store = dir / "etc/trust-store.json";
    writeFile(store, text);
    ::chmod(store.c_str(), 0644);
    std::string why;
    if (::geteuid() != 0) {
        EXPECT_FALSE(TrustStore::loadSystem(store, &why)) << "a store of an ordinary user";
        GTEST_SKIP() << "a system trust store that is taken must be owned by root, so only root can make one "
                        "(an ordinary user's was refused)";
    }
    // Below /tmp, which others may write to but, being sticky, cannot replace root's entries in.
    ASSERT_TRUE(TrustStore::loadSystem(store, &why)) << why;
    EXPECT_TRUE(TrustStore::compose(false, store, {}).anchor(CodeSigningKey::keyIdentifier(anchor)));

    // Its minimum builds hold for a release; a development build takes its keys alone.
    {
        const TrustStore::MinimumBuild floor{"9.9", "9"};
        writeFile(store, TrustStore::fromKeys({anchor}, {}, {{"com.zarvik.orvanta.sensors", floor}})->encode());
        ::chmod(store.c_str(), 0644);
        std::string description;
        EXPECT_EQ(TrustStore::compose(false, store, {}, &description).minimumBuild("com.zarvik.orvanta.sensors"),
                  floor);
        EXPECT_NE(description.find("; system store " + store.string() + " (1 anchor, 0 notaries, 1 minimum build);"),
                  std::string::npos)
            << description;
        const TrustStore development = TrustStore::compose(true, store, dir / "no-user-store.json", &description);
        EXPECT_TRUE(development.anchor(CodeSigningKey::keyIdentifier(anchor)));
        EXPECT_FALSE(development.minimumBuild("com.zarvik.orvanta.sensors"));
        // Its line counts what it takes, and says what it leaves.
        EXPECT_NE(description.find("; system store " + store.string() +
                                   " (1 anchor, 0 notaries; its 1 minimum build not applied in a development build);"),
                  std::string::npos)
            << description;
        writeFile(store, text);
        ::chmod(store.c_str(), 0644);
    }

    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<void()> undo;
    };
    const Case cases[] = {
        {"file owned by another user", [&] { ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(store.c_str(), 0, 0), 0); }},
        {"file writable by its group", [&] { ::chmod(store.c_str(), 0664); }, [&] { ::chmod(store.c_str(), 0644); }},
        {"folder writable by others", [&] { ::chmod((dir / "etc").c_str(), 0777); },
         [&] { ::chmod((dir / "etc").c_str(), 0755); }},
        {"folder owned by another user", [&] { ASSERT_EQ(::chown((dir / "etc").c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown((dir / "etc").c_str(), 0, 0), 0); }},
    };
    for (const Case& c : cases) {
        c.make();
        EXPECT_FALSE(TrustStore::loadSystem(store, &why)) << c.name;
        EXPECT_FALSE(why.empty()) << c.name;
        c.undo();
    }
    fs::create_symlink(dir / "etc", dir / "linked");
    EXPECT_FALSE(TrustStore::loadSystem(dir / "linked/trust-store.json")) << "a link on the way";
    EXPECT_FALSE(TrustStore::loadSystem("etc/trust-store.json")) << "a relative path";
    EXPECT_TRUE(TrustStore::loadSystem(store, &why)) << why;
}

namespace {

using MinimumBuild = TrustStore::MinimumBuild;
const std::string companion = "com.zarvik.orvanta.sensors";
const std::string application = "com.zarvik.orvanta";

/// A store of one fresh anchor and `minimumBuilds`.
TrustStore storeWith(const TrustStore::MinimumBuilds& minimumBuilds) {
    return TrustStore::fromKeys({CodeSigningKey::generate().publicKey()}, {}, minimumBuilds).value();
}

}  // namespace

TEST(TrustStore, MinimumBuildsAreWrittenReadAndPartOfTheFingerprint) {
    TempDir dir;
    const std::string anchor = CodeSigningKey::generate().publicKey();
    const auto plain = TrustStore::fromKeys({anchor}, {});
    const auto floored = TrustStore::fromKeys({anchor}, {}, {{companion, {"1.1.0", "1"}}, {application, {"2", "7.1"}}});
    ASSERT_TRUE(plain && floored);
    EXPECT_EQ(plain->encode().find("minimumBuilds"), std::string::npos) << "a store without them writes none";
    EXPECT_FALSE(plain->minimumBuild(companion)) << "no key, no minimum";

    writeFile(dir / "trust.json", floored->encode());
    ::chmod((dir / "trust.json").c_str(), 0600);
    std::string why;
    const auto loaded = TrustStore::load(dir / "trust.json", &why);
    ASSERT_TRUE(loaded) << why;
    EXPECT_EQ(loaded->minimumBuild(companion), (MinimumBuild{"1.1.0", "1"}));
    EXPECT_EQ(loaded->minimumBuild(application), (MinimumBuild{"2", "7.1"}));
    EXPECT_FALSE(loaded->minimumBuild("com.zarvik.orvanta.commands-demo"));
    EXPECT_EQ(loaded->fingerprint(), floored->fingerprint());

    // A store with another minimum is another store: results verified under one are not another's.
    const auto higher = TrustStore::fromKeys({anchor}, {}, {{companion, {"1.1.0", "2"}}, {application, {"2", "7.1"}}});
    ASSERT_TRUE(higher);
    EXPECT_NE(floored->fingerprint(), plain->fingerprint());
    EXPECT_NE(floored->fingerprint(), higher->fingerprint());
    EXPECT_EQ(floored->keysOnly().fingerprint(), plain->fingerprint());
}

TEST(TrustStore, RefusesMalformedMinimumBuildsAsAnyMalformedStore) {
    TempDir dir;
    const std::string anchors = R"("anchors":[")" + CodeSigningSupport::hex(CodeSigningKey::generate().publicKey()) + R"("])";
    const char* malformed[] = {
        R"("minimumBuilds":[])",
        R"("minimumBuilds":"1.1.0")",
        R"("minimumBuilds":{"com.zarvik.orvanta.sensors":"1.1.0"})",
        R"("minimumBuilds":{"com.zarvik.orvanta.sensors":{"version":"1.1.0"}})",
        R"("minimumBuilds":{"com.zarvik.orvanta.sensors":{"build":"1"}})",
        R"("minimumBuilds":{"com.zarvik.orvanta.sensors":{"version":1.1,"build":"1"}})",
        R"("minimumBuilds":{"com.zarvik.orvanta.sensors":{"version":"1.1.0","build":1}})",
        R"("minimumBuilds":{"com.zarvik.orvanta.sensors":{"version":"1.x","build":"1"}})",
        R"("minimumBuilds":{"com.zarvik.orvanta.sensors":{"version":"1.1.","build":"1"}})",
        R"("minimumBuilds":{"com.zarvik.orvanta.sensors":{"version":"","build":"1"}})",
        R"("minimumBuilds":{"com.zarvik.orvanta.sensors":{"version":"1.1.0","build":"-1"}})",
        R"("minimumBuilds":{"":{"version":"1.1.0","build":"1"}})",
        R"("minimumBuilds":{"com zarvik":{"version":"1.1.0","build":"1"}})",
    };
    for (const char* field : malformed) {
        SCOPED_TRACE(field);
        const fs::path path = dir / "store.json";
        fs::remove(path);
        writeFile(path, "{" + anchors + "," + field + "}");
        ::chmod(path.c_str(), 0600);
        std::string why;
        EXPECT_FALSE(TrustStore::load(path, &why));
        EXPECT_NE(why.find("malformed"), std::string::npos) << why;
    }
    // Absent, null or empty: no minimum.
    for (const char* field : {R"("minimumBuilds":null)", R"("minimumBuilds":{})"}) {
        writeFile(dir / "store.json", "{" + anchors + "," + field + "}");
        const auto store = TrustStore::load(dir / "store.json");
        ASSERT_TRUE(store) << field;
        EXPECT_TRUE(store->minimumBuilds().empty()) << field;
    }
    EXPECT_FALSE(TrustStore::fromKeys({}, {}, {{companion, {"1.1.0", "1 "}}}));
}

TEST(TrustStore, TheHighestMinimumOfSeveralSourcesHolds) {
    struct Case {
        MinimumBuild first, second, held;
    };
    const Case cases[] = {
        {{"1.1.0", "1"}, {"1.0.9", "99"}, {"1.1.0", "1"}},
        {{"1.1.0", "1"}, {"1.1.0", "2"}, {"1.1.0", "2"}},
        {{"1.9", "5"}, {"1.10", "1"}, {"1.10", "1"}},
        {{"2", "1"}, {"2", "1"}, {"2", "1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first.version + "/" + c.first.build + " and " + c.second.version + "/" + c.second.build);
        const TrustStore a = storeWith({{companion, c.first}});
        const TrustStore b = storeWith({{companion, c.second}, {application, {"3", "3"}}});
        for (const TrustStore& merged : {a.merged(b), b.merged(a)}) {
            EXPECT_EQ(merged.minimumBuild(companion), c.held);
            EXPECT_EQ(merged.minimumBuild(application), (MinimumBuild{"3", "3"})) << "one source's alone holds";
            EXPECT_EQ(merged.anchorCount(), 2u);
        }
    }

    // Composed: a development build's user store adds to what is built in and to the system
    // store, never lowers it.
    TempDir dir;
    const fs::path user = dir / "trust-store.json";
    writeFile(user, storeWith({{companion, {"1.2", "1"}}}).encode());
    ::chmod(user.c_str(), 0600);
    std::string description;
    const TrustStore development = TrustStore::compose(true, dir / "no-system-store.json", user, &description);
    EXPECT_EQ(development.minimumBuild(companion), (MinimumBuild{"1.2", "1"}));
    EXPECT_NE(description.find("1 minimum build"), std::string::npos) << description;
    EXPECT_FALSE(TrustStore::compose(false, dir / "no-system-store.json", user).minimumBuild(companion))
        << "the user's store counts only in a development build";
}

TEST(TrustStore, BuildSettingsNameKeysAndMinimumBuilds) {
    const std::string anchor = CodeSigningSupport::hex(CodeSigningKey::generate().publicKey());
    const auto store = TrustStore::fromBuildSettings(
        anchor, "", companion + ":1.1.0:1," + application + ":1.1.0:2," + companion + ":1.0.9:7");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->anchorCount(), 1u);
    EXPECT_EQ(store->minimumBuild(companion), (MinimumBuild{"1.1.0", "1"})) << "named twice, the higher holds";
    EXPECT_EQ(store->minimumBuild(application), (MinimumBuild{"1.1.0", "2"}));
    const auto none = TrustStore::fromBuildSettings("", "", "");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(none->minimumBuilds().empty());
    for (const std::string& minimums : {companion, companion + ":1.1.0", companion + ":1.1.0:1:2", std::string(":1.1.0:1"),
                                        companion + ":1.1.0:x", companion + ":1.1.0:1,,"})
        EXPECT_FALSE(TrustStore::fromBuildSettings(anchor, "", minimums)) << minimums;
    EXPECT_FALSE(TrustStore::fromBuildSettings("abcd", "", "")) << "a short key";
}
