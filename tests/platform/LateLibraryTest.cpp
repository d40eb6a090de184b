#include "TessivaneSensors/platform/LateLibrary.h"

#include <gtest/gtest.h>
#include <plist/plist.h>
#include <unicode/uchar.h>

#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/IcuLibrary.h"
#include "TessivaneSensors/platform/OpenSslLibrary.h"
#include "TessivaneSensors/platform/PlistLibrary.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

TEST(LateLibrary, ResolvesEveryFunctionOrNoneAndSaysWhyOnce) {
    static constexpr std::array present{"getpid", "getppid"};
    static constexpr std::array oneMissing{"getpid", "tessivane_no_such_function"};
    static constexpr std::array any{"getpid"};
    struct Case {
        const char* soname;
        std::span<const char* const> names;
        const char* error;  // null: loads
    };
    const Case cases[] = {
        {"libc.so.6", present, nullptr},
        {"libc.so.6", oneMissing, "libc.so.6 has no function tessivane_no_such_function"},
        {"libtessivane-absent.so.1", any, "libtessivane-absent.so.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.soname + std::string(" ") + c.names.back());
        SystemLog::Capture log;
        LateLibrary library(c.soname, c.names);
        EXPECT_FALSE(library.isLoaded());
        EXPECT_EQ(library.error(), "");
        void* const* entries = library.entries();
        EXPECT_EQ(library.entries(), entries);  // opened once
        if (!c.error) {
            ASSERT_NE(entries, nullptr);
            EXPECT_TRUE(library.isLoaded());
            EXPECT_EQ(reinterpret_cast<decltype(&::getpid)>(entries[0])(), ::getpid());
            EXPECT_EQ(reinterpret_cast<decltype(&::getppid)>(entries[1])(), ::getppid());
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(entries, nullptr);
            EXPECT_FALSE(library.isLoaded());
            EXPECT_NE(library.error().find(c.error), std::string::npos) << library.error();
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_NE(log.lines()[0].find(c.error), std::string::npos) << log.lines()[0];
        }
    }
}

TEST(LateLibrary, IcuAndPlistAreOpenedOnFirstUseOnly) {
    // Whether a library is loaded before its first use can only be seen in a process that has
    // not used it yet: this program may have (an earlier test, an earlier repeat), so the uses
    // are made in a fresh run of this program, which a "threadsafe" death test starts by exec.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto icuLoaded = [] { return IcuLibrary::isLoaded() || Testing::libraryMapped("libicuuc"); };
            const auto plistLoaded = [] { return PlistLibrary::isLoaded() || Testing::libraryMapped("libplist"); };
            if (icuLoaded() || plistLoaded()) std::_Exit(1);
            // ASCII text needs no Unicode tables.
            const bool ascii = Unicode::canonicalComposition("Fan 2") == "Fan 2" &&
                               Unicode::graphemeCount("a\r\nb") == 3 && Unicode::equalIgnoringCase("CPU", "cpu") &&
                               Unicode::isControlCharacter(U'\x7f') && Unicode::trimmingWhitespaceAndNewlines(" x ") == "x";
            if (!ascii || icuLoaded()) std::_Exit(2);
            if (Unicode::canonicalComposition("e\u0301") != "\u00e9" || !icuLoaded()) std::_Exit(3);
            const std::string xml =
                "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><string>b</string></dict></plist>";
            plist_t root = nullptr;
            plist_from_memory(xml.data(), static_cast<uint32_t>(xml.size()), &root);
            const char* value = root ? plist_get_string_ptr(plist_dict_get_item(root, "a"), nullptr) : nullptr;
            const bool read = value && std::string(value) == "b";
            plist_free(root);
            std::_Exit(read && plistLoaded() ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "")
        << "1: loaded at start, 2: ICU loaded for ASCII text, 3: ICU not loaded by its first use, "
           "4: libplist not loaded by its first use";
    GTEST_FLAG_SET(death_test_style, style);
}

TEST(LateLibrary, LibrariesStayCallableWhileTheProcessExits) {
    // A pool thread may still call into a late library while `main` returns and the process's
    // static objects are destroyed. An exit handler registered before the libraries were first
    // used runs after everything made later has been destroyed: there, each library must still
    // answer. Run in a fresh process, as the exit is the test.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atexit([] {
                plist_t node = plist_new_string("x");
                const bool plist = node != nullptr;
                plist_free(node);
                const bool icu = u_charType(0x41) == U_UPPERCASE_LETTER;
                OpenSslLibrary::loadConfiguration();  // its first use comes only now
                std::_Exit(plist && icu ? 0 : 1);
            });
            if (PlistLibrary::isLoaded() || IcuLibrary::isLoaded() || OpenSslLibrary::isLoaded()) std::_Exit(2);
            plist_free(plist_new_string("x"));
            (void)u_charType(0x41);
            OpenSslLibrary::initialize();
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "")
        << "1: a library did not answer at exit, 2: loaded before its first use, 3: the exit handler did not run";
    GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace
}  // namespace TessivaneSensors
