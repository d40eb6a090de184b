// The load wall of a sealed program (SealedProgramStart.h, LoadWall.cpp): the rule each load is
// judged by, and the wall itself in a program that links it (support/loadwall/LoadWallProbe.cpp),
// where a library's own calls of dlopen must reach it, and in programs that take the first step
// without it, which must not start.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/AddressSanitizer.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/platform/process/SealedProgramStart.h"
#include "support/PlantedModule.h"
#include "support/ProgramRun.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
namespace fs = std::filesystem;
using SealedProgramStart::Load;

namespace {

/// The C library as this program's loader names it, or empty.
std::string cLibraryAsLoaded() {
    Dl_info info {};
    return ::dladdr(reinterpret_cast<void*>(&::getpid), &info) && info.dli_fname ? info.dli_fname : "";
}

/// The C library this program maps (root's file, in a system library folder), every link resolved.
std::string cLibrary() {
    const std::string loaded = cLibraryAsLoaded();
    return loaded.empty() ? loaded : fs::canonical(loaded).string();
}

/// The line the wall writes to the system log for a library it refuses.
std::string refusalLine(const std::string& file, const std::string& leadsTo, const std::string& why) {
    return "The library " + file + " was not loaded: " + (leadsTo != file ? "it leads to " + leadsTo + ", and " : "") +
           why;
}

const std::string notRoots =
    "a sealed program loads only libraries that only root can change, in system library folders";
const std::string ownNamespace =
    "a sealed program loads no library into a namespace of its own (dlmopen), whose libraries' calls of dlopen "
    "would pass the load wall";

/// Runs `arguments` with nothing but PATH in its environment, to its end (at most `limit`).
Testing::ProgramRun run(std::vector<std::string> arguments, std::chrono::seconds limit = std::chrono::seconds(60)) {
    ChildProcess::Options options;
    options.program = arguments.front();
    options.arguments = std::move(arguments);
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin"};
    return Testing::runProgram(options, limit);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> found;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        found.push_back(text.substr(at, end - at));
    return found;
}

const std::string probe = TESSIVANE_LOAD_WALL_PROBE;
const std::string crypto = TESSIVANE_CRYPTO_LIBRARY;
const std::string refusedByPath =
    ": refused by the load wall: a sealed program loads a library by a path only when it leads to a file only root "
    "can change, in a system library folder";
const std::string refusedOutOfReach =
    ": refused by the load wall: a sealed program loads no library into a namespace of its own, nor with "
    "RTLD_DEEPBIND";

/// A file of the user's that names itself a library, and the C library, root's.
class LoadWall : public testing::Test {
protected:
    void SetUp() override {
        Testing::writeFile(user, "not a library");
        ASSERT_FALSE(root.empty());
    }

    Testing::TempDir dir;
    const std::string user = (dir / "libuser.so").string();
    const std::string root = cLibrary();
};

}  // namespace

TEST_F(LoadWall, JudgesALoadByTheFileItsPathLeadsTo) {
    const std::string rootLink = (dir / "libc-link.so").string(), userLink = (dir / "libuser-link.so").string();
    fs::create_symlink(root, rootLink);
    fs::create_symlink(user, userLink);
    const std::string throughDots = fs::path(root).parent_path().string() + "/../" +
                                    fs::path(root).parent_path().filename().string() + "/" +
                                    fs::path(root).filename().string();
    const std::string relative = fs::relative(root, fs::current_path()).string();
    const std::string userResolved = fs::canonical(user).string();
    const std::string missing = (dir / "libmissing.so").string();
    struct Case {
        const char* name;
        const char* file;
        int mode;
        Lmid_t space;
        bool up;
        Load load;
        std::string resolved;  // for Load::resolved
        std::optional<std::string> line;
    } cases[] = {
        {"before the wall is up, whatever is asked", user.c_str(), RTLD_NOW | RTLD_DEEPBIND, LM_ID_NEWLM, false,
         Load::asGiven, "", std::nullopt},
        {"the program itself", nullptr, RTLD_NOW, LM_ID_BASE, true, Load::asGiven, "", std::nullopt},
        {"a name without a slash, which the loader searches for", "libm.so.6", RTLD_NOW, LM_ID_BASE, true,
         Load::asGiven, "", std::nullopt},
        {"a query of a user's file, which loads nothing", user.c_str(), RTLD_NOW | RTLD_NOLOAD, LM_ID_BASE, true,
         Load::asGiven, "", std::nullopt},
        {"a query in a namespace of its own", root.c_str(), RTLD_LAZY | RTLD_NOLOAD, LM_ID_NEWLM, true,
         Load::asGiven, "", std::nullopt},
        {"root's library", root.c_str(), RTLD_NOW, LM_ID_BASE, true, Load::resolved, root, std::nullopt},
        {"root's library into the base namespace (dlmopen)", root.c_str(), RTLD_NOW, LM_ID_BASE, true,
         Load::resolved, root, std::nullopt},
        {"root's library through a link of the user's", rootLink.c_str(), RTLD_NOW, LM_ID_BASE, true,
         Load::resolved, root, std::nullopt},
        {"root's library by a path through \"..\"", throughDots.c_str(), RTLD_NOW, LM_ID_BASE, true, Load::resolved,
         root, std::nullopt},
        {"root's library by a relative path", relative.c_str(), RTLD_NOW, LM_ID_BASE, true, Load::refused, "",
         refusalLine(relative, root, "a sealed program loads no library by a relative path")},
        {"a user's file", user.c_str(), RTLD_NOW, LM_ID_BASE, true, Load::refused, "",
         refusalLine(user, userResolved, notRoots)},
        {"a user's file through a link", userLink.c_str(), RTLD_NOW, LM_ID_BASE, true, Load::refused, "",
         refusalLine(userLink, userResolved, notRoots)},
        {"root's file outside the system library folders", "/etc/passwd", RTLD_NOW, LM_ID_BASE, true, Load::refused,
         "", refusalLine("/etc/passwd", fs::canonical("/etc/passwd").string(), notRoots)},
        {"a folder of the system's", "/usr/lib", RTLD_NOW, LM_ID_BASE, true, Load::refused, "",
         refusalLine("/usr/lib", fs::canonical("/usr/lib").string(), notRoots)},
        {"a path that leads nowhere (a probe for an optional module)", missing.c_str(), RTLD_NOW, LM_ID_BASE, true,
         Load::refused, "", std::nullopt},
        {"root's library into a namespace of its own", root.c_str(), RTLD_NOW, LM_ID_NEWLM, true, Load::outOfReach,
         "", refusalLine(root, root, ownNamespace)},
        {"a user's file through a link, into a namespace of its own", userLink.c_str(), RTLD_NOW, LM_ID_NEWLM, true,
         Load::outOfReach, "", refusalLine(userLink, userResolved, ownNamespace)},
        {"a name into a namespace of its own", "libcrypto.so.3", RTLD_NOW, LM_ID_NEWLM, true, Load::outOfReach, "",
         refusalLine("libcrypto.so.3", "libcrypto.so.3", ownNamespace)},
        {"root's library bound to its own dependencies first", root.c_str(), RTLD_NOW | RTLD_DEEPBIND, LM_ID_BASE,
         true, Load::outOfReach, "",
         refusalLine(root, root,
                     "a sealed program loads no library with RTLD_DEEPBIND, whose calls of dlopen would reach the C "
                     "library's before the load wall")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SystemLog::Capture log;
        char resolved[PATH_MAX] = "(untouched)";
        errno = 0;
        EXPECT_EQ(SealedProgramStart::judgeLoad(c.file, c.mode, c.space, c.up, resolved), c.load);
        if (c.load == Load::resolved) {
            EXPECT_EQ(std::string(resolved), c.resolved);
        }
        if (c.load == Load::refused || c.load == Load::outOfReach) {
            EXPECT_EQ(errno, EACCES);
        }
        EXPECT_EQ(log.lines(), c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{});
    }
}

TEST_F(LoadWall, RefusesInAProgramThatLinksItAndSaysWhyToDlerror) {
    // What the program asks itself and what its libraries ask reach the wall alike; a caller that
    // asks dlerror() after a refusal learns why, once, and every other failure is the C library's.
    const Testing::ProgramRun r = run({probe, "open", user, "error", "open", "libtessivane-nowhere.so.9", "quietly", user,
                       "open", root, "error", "quietly", user, "error", "query", user, "query", root, "base",
                       root, "namespace", root, "deep", root});
    EXPECT_EQ(r.status, 0) << r.error;
    const std::vector<std::string> expected{
        "not loaded: " + user + refusedByPath + " [EACCES]",
        "(nothing)",  // told once
        "not loaded: libtessivane-nowhere.so.9: cannot open shared object file: No such file or directory",
        "not loaded",
        "loaded",
        "(nothing)",  // a later load clears an untold refusal, as the C library's calls clear its own
        "not loaded",
        user + refusedByPath,
        "not loaded: " + user + ": file too short",  // a query loads nothing: the C library answers it
        "loaded",
        "loaded",
        "not loaded: " + root + refusedOutOfReach + " [EACCES]",
        "not loaded: " + root + refusedOutOfReach + " [EACCES]",
    };
    EXPECT_EQ(lines(r.output), expected);
}

TEST_F(LoadWall, DlerrorTellsARefusalOnceUnlessACallOfTheCLibraryFailsAfterIt) {
    // A refusal nobody asked about gives way to a newer failure of the C library's, and an older
    // one gives way to the refusal.
    const std::string refusal = user + refusedByPath;
    struct Case {
        const char* name;
        std::vector<std::string> requests;
        std::vector<std::string> lines;  // the last two: what two calls of dlerror() say
    } cases[] = {
        {"a failing dlsym after the refusal",
         {"quietly", user, "symbol", "tessivane_nowhere"},
         {"not loaded", "not found", probe + ": undefined symbol: tessivane_nowhere"}},
        {"a failing dlvsym after the refusal",
         {"quietly", user, "versioned", "getpid", "TESSIVANE_0"},
         {"not loaded", "not found", probe + ": undefined symbol: getpid, version TESSIVANE_0"}},
        {"a failing dlclose after the refusal",
         {"hold", root, "close", "quietly", user, "close"},
         {"loaded", "closed", "not loaded", "not closed", cLibraryAsLoaded() + ": shared object not open"}},
        {"a failing dlinfo after the refusal",
         {"hold", root, "quietly", user, "info"},
         {"loaded", "not loaded", "not answered", "unsupported dlinfo request"}},
        {"a dlsym that succeeds after the refusal",
         {"quietly", user, "symbol", "getpid"},
         {"not loaded", "found", refusal}},
        {"a failing dlsym before the refusal",
         {"symbol", "tessivane_nowhere", "quietly", user},
         {"not found", "not loaded", refusal}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments{probe};
        arguments.insert(arguments.end(), c.requests.begin(), c.requests.end());
        arguments.insert(arguments.end(), {"error", "error"});
        const Testing::ProgramRun r = run(arguments);
        EXPECT_EQ(r.status, 0) << r.error;
        c.lines.push_back("(nothing)");
        EXPECT_EQ(lines(r.output), c.lines);
    }
}

TEST_F(LoadWall, ARefusalInAChildForkedBesideThreadsThatLogRefusalsNeverHangs) {
    // The threads' refusals take the system log's locks; a child forked while one is held keeps
    // it held for ever, so the child's refusal goes to standard error, one line, and never waits.
    // The file's name holds an escape character, which the line shows escaped.
    const fs::path folder = fs::canonical(dir.path());
    const std::string link = (folder / "lib\x1blink.so").string();
    Testing::writeFile(folder / "lib\x1buser.so", "not a library");
    fs::create_symlink(folder / "lib\x1buser.so", link);
    // The probe kills a child still running 30 s after its last fork, well within this limit.
    const Testing::ProgramRun r = run({probe, "fork", link, "100"}, std::chrono::minutes(2));
    EXPECT_EQ(r.status, 0) << r.error;
    EXPECT_EQ(r.output, "100 refused, 0 hung; the threads' refusals were logged\n");
    EXPECT_EQ(r.error, "tessivane-test-load-wall: The library " + (folder / "lib\\x1blink.so").string() +
                           " was not loaded: it leads to " + (folder / "lib\\x1buser.so").string() + ", and " +
                           notRoots + "\n");
}

namespace {

/// A load of libcrypto that would call the C library's dlopen for a provider module, never the
/// program's: the line the probe prints, and whether the user's module ran.
struct ProviderLoad {
    const char* name;
    std::vector<std::string> arguments;
    std::string line;
    bool ran;
};

void expectLoads(const Testing::PlantedModule& planted, std::span<const ProviderLoad> cases) {
    for (const ProviderLoad& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(planted.library.string() + ".ran");
        const Testing::ProgramRun r = run(c.arguments);
        EXPECT_EQ(r.status, 0) << r.error;
        EXPECT_EQ(r.output, c.line + "\n");
        EXPECT_EQ(planted.ran(), c.ran);
    }
}

}  // namespace

TEST_F(LoadWall, NoLibraryLoadsWhereItsOwnCallsOfDlopenWouldPassTheWall) {
    // libcrypto loaded into a namespace of its own, or bound to its own dependencies first, would
    // call the C library's dlopen for a provider module, never the program's.
    const Testing::PlantedModule planted(dir / "user");
    const ProviderLoad cases[] = {
        {"in a namespace of its own", {probe, "namespace-provider", crypto, planted.library.string()},
         "not loaded: " + crypto + refusedOutOfReach + " [EACCES]", false},
        {"bound to its own dependencies first", {probe, "deep-provider", crypto, planted.library.string()},
         "not loaded: " + crypto + refusedOutOfReach + " [EACCES]", false},
    };
    expectLoads(planted, cases);
}

TEST_F(LoadWall, WithoutTheStepSuchALoadRunsTheUsersModule) {
    // What the test above refuses is real: without the step, the same loads run the user's module.
#if defined(TESSIVANE_ADDRESS_SANITIZER)
    GTEST_SKIP() << "AddressSanitizer allows no load into a namespace of its own nor one bound to its own "
                    "dependencies first, so these loads cannot run in a sanitizer build";
#endif
    const Testing::PlantedModule planted(dir / "user");
    const ProviderLoad cases[] = {
        {"in a namespace of its own, without the step",
         {probe, "--without-step", "namespace-provider", crypto, planted.library.string()},
         "not loaded: OpenSSL refused the provider", true},
        {"bound to its own dependencies first, without the step",
         {probe, "--without-step", "deep-provider", crypto, planted.library.string()},
         "not loaded: OpenSSL refused the provider", true},
    };
    expectLoads(planted, cases);
}

TEST_F(LoadWall, AProgramThatTakesTheStepWithoutTheWallDoesNotStart) {
    // Without the wall, or holding it where no library's call reaches it (not exported), a library
    // could load a user's code by its path: the program says so in one line and ends.
    const Testing::PlantedModule planted(dir / "user");
    struct Case {
        const char* name;
        std::string program, line;
    } cases[] = {
        {"without the wall", TESSIVANE_WITHOUT_WALL_PROBE,
         "tessivane-test-without-wall: refusing to start: this program takes the first step of a sealed program "
         "without the load wall; link it with the CMake target TessivaneLoadWall\n"},
        {"holding the wall without exporting it", TESSIVANE_UNEXPORTED_WALL_PROBE,
         "tessivane-test-wall-unexported: refusing to start: this program holds the load wall but does not export "
         "its dlopen, dlmopen and dlerror, so the libraries' calls pass it; link it with the CMake target "
         "TessivaneLoadWall, which brings the linker options\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Testing::ProgramRun r = run({c.program, "open", planted.library.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.error, c.line);
        EXPECT_FALSE(planted.ran());
    }
}
