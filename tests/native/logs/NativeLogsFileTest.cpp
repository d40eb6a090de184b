// The diagnostics file: its two writing roads, repair of damaged files, trimming at the limit,
// privacy, the placement rules, the log's file queue, and two processes writing at once.

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "support/ShutdownTestSupport.h"
#include "TessivaneSensors/native/logs/NativeLogsFileLog.h"
#include "support/TestSupport.h"

// Tests NativeLogs::FileLog, the JSON-lines diagnostics file kept in a subfolder named by the
// bundle identifier under the application-support folder, and the NativeLogs queue that feeds it.
// Each test builds a Placement inside a temporary folder, writes or damages the file directly,
// then checks the bytes after append or read. Damaged lines are replaced by repair rows, a write
// that would pass the limit keeps only the newest rows within half of it, files are private to
// their owner, and placements without a usable identifier are refused. Forked and spawned children
// cover a full disk and two processes appending at once.
extern char** environ;

namespace TessivaneSensors {
namespace {

using Testing::readFile;
using Testing::TempDir;
using Testing::writeFile;
using FileLog = NativeLogs::FileLog;

constexpr const char* identifier = "com.example.sensors";
// Every repair row carries this message when a line of the file could not be parsed as JSON.
constexpr const char* damagedMessage = "A desktop log row was damaged; its text is kept in details.";

FileLog::Placement placementIn(const std::filesystem::path& support, std::string bundle = "Sensors.app",
                               std::optional<std::string> id = std::string(identifier)) {
    // The bundle path sits under /Applications, and the bundle name can be switched to an
    // extension such as Widget.appex; the identifier may be absent or invalid.
    FileLog::Placement placement;
    placement.bundlePath = std::filesystem::path("/Applications") / bundle;
    placement.bundleIdentifier = std::move(id);
    placement.applicationSupportDirectory = support;
    return placement;
}

// This is the path FileLog is expected to use for a placement made by placementIn on
// dir/"support".
std::filesystem::path fileIn(const TempDir& dir) { return dir.path() / "support" / identifier / "diagnostics.jsonl"; }

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // A last line without a line feed is still returned and a trailing line feed adds no empty
    // line, but blank lines in between are kept: "a\n\nb" gives "a", "", "b".
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A row of exactly `bytes` bytes (line feed not counted).
std::string rowOfSize(std::size_t bytes, int id) {
    std::string head = "{\"id\":" + std::to_string(id) + ",\"pad\":\"";
    std::string tail = "\"}";
    // bytes must be at least the head plus the tail; for id 2 the head is 15 characters and the
    // tail 2, so rowOfSize(40, 2) pads with 23 x characters.
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
}

TEST(DiagnosticsFile, EachStartingStateIsRepairedOrExtendedByTheNextWrite) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // absent: no file
        std::vector<std::string> expected;  // lines after writing {"n":1}; "<damaged:TEXT>" marks a repair
    };
    // Each case starts from a different file state and then writes the same one-row batch.
    const Case cases[] = {
        {"missing file", std::nullopt, {"{\"n\":1}"}},
        {"blank lines only", "\n\n", {"{\"n\":1}"}},
        // A healthy file is only extended: its blank lines stay.
        {"rows and blank lines", "{\"a\":1}\n\n[2]\n\n", {"{\"a\":1}", "", "[2]", "", "{\"n\":1}"}},
        {"blank lines and a damaged line", "\n{\"a\":1}\n\nbad\n", {"{\"a\":1}", "<damaged:bad>", "{\"n\":1}"}},
        {"unterminated last row", "{\"a\":1}\n\"text\"", {"{\"a\":1}", "\"text\"", "{\"n\":1}"}},
        {"damaged line", "plain words\n", {"<damaged:plain words>", "{\"n\":1}"}},
        {"damaged unterminated bytes", "{\"a\":1}\n{\"b\":\xff", {"{\"a\":1}", "<damaged:{\"b\":\xef\xbf\xbd>", "{\"n\":1}"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.before) writeFile(fileIn(dir), *c.before);
        FileLog log(placementIn(dir.path() / "support"));
        // append takes a batch of rows that are already serialized; every row ends with a line
        // feed, so the file must end with '\n'.
        log.append({"{\"n\":1}"});
        std::string after = readFile(fileIn(dir));
        ASSERT_EQ(after.back(), '\n');
        auto lines = linesOf(after);
        ASSERT_EQ(lines.size(), c.expected.size()) << after;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const std::string& want = c.expected[i];
            // Expected values of the form <damaged:TEXT> are not compared as text: the line must
            // parse as a repair row whose details hold TEXT, which substr(9, size - 10) cuts out
            // between the 9-character prefix and the closing bracket.
            if (want.rfind("<damaged:", 0) == 0) {
                auto row = NativeAIValue::parse(lines[i]);
                EXPECT_EQ(Testing::textOf(row, "message"), damagedMessage);
                EXPECT_EQ(Testing::textOf(row, "location"), "NativeLogs.FileLog.rows");
                EXPECT_EQ(Testing::textOf(row, "filename"), "TessivaneSensors/utils");
                EXPECT_EQ(Testing::textOf(row, "details"), want.substr(9, want.size() - 10));
                EXPECT_TRUE(row.objectValue()->at("epochMs").integerValue());
                // Repair rows carry a timestamp but a null context.
                EXPECT_EQ(row.objectValue()->at("context").kind(), NativeAIValue::Kind::null);
            } else {
                EXPECT_EQ(lines[i], want);
            }
        }
    }
}

TEST(DiagnosticsFile, HealthyFileIsExtendedInPlaceAndStaysPrivate) {
    TempDir dir;
    FileLog log(placementIn(dir.path() / "support"));
    log.append({"{\"n\":1}", "{\"n\":2}"});
    struct stat before {};
    ASSERT_EQ(::stat(fileIn(dir).c_str(), &before), 0);
    log.append({"{\"n\":3}"});
    struct stat after {};
    ASSERT_EQ(::stat(fileIn(dir).c_str(), &after), 0);
    // The same inode before and after shows the file was appended to rather than rewritten through
    // a new file.
    EXPECT_EQ(before.st_ino, after.st_ino);  // appended, not replaced
    EXPECT_EQ(readFile(fileIn(dir)), "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
    // Mode 0600 on the file and 0700 on its folder: only the owner can read the file or enter the
    // folder.
    EXPECT_EQ(after.st_mode & 0777, 0600u);
    struct stat folder {};
    ASSERT_EQ(::stat(fileIn(dir).parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    auto value = log.read();
    EXPECT_EQ(value.objectValue()->at("maximumBytes").integerValue(), 1000000);
    // 24 bytes are three 7-byte rows plus their line feeds; 1000000 is the limit that applies when
    // the placement gives none.
    EXPECT_EQ(value.objectValue()->at("bytes").integerValue(), 24);
    EXPECT_EQ(value.objectValue()->at("entries").arrayValue()->size(), 3u);
}

TEST(DiagnosticsFile, ABatchThatDoesNotFitOnTheDiskLeavesNoHalfRow) {
    // A file-size limit stands for a full disk: the write stops part-way through the batch.
    TempDir dir;
    {
        FileLog log(placementIn(dir.path() / "support"));
        log.append({"{\"n\":1}"});
    }
    const std::string before = readFile(fileIn(dir));
    // Only the child changes its own file-size limit, so the parent's later reads are not
    // affected.
    const pid_t child = Testing::forkWhenQuiet();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // The limit leaves 10 bytes past the existing 8-byte row, while the batch needs 82 bytes
        // (two 40-byte rows and their line feeds), so the write stops part-way; ignoring SIGXFSZ
        // makes the oversized write fail with an error instead of ending the process.
        rlimit room{before.size() + 10, before.size() + 10};
        // Exit code 3 tells the parent that the limit could not be set, so the case was never
        // tried.
        if (::setrlimit(RLIMIT_FSIZE, &room) != 0) ::_exit(3);
        FileLog log(placementIn(dir.path() / "support"));
        try {
            log.append({rowOfSize(40, 2), rowOfSize(40, 3)});
        } catch (const std::exception&) {
            ::_exit(0);  // the failure is reported; what matters is the file
        }
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the short write went unnoticed; 3: no file-size limit";
    // The file must be byte-for-byte what it was before, with neither a row nor part of one added.
    EXPECT_EQ(readFile(fileIn(dir)), before);
}

TEST(DiagnosticsFile, FullFileKeepsTheNewestRowsWithinHalfTheLimit) {
    TempDir dir;
    // 999 rows of 1000 bytes (with line feeds) and one of 990: the limit but for ten bytes.
    std::string full;
    for (int i = 0; i < 999; ++i) (full += rowOfSize(999, i)) += '\n';
    (full += rowOfSize(989, 999)) += '\n';
    writeFile(fileIn(dir), full);
    FileLog log(placementIn(dir.path() / "support"));

    // The file holds 999990 bytes and this 20-byte row would bring it to 1000010, over the limit,
    // so the write trims. 990 + 20 + 498 × 1000 = 499010 fits in half the limit, while a 499th row
    // would make 500010, so the kept rows are ids 501 to 998 and then 999.
    log.append({rowOfSize(19, -1)});  // 20 bytes: does not fit
    auto lines = linesOf(readFile(fileIn(dir)));
    // kept rows + batch within 500000 bytes: 498 rows of 1000, the one of 990, and 20.
    ASSERT_EQ(lines.size(), 500u);
    EXPECT_EQ(lines.front(), rowOfSize(999, 501));
    EXPECT_EQ(lines[lines.size() - 2], rowOfSize(989, 999));
    EXPECT_EQ(lines.back(), rowOfSize(19, -1));

    // A batch larger than half the limit leaves nothing of the old rows.
    std::vector<std::string> big;
    for (int i = 0; i < 600; ++i) big.push_back(rowOfSize(999, 100000 + i));  // 600000 bytes
    // 600000 bytes exceed the 500000 half but not the 1000000 limit, so the batch is written and
    // every older row is dropped.
    log.append(big);
    lines = linesOf(readFile(fileIn(dir)));
    ASSERT_EQ(lines.size(), 600u);
    EXPECT_EQ(lines.front(), big.front());

    // A batch beyond the whole limit is refused and the file is left alone.
    std::vector<std::string> huge(1001, rowOfSize(999, 7));
    try {
        // 1001 rows of 1000 bytes make 1001000 bytes, more than the limit on their own, so append
        // throws and the 600 rows stay.
        log.append(huge);
        FAIL() << "an oversized batch was written";
    } catch (const NativeAIError& e) {
        EXPECT_EQ(e.message(), "Desktop log batch exceeds its 1000000-byte limit.");
    }
    EXPECT_EQ(linesOf(readFile(fileIn(dir))).size(), 600u);
}

TEST(DiagnosticsFile, FileOverTheLimitFailsToReadButIsTrimmedByTheNextWrite) {
    TempDir dir;
    std::string over;
    int count = 0;
    while (over.size() <= 1000000) (over += rowOfSize(999, count++)) += '\n';
    // The loop stops only once the text passes 1000000: after 1000 rows it is exactly 1000000, so
    // a 1001st row makes 1001000 and count ends at 1001.
    writeFile(fileIn(dir), over);
    FileLog log(placementIn(dir.path() / "support"));
    try {
        log.read();
        FAIL() << "an oversized file was read";
    } catch (const NativeAIError& e) {
        EXPECT_EQ(e.message(), "Desktop log exceeds its 1000000-byte limit.");
    }
    // The failed read leaves the oversized file untouched.
    EXPECT_EQ(readFile(fileIn(dir)), over);

    // The next append trims the file to at most half the limit, keeping the newest old rows ahead
    // of the new one; the row just before it is the last one written, id count - 1.
    log.append({"{\"n\":\"new\"}"});
    std::string after = readFile(fileIn(dir));
    EXPECT_LE(after.size(), 500000u);
    auto lines = linesOf(after);
    EXPECT_EQ(lines.back(), "{\"n\":\"new\"}");
    EXPECT_EQ(lines[lines.size() - 2], rowOfSize(999, count - 1));
    // Trimming cuts only at line boundaries, so every kept line still parses.
    for (auto& line : lines) EXPECT_NO_THROW(NativeAIValue::parse(line));
    EXPECT_NO_THROW(log.read());
}

TEST(DiagnosticsFile, ReadingReplacesDamagedLinesButLeavesTheFileAsItWas) {
    TempDir dir;
    writeFile(fileIn(dir), "{\"a\":1}\nnot json\n");
    FileLog log(placementIn(dir.path() / "support"));
    // The read returns the damaged line as a repair row whose details keep its text, but it does
    // not write that repair back.
    auto value = log.read();
    auto entries = *value.objectValue()->at("entries").arrayValue();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(Testing::textOf(entries[1], "details"), "not json");
    EXPECT_EQ(readFile(fileIn(dir)), "{\"a\":1}\nnot json\n");
}

TEST(DiagnosticsFile, PlacementWithoutAUsableIdentifierRefusesEveryOperation) {
    TempDir dir;
    // Identifiers of ".." or ".", one with a slash, an empty or absent one, and an extension
    // bundle must all be refused.
    const std::pair<const char*, FileLog::Placement> cases[] = {
        {"dot dot", placementIn(dir.path(), "Sensors.app", "..")},
        {"dot", placementIn(dir.path(), "Sensors.app", ".")},
        {"slash", placementIn(dir.path(), "Sensors.app", "com/example")},
        {"empty", placementIn(dir.path(), "Sensors.app", "")},
        {"none", placementIn(dir.path(), "Sensors.app", std::nullopt)},
        {"extension", placementIn(dir.path(), "Widget.appex")},
    };
    for (auto& [name, placement] : cases) {
        SCOPED_TRACE(name);
        FileLog log(placement);
        // fileURL, append and read are each tried, and each must throw the same error.
        for (auto& operation : std::vector<std::function<void()>>{[&] { log.fileURL(); }, [&] { log.append({"1"}); },
                                                                  [&] { log.read(); }}) {
            try {
                operation();
                ADD_FAILURE() << "accepted";
            } catch (const NativeAIError& e) {
                EXPECT_EQ(e.message(), "Desktop log files require a main application bundle identifier.");
            }
        }
    }
    // The refused placements created nothing inside the temporary folder.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DiagnosticsFile, SymbolicLinkInPlaceOfTheFileIsRefused) {
    TempDir dir;
    writeFile(dir / "elsewhere", "{\"keep\":1}\n");
    std::filesystem::create_directories(fileIn(dir).parent_path());
    // A link to another file takes the place of the diagnostics file.
    std::filesystem::create_symlink(dir / "elsewhere", fileIn(dir));
    FileLog log(placementIn(dir.path() / "support"));
    EXPECT_THROW(log.append({"{\"n\":1}"}), NativeErrorException);
    // The linked file keeps its contents, so append wrote nothing through the link.
    EXPECT_EQ(readFile(dir / "elsewhere"), "{\"keep\":1}\n");
}

// ---- the log's file queue ----

class DiagnosticsFileQueue : public ::testing::Test {
protected:
    void SetUp() override { setClientConfig(Testing::offlineConfig()); }
    void TearDown() override { Testing::settleReports(); }
};

TEST_F(DiagnosticsFileQueue, StoredRowsReachTheFileInOrder) {
    TempDir dir;
    // NativeLogs shares ownership of the FileLog and writes its rows to it through its own file
    // queue.
    NativeLogs logs(std::make_shared<FileLog>(placementIn(dir.path())));
    for (int i = 0; i < 50; ++i)
        logs.append(NativeAIValue::object({{"level", NativeAIValue::string("info")}, {"i", NativeAIValue::integer(i)}}),
                    100000, false);
    // A value that is not an object is stored too and comes back from the file unchanged.
    logs.append(NativeAIValue::string("bare"), 100000);
    // waitForFile waits until rows already appended have been written, so readFile sees all 51
    // rows in append order.
    logs.waitForFile();
    auto file = logs.readFile();
    auto entries = *file.objectValue()->at("entries").arrayValue();
    ASSERT_EQ(entries.size(), 51u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(entries[i].objectValue()->at("i").integerValue(), i);
    EXPECT_EQ(entries[50], NativeAIValue::string("bare"));
}

TEST_F(DiagnosticsFileQueue, ExtensionsAndBareProgramsKeepRowsInMemoryOnly) {
    TempDir dir;
    FileLog::Placement bare = placementIn(dir.path());
    // With no bundle path, the placement stands for a program outside any bundle.
    bare.bundlePath.reset();
    for (auto& placement : {placementIn(dir.path(), "Widget.appex"), bare}) {
        NativeLogs logs(std::make_shared<FileLog>(placement));
        logs.append(NativeAIValue::object({{"level", NativeAIValue::string("info")}}), 100000);
        logs.waitForFile();
        // The row stays in memory, while the empty folder checked below shows that neither
        // placement made a file.
        EXPECT_EQ(logs.currentEntries().size(), 1u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST_F(DiagnosticsFileQueue, FirstWriteFailureIsRecordedAndSwitchesTheFileOff) {
    TempDir dir;
    // The application-support path is a file, so the folder cannot be made.
    writeFile(dir / "support", "");
    // The support path given here is the plain file just written.
    NativeLogs logs(std::make_shared<FileLog>(placementIn(dir / "support")));
    logs.append(NativeAIValue::object({{"level", NativeAIValue::string("info")}}), 100000);
    logs.waitForFile();
    auto rows = logs.currentEntries();
    // The memory now holds the stored row plus an error row for the failed flush, filed at
    // location NativeLogs.flushFile.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(Testing::textOf(rows[1], "location"), "NativeLogs.flushFile");
    EXPECT_EQ(Testing::textOf(rows[1], "level"), "error");
    EXPECT_NE(Testing::textOf(rows[1], "message").find("create folder"), std::string::npos);
    EXPECT_THROW(logs.readFile(), NativeErrorException);

    // Even once the folder could be made, nothing more is written in this process.
    std::filesystem::remove(dir / "support");
    logs.append(NativeAIValue::object({{"level", NativeAIValue::string("info")}}), 100000);
    logs.waitForFile();
    // The support path does not come back as a folder, so no write to it was attempted.
    EXPECT_FALSE(std::filesystem::exists(dir / "support"));
    EXPECT_THROW(logs.readFile(), NativeErrorException);
}

// ---- two processes ----

// The test runs itself again in two children, which append numbered rows one batch at a time
// (the children's part, chosen by their environment, is no test of its own).
TEST(DiagnosticsFile, TwoProcessesAppendingAtOnceLoseNothing) {
    // These variables are set only in the spawned children; when both are present, this run does
    // the child's part.
    const char* childSupport = std::getenv("TESSIVANE_FILE_CHILD_SUPPORT");
    const char* childTag = std::getenv("TESSIVANE_FILE_CHILD_TAG");
    if (childSupport && childTag) {
        FileLog log(placementIn(childSupport));
        // Each row is its own append, so the two children's writes interleave in the shared file.
        for (int i = 0; i < 40; ++i)
            log.append({"{\"tag\":\"" + std::string(childTag) + "\",\"i\":" + std::to_string(i) + "}"});
        // Returning without a failure lets the child's test run pass, so it exits with status 0.
        return;
    }
    TempDir dir;
    std::vector<pid_t> children;
    for (const char* tag : {"a", "b"}) {
        std::string support = "TESSIVANE_FILE_CHILD_SUPPORT=" + (dir.path() / "support").string();
        std::string tagEnv = std::string("TESSIVANE_FILE_CHILD_TAG=") + tag;
        std::vector<std::string> env;
        // Each child gets the parent's environment plus the two variables.
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(support);
        env.push_back(tagEnv);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // /proc/self/exe names the running test binary, and the filter makes each child run only
        // this test.
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=DiagnosticsFile.TwoProcessesAppendingAtOnceLoseNothing";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t pid = 0;
        // posix_spawn is given the environment built above, so each child takes the child branch
        // at the top.
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child whose part failed exits with a nonzero status.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    std::map<std::string, std::vector<std::int64_t>> seen;
    for (auto& line : linesOf(readFile(dir.path() / "support" / identifier / "diagnostics.jsonl"))) {
        auto row = NativeAIValue::parse(line);
        // Rows are grouped by tag in file order.
        seen[Testing::textOf(row, "tag")].push_back(*row.objectValue()->at("i").integerValue());
    }
    ASSERT_EQ(seen.size(), 2u);
    for (auto& [tag, numbers] : seen) {
        ASSERT_EQ(numbers.size(), 40u) << tag;
        // Each tag must hold all 40 numbers, 0 to 39 in order: no row from either process was
        // lost, and each process's rows kept their order.
        for (std::size_t i = 0; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], static_cast<std::int64_t>(i)) << tag;
    }
}

}  // namespace
}  // namespace TessivaneSensors
