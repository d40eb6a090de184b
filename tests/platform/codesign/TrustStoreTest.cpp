#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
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
