#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"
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
        GTEST_SKIP() << "the rest needs root to own the files";
    }
    // Below /tmp, which others may write to but, being sticky, cannot replace root's entries in.
    ASSERT_TRUE(TrustStore::loadSystem(store, &why)) << why;
    EXPECT_TRUE(TrustStore::compose(false, store, {}).anchor(CodeSigningKey::keyIdentifier(anchor)));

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
