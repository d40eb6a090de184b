#include "TessivaneSensors/platform/CurlLibrary.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "TessivaneSensors/platform/OpenSslLibrary.h"
#include "TessivaneSensors/platform/Sha256.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/Url.h"
#include "TessivaneSensors/platform/UUID.h"
#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"
#include "support/PlantedModule.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
}

TEST(CurlLibrary, IsOpenedWithOpenSslOnFirstUseOnlyAndForwardsEveryKindOfArgument) {
    // Whether libcurl is loaded before its first use can only be seen in a process that has not
    // used it yet: this program may have (an earlier test, an earlier repeat), so the first use
    // is made in a fresh run of this program, which a "threadsafe" death test starts by exec.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto openSslMapped = [] { return OpenSslLibrary::isLoaded() || Testing::libraryMapped("libcrypto"); };
            const bool before = !CurlLibrary::isLoaded() && !Testing::libraryMapped("libcurl") && !openSslMapped();
            // The program's own digests, signatures and random numbers need no OpenSSL.
            const auto key = CodeSigningKey::generate();
            const bool signs = CodeSigningKey::verify(key.publicKey(), "m", key.sign("m")) &&
                               Sha256::digest("").size() == 32 && !UUID::random().uuidString().empty();
            if (!signs || openSslMapped()) std::_Exit(3);
            const auto url = Url::parse("https://example.com/a?b=c");  // the URL parser is libcurl's
            const bool after = url && url->host() == "example.com" && CurlLibrary::isLoaded() &&
                               Testing::libraryMapped("libcurl") && OpenSslLibrary::isLoaded() &&
                               Testing::libraryMapped("libcrypto");
            std::_Exit(before ? (after ? 0 : 2) : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << "1: libcurl or OpenSSL loaded before its first use, 2: not loaded by it, "
           "3: OpenSSL loaded for digests, signatures or random numbers";
    GTEST_FLAG_SET(death_test_style, style);

    Url url = Url::parse("https://example.com/a?b=c").value();
    EXPECT_EQ(url.host(), "example.com");
    EXPECT_TRUE(CurlLibrary::isLoaded());
    EXPECT_TRUE(Testing::libraryMapped("libcurl"));

    // A whole transfer through the forwarded functions: text, long, curl_off_t, function
    // pointer and data options.
    Testing::TempDir dir;
    Testing::writeFile(dir / "body.txt", "forwarded");
    const std::string address = "file://" + (dir / "body.txt").string();
    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    std::string body;
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, address.c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1 << 20)), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body), CURLE_OK);
    CURLSH* share = curl_share_init();
    ASSERT_NE(share, nullptr);
    EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE), CURLSHE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_SHARE, share), CURLE_OK);
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
    EXPECT_EQ(body, "forwarded");
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(3)), CURLE_OK);
    body.clear();
    EXPECT_EQ(curl_easy_perform(easy), CURLE_OK);
    EXPECT_EQ(body, "warded");  // the off_t value arrived whole
    EXPECT_STRNE(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED), "");
    curl_easy_cleanup(easy);
    EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);
}

TEST(CurlLibrary, AFailureToLoadIsNamedInTheSystemLogAndOneForWantOfDescriptorsIsTriedAgain) {
    // Run in a fresh process, which has not loaded libcurl yet.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SystemLog::Capture log;
            if (CurlLibrary::isLoaded()) std::_Exit(5);
            const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (lowest < 0) std::_Exit(5);
            ::close(lowest);
            rlimit saved {};
            if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) std::_Exit(5);
            rlimit none = saved;
            none.rlim_cur = static_cast<rlim_t>(lowest);  // every number a new descriptor could take is over it
            if (::setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(5);
            const bool failed = curl_easy_init() == nullptr && curl_url() == nullptr && !CurlLibrary::isLoaded();
            ::setrlimit(RLIMIT_NOFILE, &saved);
            if (!failed) std::_Exit(1);
            const auto named = log.linesContaining("libcurl.so.4");
            if (named.size() != 1 || named[0].find("Too many open files") == std::string::npos) std::_Exit(2);
            CURL* easy = curl_easy_init();
            if (!easy || !CurlLibrary::isLoaded() || !OpenSslLibrary::isLoaded()) std::_Exit(3);
            curl_easy_cleanup(easy);
            std::_Exit(log.linesContaining("libcurl.so.4").size() == 1 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "")
        << "1: it loaded without descriptors, 2: the failure was not named once with its reason, "
           "3: libcurl (with OpenSSL) did not load afterwards, 4: named again";
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(OpenSslLibrary, AppliesNoConfigurationThatTheEnvironmentNames) {
    // OPENSSL_CONF naming a configuration whose provider and engine modules are a library of the
    // user's: neither the start of OpenSSL for libcurl nor libcurl's own start of it applies that
    // file, while applying it by hand runs the module. OpenSSL applies a configuration once per
    // process, so this runs in a fresh run of this program ("threadsafe" death test), which lays
    // out and removes a folder of its own.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            int code = 0;
            {
                Testing::TempDir dir;
                const Testing::PlantedModule planted(dir / "user");
                ::setenv("OPENSSL_CONF", planted.configuration.c_str(), 1);
                CURL* easy = curl_easy_init();  // starts libcurl, OpenSSL and its configuration
                if (!easy || !OpenSslLibrary::isLoaded()) {
                    code = 1;
                } else if (planted.ran()) {
                    code = 2;
                } else {
                    curl_easy_cleanup(easy);
                    using Load = int (*)(const char*, const char*, unsigned long);
                    void* crypto = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
                    const auto load = crypto ? reinterpret_cast<Load>(::dlsym(crypto, "CONF_modules_load_file")) : nullptr;
                    if (load) (void)load(planted.configuration.c_str(), nullptr, 0);
                    code = planted.ran() ? 0 : 3;
                }
            }
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "")
        << "1: libcurl or OpenSSL did not start, 2: the module ran, 3: the file applied by hand did not run it";
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace TessivaneSensors
