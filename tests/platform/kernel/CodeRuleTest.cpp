// The rule of running code judged on a process folder of the test's own: its maps and pagemap
// files written here, so that every line and every page entry is the case's.

#include "TessivaneSensors/platform/kernel/CodeRule.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/UniqueFd.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using namespace TessivaneSensors::Testing;
namespace fs = std::filesystem;
using CodeRule::Finding;

namespace {

const std::uint64_t pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));

/// A page's entry in a pagemap: in memory, swapped out, and a page of the file (not a private copy).
constexpr std::uint64_t present = 1ull << 63, swapped = 1ull << 62, filePage = 1ull << 61;

/// A process's /proc folder as the rule reads it: its maps (when given) and a pagemap with an
/// entry for every page below 16 MiB, all empty but `entries` (address, entry).
class ProcFolder {
public:
    explicit ProcFolder(const std::string* maps, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& entries = {},
                        bool withPagemap = true) {
        if (maps) writeFile(dir_ / "maps", *maps);
        if (withPagemap) {
            const UniqueFd pagemap(::open((dir_ / "pagemap").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            EXPECT_TRUE(pagemap);
            EXPECT_EQ(::ftruncate(pagemap.get(), static_cast<off_t>((16u << 20) / pageSize * 8)), 0);
            for (const auto& [address, entry] : entries)
                EXPECT_EQ(::pwrite(pagemap.get(), &entry, sizeof entry, static_cast<off_t>(address / pageSize * 8)), 8);
        }
        folder_ = UniqueFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        EXPECT_TRUE(folder_);
    }
    int get() const { return folder_.get(); }

private:
    TempDir dir_;
    UniqueFd folder_;
};

const std::string mainPath = "/opt/App.app/Contents/MacOS/App";
const CodeRule::MainExecutable mainExecutable{mainPath.data(), mainPath.size(), CodeRule::deviceNumber(0xfe, 0), 247498};

/// A verdict with what it names and says, copied out of the workspace.
struct Judged {
    Finding finding;
    std::string path;
    std::string message;
};

Judged judge(const ProcFolder& proc, std::uint64_t startCode, std::uint64_t endCode,
             std::size_t workspaceSize = 256 * 1024) {
    std::vector<char> workspace(workspaceSize);
    const CodeRule::Verdict verdict =
        CodeRule::judgeProcess(proc.get(), mainExecutable, startCode, endCode, {workspace.data(), workspace.size()});
    char text[8192];
    return {verdict.finding, std::string(verdict.path, verdict.pathLength),
            std::string(text, CodeRule::describe(verdict, "the peer", text, sizeof text))};
}

/// A maps line of the file at `path`, executable, at 0x900000: its device and inode as `st` gives them.
std::string libraryLine(const std::string& path, dev_t device, ino_t inode, const char* mark = "") {
    char line[512];
    std::snprintf(line, sizeof line, "00900000-00980000 r-xp 00000000 %02x:%02x %llu   %s%s\n", ::major(device),
                  ::minor(device), static_cast<unsigned long long>(inode), path.c_str(), mark);
    return line;
}

/// The system's own file of the C library's maths library, with every link resolved; empty when
/// this machine has none in its multiarch or 64-bit library folder.
fs::path systemLibrary() {
    for (const char* folder : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64"}) {
        std::error_code error;
        const fs::path resolved = fs::canonical(fs::path(folder) / "libm.so.6", error);
        if (!error) return resolved;
    }
    return {};
}

}  // namespace

TEST(CodeRule, JudgesEachMapsLineAndCodePageByTheRule) {
    // The executable's data and code, its heap and stack, and the kernel's pages.
    const std::string head =
        "00400000-00420000 r--p 00000000 fe:00 247498                     /opt/App.app/Contents/MacOS/App\n"
        "00420000-00480000 r-xp 00020000 fe:00 247498                     /opt/App.app/Contents/MacOS/App\n"
        "00480000-00490000 rw-p 00080000 fe:00 247498                     /opt/App.app/Contents/MacOS/App\n"
        "00490000-004b0000 rw-p 00000000 00:00 0                          [heap]\n"
        "7ffd1e1d0000-7ffd1e1f2000 rw-p 00000000 00:00 0                  [stack]\n"
        "7ffd1e1f2000-7ffd1e1f4000 r-xp 00000000 00:00 0                  [vdso]\n"
        "ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0          [vsyscall]\n";
    const fs::path library = systemLibrary();
    struct stat st {};
    const bool withLibrary = !library.empty() && ::stat(library.c_str(), &st) == 0;
    const std::string libraryPath = library.string();

    struct Case {
        std::string name;
        std::string maps;
        Finding finding;
        std::string named = "";    // the mapping the verdict names
        std::string message = "";  // part of what describe() says
        std::vector<std::pair<std::uint64_t, std::uint64_t>> pages = {};
        std::uint64_t startCode = 0x420100, endCode = 0x47ff00;
    };
    std::vector<Case> cases = {
        {"the executable and the kernel's pages", head, Finding::byTheRule, "", "runs only code the rule accepts"},
        {"anonymous executable memory", head + "00900000-00910000 rwxp 00000000 00:00 0 \n", Finding::anonymousCode, "",
         "the peer runs anonymous executable memory"},
        {"user-space probes", head + "00900000-00910000 r-xp 00000000 00:00 0      [uprobes]\n", Finding::anonymousCode,
         "[uprobes]", "anonymous executable memory ([uprobes])"},
        {"a written page of the executable's code", head, Finding::changedCode, mainPath,
         "the peer runs changed code in its mapping of " + mainPath + " (" + std::to_string(pageSize / 1024) +
             " kB private)",
         {{0x430000, present}}},
        {"a written page swapped out", head, Finding::changedCode, mainPath, "changed code", {{0x47ffff, swapped}}},
        // Pages of the file itself, written back or not (a program on tmpfs), are its code.
        {"the file's own pages", head, Finding::byTheRule, "", "", {{0x420000, present | filePage}}},
        {"a written page of the executable's data", head, Finding::byTheRule, "", "", {{0x400000, present}}},
        {"a memory file", head + "00900000-00910000 r-xp 00000000 00:01 1033     /memfd:payload (deleted)\n",
         Finding::deletedFile, "/memfd:payload", "runs code from /memfd:payload (deleted), a file removed or replaced"},
        {"a library of the user's", head + "00900000-00910000 r-xp 00000000 103:02 77   /home/u/my lib.so\n",
         Finding::foreignFile, "/home/u/my lib.so", "the peer runs code from /home/u/my lib.so"},
        // The same path and inode on another device is another file (one of the user's, mounted
        // over the sealed path in a mount namespace of its own).
        {"the executable's path and inode on another device",
         head + "00900000-00910000 r-xp 00000000 00:2a 247498   /opt/App.app/Contents/MacOS/App\n",
         Finding::foreignFile, mainPath, "runs code from " + mainPath},
        {"the executable removed since it was mapped",
         "00420000-00480000 r-xp 00020000 fe:00 247498   /opt/App.app/Contents/MacOS/App (deleted)\n",
         Finding::deletedFile, mainPath, "(deleted)"},
        {"a code range outside the executable", head, Finding::outsideCodeRange, "",
         "the peer does not run the code of its sealed executable", {}, 0x900000, 0x910000},
        {"a code range that runs past it", head, Finding::outsideCodeRange, "", "does not run the code", {}, 0x420100,
         0x480100},
        {"no code range", head, Finding::codeRangeUnknown, "", "the peer's code range is not known", {}, 0, 0},
        // A sealed file named by a repointed exe link but not mapped at all.
        {"the executable not mapped", "7ffd1e1f2000-7ffd1e1f4000 r-xp 00000000 00:00 0   [vdso]\n",
         Finding::outsideCodeRange, "", ""},
        // Any line the kernel would not write refuses the whole map, executable or not.
        {"a range without its end", head + "00900000 r-xp 00000000 fe:00 1 /x\n", Finding::malformed, "",
         "the peer's memory map is malformed"},
        {"a device without its colon", head + "00900000-00910000 r-xp 00000000 fe00 1 /x\n", Finding::malformed},
        {"an inode that is no number", head + "00900000-00910000 r--p 00000000 fe:00 1x /x\n", Finding::malformed},
        {"an address beyond 64 bits", head + "10000000000000000-10000000000000001 r--p 00000000 00:00 0\n",
         Finding::malformed},
        {"an inode beyond 64 bits", head + "00900000-00910000 r--p 00000000 00:00 18446744073709551616\n",
         Finding::malformed},
        {"data without its offset", head + "00900000-00910000 rw-p fe:00 0\n", Finding::malformed},
        {"an offset that is no number", head + "00900000-00910000 rw-p 0000g000 fe:00 0\n", Finding::malformed},
        {"permissions of three letters", head + "00900000-00910000 r-x 00000000 fe:00 1 /x\n", Finding::malformed},
        {"a count of smaps", head + "Anonymous:             0 kB\n", Finding::malformed},
        {"a word", "hello\n" + head, Finding::malformed},
        {"an empty map: the process is exiting", "", Finding::exiting, "", "the peer is exiting"},
    };
    if (withLibrary) {
        cases.push_back({"a system library, the file at its path", head + libraryLine(libraryPath, st.st_dev, st.st_ino),
                         Finding::byTheRule});
        cases.push_back({"a system library replaced since it was mapped",
                         head + libraryLine(libraryPath, st.st_dev, st.st_ino + 1), Finding::replacedFile, libraryPath,
                         "runs code from " + libraryPath + ", which is not the file at that path"});
        cases.push_back({"a file at a system library's path on another device (mounted there)",
                         head + libraryLine(libraryPath, ::makedev(0, 4242), st.st_ino), Finding::replacedFile,
                         libraryPath, "not the file at that path"});
        cases.push_back({"a system library removed since it was mapped",
                         head + libraryLine(libraryPath, st.st_dev, st.st_ino, " (deleted)"), Finding::deletedFile,
                         libraryPath, "(deleted)"});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcFolder proc(&c.maps, c.pages);
        const Judged judged = judge(proc, c.startCode, c.endCode);
        EXPECT_EQ(judged.finding, c.finding);
        EXPECT_EQ(judged.path, c.named);
        EXPECT_NE(judged.message.find(c.message), std::string::npos) << judged.message;
    }
    if (!withLibrary) GTEST_SKIP() << "no system library was found to judge its mappings; the rule's other cases were judged";
}

TEST(CodeRule, SaysWhyItCannotJudge) {
    const std::string maps = "00420000-00480000 r-xp 00020000 fe:00 247498   /opt/App.app/Contents/MacOS/App\n";
    EXPECT_EQ(judge(ProcFolder(nullptr), 0x420000, 0x480000).finding, Finding::mapsUnreadable);
    EXPECT_EQ(judge(ProcFolder(&maps, {}, false), 0x420000, 0x480000).finding, Finding::pagesUnreadable);
    // The maps, and as much again for the regions and a look at an overlayfs file.
    std::string large;
    while (large.size() < 8192) large += maps;
    const ProcFolder proc(&large);
    EXPECT_EQ(judge(proc, 0x420000, 0x480000, large.size()).finding, Finding::needsLargerWorkspace);
    EXPECT_EQ(judge(proc, 0x420000, 0x480000, 2 * large.size() - 1).finding, Finding::needsLargerWorkspace);
    EXPECT_EQ(judge(proc, 0x420000, 0x480000, 4 * large.size()).finding, Finding::byTheRule);
}

TEST(CodeRule, NamesWhatItFindsOfItselfAsItsAndOfAPeerAsThePeers) {
    char text[256];
    const auto said = [&](Finding finding, const char* subject) {
        return std::string(text, CodeRule::describe({finding}, subject, text, sizeof text));
    };
    EXPECT_EQ(said(Finding::pagesUnreadable, "it"), "its code pages cannot be examined");
    EXPECT_EQ(said(Finding::pagesUnreadable, "the peer"), "the peer's code pages cannot be examined");
    EXPECT_EQ(said(Finding::mapsUnreadable, "it"), "its memory map cannot be read");
}

TEST(CodeRule, ReadsTheFieldsOfAMapsLine) {
    struct Case {
        const char* text;
        std::uint64_t start, end;
        bool executable;
        std::uint64_t device, inode;
        const char* path;
        bool deleted;
    } cases[] = {
        {"7f58294aa000-7f58294d0000 r-xp 00028000 fe:00 332835    /usr/lib/x86_64-linux-gnu/libc.so.6", 0x7f58294aa000,
         0x7f58294d0000, true, CodeRule::deviceNumber(0xfe, 0), 332835, "/usr/lib/x86_64-linux-gnu/libc.so.6", false},
        {"7f5829700000-7f5829701000 rw-p 00000000 103:02 77   /home/u/my lib.so (deleted)", 0x7f5829700000,
         0x7f5829701000, false, CodeRule::deviceNumber(0x103, 2), 77, "/home/u/my lib.so", true},
        {"7f5829600000-7f5829601000 rwxp 00000000 00:00 0 ", 0x7f5829600000, 0x7f5829601000, true, 0, 0, "", false},
        {"ffffffffff600000-ffffffffff601000 --xp 00000000 00:00 0                  [vsyscall]", 0xffffffffff600000,
         0xffffffffff601000, true, 0, 0, "[vsyscall]", false},
        // The mark follows a path; a path of the mark alone is a name.
        {"1-2 r--p 0 0:0 1 / (deleted)", 1, 2, false, 0, 1, "/", true},
        {"1-2 r--p 0 0:0 1  (deleted)", 1, 2, false, 0, 1, "(deleted)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        CodeRule::Line line;
        ASSERT_TRUE(CodeRule::parseLine(c.text, std::char_traits<char>::length(c.text), line));
        EXPECT_EQ(line.start, c.start);
        EXPECT_EQ(line.end, c.end);
        EXPECT_EQ(line.executable, c.executable);
        EXPECT_EQ(line.device, c.device);
        EXPECT_EQ(line.inode, c.inode);
        EXPECT_EQ(std::string(line.path, line.pathLength), c.path);
        EXPECT_EQ(line.deleted, c.deleted);
    }
}

TEST(CodeRule, KnowsTheSystemLibraryFoldersByTheirPathAlone) {
    for (const char* path : {"/usr/lib/libz.so", "/lib64/ld-linux-x86-64.so.2", "/usr/local/lib/x.so"})
        EXPECT_TRUE(CodeRule::inSystemFolder(path)) << path;
    for (const char* path : {"/usr/libexec/x", "/home/u/lib/x.so", "/usr/lib/../../tmp/x.so", "/usr/lib/./x.so",
                             "/usr/lib/", "/tmp/x"})
        EXPECT_FALSE(CodeRule::inSystemFolder(path)) << path;
}
