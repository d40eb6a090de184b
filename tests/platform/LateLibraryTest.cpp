#include "TessivaneSensors/platform/LateLibrary.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <unicode/uchar.h>
#include <unicode/uvernum.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TessivaneSensors/json/Unicode.h"
#include "TessivaneSensors/platform/CurlLibrary.h"
#include "TessivaneSensors/platform/IcuLibrary.h"
#include "TessivaneSensors/platform/OpenSslLibrary.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/Url.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

/// The C library this process runs, by its path with every link resolved.
std::string cLibrary() {
    Dl_info info {};
    char resolved[PATH_MAX];
    if (!::dladdr(reinterpret_cast<void*>(&::gnu_get_libc_version), &info) || !info.dli_fname ||
        !::realpath(info.dli_fname, resolved))
        return {};
    return resolved;
}

TEST(LateLibrary, OpensOnlyASystemLibraryByItsPathAndResolvesEveryFunctionOrNoneAndSaysWhyOnce) {
    static constexpr std::array present{"getpid", "getppid"};
    static constexpr std::array oneMissing{"getpid", "tessivane_no_such_function"};
    static constexpr std::array any{"getpid"};
    const std::string libc = cLibrary();
    ASSERT_FALSE(libc.empty());
    const std::string folder = libc.substr(0, libc.rfind('/'));
    Testing::TempDir dir;
    std::filesystem::copy_file(libc, dir / "libc.so.6");
    const std::string copy = (dir / "libc.so.6").string(), absent = folder + "/libtessivane-absent.so.1";
    struct Case {
        std::string path;
        std::span<const char* const> names;
        std::string error;  // empty: loads
    };
    const Case cases[] = {
        {libc, present, ""},
        {libc, oneMissing, libc + " has no function tessivane_no_such_function"},
        {absent, any, absent + " is not a library only root can change in a system library folder"},
        // Never found by a search (which LD_LIBRARY_PATH steers), never a file of the user's.
        {"libc.so.6", any, "libc.so.6 is no absolute path"},
        {copy, any, copy + " is not a library only root can change in a system library folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " " + c.names.back());
        SystemLog::Capture log;
        LateLibrary library(c.path.c_str(), c.names);
        EXPECT_FALSE(library.isLoaded());
        EXPECT_EQ(library.error(), "");
        void* const* entries = library.entries();
        EXPECT_EQ(library.entries(), entries);  // opened once
        if (c.error.empty()) {
            ASSERT_NE(entries, nullptr) << library.error();
            EXPECT_TRUE(library.isLoaded());
            EXPECT_EQ(reinterpret_cast<decltype(&::getpid)>(entries[0])(), ::getpid());
            EXPECT_EQ(reinterpret_cast<decltype(&::getppid)>(entries[1])(), ::getppid());
            EXPECT_TRUE(log.lines().empty());
        } else {
            EXPECT_EQ(entries, nullptr);
            EXPECT_FALSE(library.isLoaded());
            EXPECT_EQ(library.error(), c.error);
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_NE(log.lines()[0].find(c.error), std::string::npos) << log.lines()[0];
        }
    }
    EXPECT_FALSE(Testing::libraryMapped(dir.path().string())) << "the user's copy was mapped";
}

TEST(LateLibrary, AFailureForWantOfDescriptorsIsTriedAgainAtTheNextUse) {
    // A process that ran out of descriptors for a moment gets the library back once it has
    // some again, instead of going without it until it ends; the failure is named once.
    static constexpr std::array present{"getpid"};
    const std::string libc = cLibrary();
    ASSERT_FALSE(libc.empty());
    EXPECT_EXIT(
        {
            SystemLog::Capture log;
            LateLibrary library(libc.c_str(), present);
            const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (lowest < 0) std::_Exit(4);
            ::close(lowest);
            rlimit saved {};
            if (::getrlimit(RLIMIT_NOFILE, &saved) != 0) std::_Exit(4);
            rlimit none = saved;
            none.rlim_cur = static_cast<rlim_t>(lowest);  // every number a new descriptor could take is over it
            if (::setrlimit(RLIMIT_NOFILE, &none) != 0) std::_Exit(4);
            const bool failed = library.entries() == nullptr && library.entries() == nullptr;
            const bool named = library.error().find("Too many open files") != std::string::npos;
            ::setrlimit(RLIMIT_NOFILE, &saved);
            if (!failed || !named) std::_Exit(1);
            if (library.entries() == nullptr || !library.isLoaded() || !library.error().empty()) std::_Exit(2);
            std::_Exit(log.lines().size() == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "")
        << "1: it did not fail while out of descriptors, 2: it did not load afterwards, 3: not named once";
}

/// Whether this process maps a file named one of `names` from anywhere but `folder`.
bool mappedOutside(const std::filesystem::path& folder, const std::vector<std::string>& names) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        const std::size_t slash = line.find('/');
        if (slash == std::string::npos) continue;
        const std::filesystem::path file = line.substr(slash);
        for (const std::string& name : names)
            if (file.filename() == name && file.parent_path() != folder) return true;
    }
    return false;
}

TEST(LateLibrary, MapsNoCopyThatLdLibraryPathNamesOfALateLibraryOrOfWhatItNeeds) {
    // A sealed program started with LD_LIBRARY_PATH naming copies of the libraries it opens late,
    // and of libraries those need that it has not loaded yet, must map the system's files only:
    // a copy would be code of the user's run after the program's peer has checked it. The first
    // uses are made in a fresh run of this program with that variable set, which a "threadsafe"
    // death test starts by exec.
    const std::string libc = cLibrary();
    ASSERT_FALSE(libc.empty());
    const std::filesystem::path folder = std::filesystem::path(libc).parent_path();
    const std::string icuMajor = std::to_string(U_ICU_VERSION_MAJOR_NUM);
    const std::vector<std::string> names{"libicuuc.so." + icuMajor, "libicudata.so." + icuMajor, "libcurl.so.4",
                                         "libnghttp2.so.14"};
    Testing::TempDir dir;
    for (const std::string& name : names) {
        if (!std::filesystem::exists(folder / name)) GTEST_SKIP() << name << " is not in " << folder;
        std::filesystem::copy_file(folder / name, dir / name);
    }
    // The fresh run repeats this test from its start with a folder of its own, but its loader
    // took the variable from this one: what it maps is looked for by name.
    const char* before = std::getenv("LD_LIBRARY_PATH");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("LD_LIBRARY_PATH", dir.path().c_str(), 1);
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int code = [&] {
                if (mappedOutside(folder, names)) return 1;
                const bool normalized = Unicode::canonicalComposition("e\u0301") == "\u00e9";
                const bool parsed = Url::parse("https://example.com/a").has_value();
                if (!IcuLibrary::isLoaded() || !CurlLibrary::isLoaded() || !normalized || !parsed) return 2;
                return mappedOutside(folder, names) ? 3 : 0;
            }();
            // The fresh run made a folder of copies of its own above, which its _Exit would leave.
            std::error_code ignored;
            std::filesystem::remove_all(dir.path(), ignored);
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "")
        << "1: a copy was mapped at start, 2: a library did not load, 3: a copy was mapped late";
    GTEST_FLAG_SET(death_test_style, style);
    if (saved) ::setenv("LD_LIBRARY_PATH", saved->c_str(), 1);
    else ::unsetenv("LD_LIBRARY_PATH");
}

/// What LD_LIBRARY_PATH held when this program started: the folders its loader searches. A fresh
/// run of this program, which a "threadsafe" death test starts, repeats the test from its start
/// and may set the variable anew, but its loader keeps what it started with.
const std::string startingLibraryPath = [] {
    const char* value = std::getenv("LD_LIBRARY_PATH");
    return std::string(value ? value : "");
}();

/// Whether this process may make a mount namespace of its own (root, not confined further).
bool privateMountsAllowed() {
    const pid_t child = ::fork();
    if (child == 0) _exit(::unshare(CLONE_NEWNS) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// In a fresh run of this program: lays the fixtures out in a /usr/local/lib of this process's
/// own and opens "libtessivane-needs.so" there with each kind of "libtessivane-needed.so.1" beside
/// it. 0 when only the one that names itself so is taken, and no copy in the folders the loader
/// searches was opened; else what went wrong (see the test below).
int loadFixturesFromAPrivateSystemFolder(const std::filesystem::path& fixtures) {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, startingLibraryPath.c_str(), IN_OPEN) < 0) return 10;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/usr/local/lib", "tmpfs", 0, "mode=0755") != 0)
        return 10;
    const auto place = [](const std::filesystem::path& from, const std::string& to) {
        std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(to, std::filesystem::perms(0644));
    };
    const std::string needs = "/usr/local/lib/libtessivane-needs.so",
                      needed = "/usr/local/lib/libtessivane-needed.so.1";
    place(fixtures / "libtessivane-needs.so", needs);
    static constexpr std::array answer{"tessivane_fixture_answer"};
    struct Case {
        const char* variant;
        std::string error;  // empty: loads
    };
    const Case cases[] = {
        {"renamed", needed + " is needed as libtessivane-needed.so.1 but names itself libtessivane-renamed.so.1"},
        {"unnamed", needed + " is needed as libtessivane-needed.so.1 but names itself nothing"},
        {"", ""},
    };
    for (int i = 0; i < 3; ++i) {
        place(fixtures / cases[i].variant / "libtessivane-needed.so.1", needed);
        LateLibrary library(needs.c_str(), answer);
        auto* function = library.entry<int()>(0);
        if (cases[i].error.empty() ? !function || function() != 42 : function || library.error() != cases[i].error)
            return 1 + i;
    }
    if (Testing::libraryMapped(startingLibraryPath)) return 4;
    char events[4096];
    return ::read(watch, events, sizeof events) > 0 ? 5 : 0;
}

TEST(LateLibrary, OpensANeededLibraryOnlyWhenItAnswersToTheNeededNameAndSearchesNoFolderForIt) {
    // The loader takes a loaded library for one needed by name only when it names itself so
    // (DT_SONAME); for any other name it searches, LD_LIBRARY_PATH first. A needed library opened
    // by its path that names itself otherwise would leave the search to find a user's copy, so it
    // is refused. What is loaded is looked at without a search, which would open the user's copy
    // (though not map it). The fixtures must lie in a folder only root can change: a fresh run of
    // this program, started with LD_LIBRARY_PATH naming a folder that holds a copy of the needed
    // library, lays them out in a /usr/local/lib of its own (a tmpfs in its own mount namespace).
    if (::geteuid() != 0 || !std::filesystem::is_directory("/usr/local/lib") || !privateMountsAllowed())
        GTEST_SKIP() << "needs root, /usr/local/lib and a mount namespace of its own";
    const std::filesystem::path fixtures = TESSIVANE_LATE_LIBRARY_FIXTURES;
    Testing::TempDir copies;
    std::filesystem::copy_file(fixtures / "libtessivane-needed.so.1", copies / "libtessivane-needed.so.1");
    const char* before = std::getenv("LD_LIBRARY_PATH");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("LD_LIBRARY_PATH", copies.path().c_str(), 1);
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const int code = loadFixturesFromAPrivateSystemFolder(fixtures);
            // The fresh run made a folder of its own above, which its _Exit would leave.
            std::error_code ignored;
            std::filesystem::remove_all(copies.path(), ignored);
            std::_Exit(code);
        },
        ::testing::ExitedWithCode(0), "")
        << "1, 2: a needed library that names itself otherwise or not at all was not refused with its reason, "
           "3: the library did not load with the right one, 4: the user's copy was mapped, "
           "5: the user's copy was opened, 10: no private /usr/local/lib";
    GTEST_FLAG_SET(death_test_style, style);
    if (saved) ::setenv("LD_LIBRARY_PATH", saved->c_str(), 1);
    else ::unsetenv("LD_LIBRARY_PATH");
}

TEST(LateLibrary, IcuIsOpenedOnFirstUseOnly) {
    // Whether a library is loaded before its first use can only be seen in a process that has
    // not used it yet: this program may have (an earlier test, an earlier repeat), so the uses
    // are made in a fresh run of this program, which a "threadsafe" death test starts by exec.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const auto icuLoaded = [] { return IcuLibrary::isLoaded() || Testing::libraryMapped("libicuuc"); };
            if (icuLoaded()) std::_Exit(1);
            // ASCII text needs no Unicode tables.
            const bool ascii = Unicode::canonicalComposition("Fan 2") == "Fan 2" &&
                               Unicode::graphemeCount("a\r\nb") == 3 && Unicode::equalIgnoringCase("CPU", "cpu") &&
                               Unicode::isControlCharacter(U'\x7f') && Unicode::trimmingWhitespaceAndNewlines(" x ") == "x";
            if (!ascii || icuLoaded()) std::_Exit(2);
            std::_Exit(Unicode::canonicalComposition("e\u0301") == "\u00e9" && icuLoaded() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "")
        << "1: loaded at start, 2: ICU loaded for ASCII text, 3: ICU not loaded by its first use";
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
                const bool icu = u_charType(0x41) == U_UPPERCASE_LETTER;
                OpenSslLibrary::loadConfiguration();  // its first use comes only now
                std::_Exit(icu ? 0 : 1);
            });
            if (IcuLibrary::isLoaded() || OpenSslLibrary::isLoaded()) std::_Exit(2);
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
