/*
 * Tests the UserDefaults preference store against real files in temporary folders. Values set in
 * memory are visible at once. They reach a per-domain plist file through synchronize or the
 * store's own writer thread, and other instances and processes read them back from there.
 * FailureRecorder installs a reporter so each test can count the failures the store reports, by
 * kind. TestHooks run test code after a read, before the file is replaced, or in place of the
 * folder flush, to simulate rewriting programs, crashes and failing disks. Some tests fork
 * children, and when run as root some run them as the user nobody.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/prefs/PropertyListBinary.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"
#include "support/NestedPropertyLists.h"
#include "support/PrivateConfigHome.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using Testing::TempDir;
using Testing::modeOf;
namespace fs = std::filesystem;

namespace {

// Counts only the folder's direct entries whose names start with prefix. directory_iterator throws
// if the folder does not exist.
std::size_t countEntriesStartingWith(const fs::path& folder, std::string_view prefix) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(prefix)) ++count;
    }
    return count;
}

/// Runs `body` in a child forked from a quiet moment and returns the child's id.
template <class Body>
pid_t forkChild(Body body) {
    // forkWhenQuiet gives 0 in the child. _exit ends the child without static destructors or
    // atexit handlers, so state copied from the parent, such as the test framework, is not torn
    // down twice.
    const pid_t pid = Testing::forkWhenQuiet();
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return pid;
}

std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// Gives the child's exit code, or -1 if it did not exit normally, for example when killed by a
// signal.
int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// Collects what the store reports while it lives, then puts the previous reporter back.
class FailureRecorder {
public:
    // previous_ is declared last, so mutex_ and failures_ exist before the reporter that uses them
    // is installed. setFailureReporter hands back the previous reporter, which is kept to be
    // restored.
    FailureRecorder()
        : previous_(UserDefaults::setFailureReporter([this](const UserDefaults::Failure& failure) {
              std::lock_guard guard(mutex_);
              failures_.push_back(failure);
          })) {}
    // Putting the previous reporter back keeps one test's recorder from seeing another's failures.
    ~FailureRecorder() { UserDefaults::setFailureReporter(std::move(previous_)); }
    // Returns a copy taken under the lock, so callers can go through it while new reports keep
    // arriving.
    std::vector<UserDefaults::Failure> failures() {
        std::lock_guard guard(mutex_);
        return failures_;
    }
    // A bool adds as 0 or 1, so this counts the matching failures.
    std::size_t count(UserDefaults::Failure::Kind kind) {
        std::size_t n = 0;
        for (const auto& failure : failures()) n += failure.kind == kind;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<UserDefaults::Failure> failures_;
    UserDefaults::FailureReporter previous_;
};

/// Runs `body` in a child process as the user nobody; its exit status, or -1.
int runAsNobody(const std::function<bool()>& body) {
    const pid_t pid = Testing::forkWhenQuiet();
    if (pid == 0) {
        // Groups are dropped while still privileged. setgid must come before setuid, because once
        // the user id is nobody the group can no longer be changed. Status 126 marks a failed
        // drop, apart from the body's 0 or 1.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
        ::_exit(body() ? 0 : 1);
    }
    return waitFor(pid);
}

// The copies the store sets aside for domain "d" when its file is damaged.
std::size_t damagedCopies(const fs::path& folder) { return countEntriesStartingWith(folder, "d.plist.damaged-"); }

}  // namespace

TEST(UserDefaults, StoresPrivatelyAndSharesThroughTheFile) {
    TempDir temp;
    const fs::path folder = temp / "prefs";
    {
        UserDefaults writer(folder, "com.example.app");
        writer.set(PropertyList(true), "sensorsEnabled.v1");
        writer.set(PropertyList("abc"), "sessionId");
        writer.set(PropertyList(PropertyList::Dictionary{{"n", 1}}), "nested");
        // Setting nullopt removes the key, so only two keys remain.
        writer.set(std::nullopt, "nested");
        EXPECT_TRUE(writer.synchronize());
    }
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "com.example.app.plist"), 0600u);

    UserDefaults reader(folder, "com.example.app");
    EXPECT_EQ(reader.object("sensorsEnabled.v1"), PropertyList(true));
    EXPECT_EQ(reader.object("sessionId"), PropertyList("abc"));
    EXPECT_EQ(reader.object("nested"), std::nullopt);
    EXPECT_EQ(reader.dictionaryRepresentation().size(), 2u);

    // A write by another object (another process alike) is seen by the next read.
    UserDefaults(folder, "com.example.app").set(PropertyList(7), "sessionId");
    EXPECT_EQ(reader.object("sessionId"), PropertyList(7));

    // An existing folder with loose permissions is tightened before use.
    const fs::path loose = temp / "loose";
    fs::create_directory(loose);
    ::chmod(loose.c_str(), 0755);
    // The first write into a folder created with 0755 must leave it at 0700.
    UserDefaults(loose, "d").set(PropertyList(1), "k");
    EXPECT_EQ(modeOf(loose), 0700u);
}

TEST(UserDefaults, RefusesDomainNamesThatLeaveTheFolder) {
    TempDir temp;
    const fs::path folder = temp / "prefs";
    // Empty, parent references, separators, absolute paths, hidden names and control characters
    // are all refused.
    for (const char* name : {"", "..", "../escape", "a/b", "/etc/passwd", ".hidden", "nul\x01"}) {
        EXPECT_FALSE(UserDefaults::isValidDomainName(name)) << name;
        UserDefaults defaults(folder, name);
        defaults.set(PropertyList(1), "k");
        EXPECT_FALSE(defaults.synchronize()) << name;
        // Even the in-memory value is not kept under an invalid domain.
        EXPECT_EQ(defaults.object("k"), std::nullopt) << name;
        // Whole-domain writes under an invalid name are dropped too.
        defaults.setPersistentDomain({{"k", 1}}, name);
        EXPECT_EQ(defaults.persistentDomain(name), std::nullopt);
    }
    EXPECT_FALSE(fs::exists(temp / "escape.plist"));
    // Not even the preferences folder is created.
    EXPECT_FALSE(fs::exists(folder)) << "nothing may have been written";
    EXPECT_TRUE(UserDefaults::isValidDomainName("com.zarvik.orvanta_sensors-2"));
}

TEST(UserDefaults, RefusedValueFailsAloneAndIsReported) {
    TempDir temp;
    FailureRecorder recorder;
    UserDefaults defaults(temp / "prefs", "d");
    defaults.set(PropertyList("old"), "k");
    ASSERT_TRUE(defaults.synchronize());
    // Four refusals: invalid UTF-8 text, an overlong NUL inside an array, an invalid key, and an
    // infinite date.
    defaults.set(PropertyList(std::string("bad \xff text")), "k");
    defaults.set(PropertyList(PropertyList::Array{std::string("\xc0\x80")}), "k");
    defaults.set(PropertyList(1), std::string("bad\xff key"));
    defaults.set(PropertyList(PropertyList::Date{std::numeric_limits<double>::infinity()}), "k");
    defaults.set(PropertyList("unrelated"), "other");
    // A refused set leaves the earlier value in place; it neither clears nor replaces it.
    EXPECT_EQ(defaults.object("k"), PropertyList("old"));
    // The refusals poison nothing: the other write is stored and reported as stored.
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(temp / "prefs", "d").object("other"), PropertyList("unrelated"));
    EXPECT_EQ(UserDefaults(temp / "prefs", "d").object("k"), PropertyList("old"));
    // One report per refused set, and nothing else is reported.
    ASSERT_EQ(recorder.count(UserDefaults::Failure::Kind::refusedValue), 4u);
    EXPECT_EQ(recorder.failures().front().key, "k");
    EXPECT_EQ(recorder.failures().size(), 4u);
}

TEST(UserDefaults, StoresAnyTextAndDatesWithTheirFraction) {
    // What account replies and other writers hand the store: a NUL in a city, in a proof token
    // and in a sign-in token, other control characters, and dates with fractions of a second.
    TempDir temp;
    const fs::path folder = temp / "prefs";
    // NULs in values and keys, control characters and noncharacters rule out the XML form, and the
    // dates have fractions.
    const PropertyList::Dictionary values{
        {"city", std::string("Pa\0ris", 6)},
        {"emailSubscriptionProofs", PropertyList::Dictionary{{"news", PropertyList::Dictionary{
                                                                          {"token", std::string("pr\0of", 6)}}}}},
        {"emailLinkToken", std::string("\0tok\x01\x1f\x7f\xef\xbf\xbe", 10)},
        {std::string("key\0with nul", 12), "v"},
        {"when", PropertyList::Date{1704164645.678}},
        {"early", PropertyList::Date{-1e12 + 0.25}},
        {"unicode", "\xc3\xa9\xf0\x9f\x98\x80"},
    };
    {
        UserDefaults defaults(folder, "d");
        for (const auto& [key, value] : values) defaults.set(value, key);
        ASSERT_TRUE(defaults.synchronize());
    }
    // Every value, including the fractions of the dates, must read back unchanged.
    EXPECT_EQ(UserDefaults(folder, "d").dictionaryRepresentation(), values);
    // With these values the file is written in the binary form.
    EXPECT_TRUE(Testing::readFile(folder / "d.plist").starts_with("bplist00"));

    // A date with a fraction written by another program (Python's plistlib, binary form)
    // keeps it across a write of another key.
    Testing::writeFile(folder / "d.plist",
                       fromHex("62706c6973743030d201020304556f74686572547768656e51783341c5a1da52d6c8b4080d13181a0000"
                               "000000000101000000000000000500000000000000000000000000000023"));
    {
        UserDefaults defaults(folder, "d");
        // The fraction written by the other program is read as it stands.
        ASSERT_EQ(defaults.object("when"), PropertyList(PropertyList::Date{725857445.678}));  // 2024-01-02T03:04:05.678Z
        defaults.set(PropertyList(1), "another");
        ASSERT_TRUE(defaults.synchronize());
    }
    // Rewriting the file for another key must keep that fraction and not floor it to whole
    // seconds.
    EXPECT_EQ(UserDefaults(folder, "d").object("when"), PropertyList(PropertyList::Date{725857445.678}));

    // An XML file of an earlier version with a control character as a character reference.
    Testing::writeFile(folder / "d.plist", "<plist version=\"1.0\"><dict><key>s</key><string>a&#x01;b</string></dict></plist>");
    // The literal is split because "\x01b" would be one hex escape, 0x1b. The XML writer refuses
    // such characters, but the reader still takes them.
    EXPECT_EQ(UserDefaults(folder, "d").object("s"), PropertyList("a\x01" "b"));
}

TEST(UserDefaults, UnsavedWriteStaysVisibleUntilSynchronizeCanStoreIt) {
    TempDir temp;
    const fs::path blocker = temp / "blocker";
    // A plain file where a parent folder should be makes creating the folder fail.
    Testing::writeFile(blocker, "a file where the folder's parent should be");
    UserDefaults defaults(blocker / "prefs", "d");
    defaults.set(PropertyList(42), "k");
    // The unsaved write is served from memory.
    EXPECT_EQ(defaults.object("k"), PropertyList(42));
    EXPECT_EQ(defaults.dictionaryRepresentation().count("k"), 1u);
    EXPECT_FALSE(defaults.synchronize());

    fs::remove(blocker);
    // With the file gone, the same pending write is stored without being set again.
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(blocker / "prefs", "d").object("k"), PropertyList(42));
}

TEST(UserDefaults, DamagedFileReadsEmptyAndIsKeptAsideOnTheNextWrite) {
    TempDir temp;
    const fs::path folder = temp / "prefs";
    // Each content must read as an empty domain: text, a top array, a truncated binary body, and
    // nesting far past the bound.
    const std::string contents[] = {
        "definitely not a plist",
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>",
        // Bytes after a truncated binary document.
        "bplist00\xd1\x01\x02",
        // Nested deeper than any reader reads: this once crashed the companion at every start.
        Testing::nestedArraysXml(200000),
        Testing::nestedArraysBinary(90000),
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content.substr(0, 40));
        // Each case starts with a fresh folder, so only that case's damaged copy can be found.
        fs::remove_all(folder);
        Testing::writeFile(folder / "d.plist", content);
        FailureRecorder recorder;
        UserDefaults defaults(folder, "d");
        EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
        defaults.set(PropertyList(1), "k");
        // The damaged file does not block a write; it is moved aside and the new file holds only
        // "k".
        EXPECT_TRUE(defaults.synchronize());
        EXPECT_EQ(defaults.object("k"), PropertyList(1));
        ASSERT_EQ(countEntriesStartingWith(folder, "d.plist.damaged-"), 1u);
        std::string aside;
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (entry.path().filename().string().starts_with("d.plist.damaged-")) {
                aside = entry.path().filename().string();
                EXPECT_EQ(Testing::readFile(entry.path()), content);
            }
        }
        // Set aside once, and said so once, naming the copy (not its folder).
        const auto failures = recorder.failures();
        // Exactly one report: the set-aside. Reading the damaged file is not reported apart from
        // it.
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failures[0].kind, UserDefaults::Failure::Kind::setAside);
        EXPECT_EQ(failures[0].domain, "d");
        // The report holds only the copy's file name.
        EXPECT_EQ(failures[0].file, aside);
    }
}

TEST(UserDefaults, ValueTheFileCannotHoldExactlyLeavesOnlyItsKeyUnread) {
    // A key named twice, an unpaired surrogate and a number in another radix: each loses its own
    // key, reported once; the file is not set aside, and the next write stores the rest.
    TempDir temp;
    const fs::path folder = temp / "prefs";
    // Three entries cannot be read exactly: "twice" has two values, "surrogate" holds a lone low
    // surrogate, and "hex" uses another radix.
    Testing::writeFile(folder / "d.plist",
                       "<plist version=\"1.0\"><dict><key>keep</key><string>me</string>"
                       "<key>twice</key><integer>1</integer><key>twice</key><integer>2</integer>"
                       "<key>surrogate</key><string>&#xDC00;</string><key>hex</key><integer>0x10</integer></dict></plist>");
    FailureRecorder recorder;
    {
        UserDefaults defaults(folder, "d");
        // Only "keep" is readable. The file is still read, and not taken for damaged.
        EXPECT_EQ(defaults.dictionaryRepresentation(), (PropertyList::Dictionary{{"keep", "me"}}));
        EXPECT_EQ(defaults.object("twice"), std::nullopt);
        defaults.set(PropertyList(1), "new");
        ASSERT_TRUE(defaults.synchronize());
    }
    EXPECT_EQ(damagedCopies(folder), 0u);
    // The rewrite keeps "keep", adds "new" and drops the three unread entries.
    EXPECT_EQ(UserDefaults(folder, "d").dictionaryRepresentation(), (PropertyList::Dictionary{{"keep", "me"}, {"new", 1}}));
    const auto failures = recorder.failures();
    // All three unread keys come in one report, keyed by the first, "twice", whose reason counts
    // them.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].kind, UserDefaults::Failure::Kind::unreadValue);
    EXPECT_EQ(failures[0].key, "twice");
    EXPECT_NE(failures[0].reason.find("3 values"), std::string::npos) << failures[0].reason;
}

TEST(UserDefaults, FileRewrittenInPlaceWhileReadIsReadAgainBeforeItIsTakenForDamaged) {
    TempDir temp;
    const fs::path folder = temp / "prefs";
    // A binary document of one key; its first half alone cannot be parsed.
    const std::string whole = *PropertyListBinary::encode(PropertyList(PropertyList::Dictionary{{"k", "kept"}}));
    // O_TRUNC rewrites the same file in place rather than replacing it, so a reader can see it
    // change between reads.
    const auto rewriteInPlace = [&](const std::string& bytes) {
        const int fd = ::open((folder / "d.plist").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    };

    // The first read finds the other program halfway through its rewrite.
    Testing::writeFile(folder / "d.plist", whole.substr(0, whole.size() / 2));
    // Atomic because the hook runs on whatever thread reads the file.
    std::atomic<int> reads = 0;
    {
        FailureRecorder recorder;
        const UserDefaults::TestHooks hooks{.afterRead = [&] {
            // Only the first read is followed by a rewrite, which completes the file; the next
            // read finds it whole.
            if (reads++ == 0) rewriteInPlace(whole);
        }};
        UserDefaults defaults(folder, "d", &hooks);
        // The changed file is read again, and "kept" is found instead of the half file being taken
        // for damaged.
        EXPECT_EQ(defaults.object("k"), PropertyList("kept"));
        defaults.set(PropertyList(1), "other");
        EXPECT_TRUE(defaults.synchronize());
        EXPECT_EQ(damagedCopies(folder), 0u);
        EXPECT_TRUE(recorder.failures().empty());
    }
    EXPECT_EQ(UserDefaults(folder, "d").dictionaryRepresentation(), (PropertyList::Dictionary{{"k", "kept"}, {"other", 1}}));

    // A file that keeps changing is not read, and not set aside either: the write fails.
    Testing::writeFile(folder / "d.plist", "half");
    {
        FailureRecorder recorder;
        const UserDefaults::TestHooks hooks{
            .afterRead = [&] { rewriteInPlace(std::to_string(reads++) + " and still half"); }};
        UserDefaults defaults(folder, "d", &hooks);
        // An unstable file gives no values, and it is not set aside either.
        EXPECT_EQ(defaults.object("k"), std::nullopt);
        defaults.set(PropertyList(1), "other");
        EXPECT_FALSE(defaults.synchronize());
        EXPECT_EQ(damagedCopies(folder), 0u);
        ASSERT_EQ(recorder.count(UserDefaults::Failure::Kind::read), 1u);
        // The one read failure carries EAGAIN.
        EXPECT_EQ(recorder.failures().front().error, EAGAIN);
    }
}

TEST(UserDefaults, WriteThatWouldMakeTheFileUnreadableIsRefusedAlone) {
    TempDir temp;
    const fs::path folder = temp / "prefs";
    FailureRecorder recorder;
    // Keys of the refusedValue reports, in the order they came.
    const auto refusedKeys = [&] {
        std::vector<std::string> keys;
        for (const auto& failure : recorder.failures())
            if (failure.kind == UserDefaults::Failure::Kind::refusedValue) keys.push_back(failure.key);
        return keys;
    };
    // 22 << 20 is 23068672 bytes, so two of these fit in a file and three do not.
    const PropertyList::Data third(22u << 20, 'x');  // three of them are more than a file may hold
    PropertyList deepest = 1, tooDeep;
    // The loop wraps the integer in maximumDepth - 1 arrays. tooDeep adds one more level, and only
    // tooDeep is refused.
    for (std::size_t i = 0; i + 1 < PropertyListBounds::maximumDepth; ++i) deepest = PropertyList::Array{deepest};
    tooDeep = PropertyList::Array{deepest};
    {
        UserDefaults defaults(folder, "d");
        // maximumValues elements plus the array itself is one value over the bound.
        defaults.set(PropertyList(PropertyList::Array(PropertyListBounds::maximumValues, PropertyList(0))), "many");
        defaults.set(tooDeep, "tooDeep");
        defaults.set(deepest, "deepest");
        defaults.set(PropertyList(third), "a");
        defaults.set(PropertyList(third), "b");
        defaults.set(PropertyList(third), "c");
        defaults.set(PropertyList("small"), "small");
        // Refusal happens at set: "a" and "b" fit, and "c" is the third large value.
        EXPECT_EQ(refusedKeys(), (std::vector<std::string>{"many", "tooDeep", "c"}));
        EXPECT_EQ(defaults.object("c"), std::nullopt);
        // Shrinking a value makes room again.
        defaults.set(PropertyList(PropertyList::Data(1, 'y')), "b");
        // With "b" down to one byte, the same large "c" now fits.
        defaults.set(PropertyList(third), "c");
        EXPECT_EQ(refusedKeys().size(), 3u);
        ASSERT_TRUE(defaults.synchronize());
    }
    const auto stored = UserDefaults(folder, "d").dictionaryRepresentation();
    // deepest, a, b, c and small.
    EXPECT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored.count("deepest"), 1u);
    EXPECT_EQ(stored.at("small"), PropertyList("small"));

    // A writer that has not read the file cannot know it is full: its write is refused as it is
    // stored, alone, and what is stored still reads back.
    {
        UserDefaults other(folder, "d");
        // This instance has not read the file, so the set is accepted in memory. It is refused
        // when stored, because with "a" and "c" in the file it would be the third large value.
        other.set(PropertyList(third), "b");
        other.set(PropertyList("also"), "another");
        // The other key is stored, so synchronize still succeeds.
        EXPECT_TRUE(other.synchronize());
        // After the refusal, "b" reads as the stored one-byte value.
        EXPECT_EQ(other.object("b"), PropertyList(PropertyList::Data(1, 'y')));
    }
    EXPECT_EQ(refusedKeys(), (std::vector<std::string>{"many", "tooDeep", "c", "b"}));
    EXPECT_EQ(UserDefaults(folder, "d").dictionaryRepresentation().size(), 6u);

    // A whole domain too large for a file is refused whole.
    UserDefaults(folder, "d").setPersistentDomain({{"a", third}, {"b", third}, {"c", third}}, "d");
    // The whole domain is refused in one report, the fifth.
    EXPECT_EQ(recorder.count(UserDefaults::Failure::Kind::refusedValue), 5u);
    EXPECT_EQ(UserDefaults(folder, "d").dictionaryRepresentation().size(), 6u);
    // Refusals are never reported as write failures.
    EXPECT_EQ(recorder.count(UserDefaults::Failure::Kind::write), 0u);
}

TEST(UserDefaults, FailedFlushOfTheFolderIsNoSuccess) {
    TempDir temp;
    FailureRecorder recorder;
    std::atomic<bool> failing = true;
    // Stands in for the flush of the folder after the replace. It sets errno as fsync would.
    const UserDefaults::TestHooks hooks{.folderSync = [&](int folder) {
        if (!failing) return ::fsync(folder);
        errno = EIO;
        return -1;
    }};
    UserDefaults defaults(temp / "prefs", "d", &hooks);
    defaults.set(PropertyList(1), "k");
    const bool stored = defaults.synchronize();
    // Cleared only after the first synchronize has returned, so that store sees the failure.
    failing = false;
    EXPECT_FALSE(stored);
    ASSERT_EQ(recorder.count(UserDefaults::Failure::Kind::write), 1u);
    // The error of the failed flush is reported as it was.
    EXPECT_EQ(recorder.failures().front().error, EIO);
    // The write stays unsaved until a flush of the folder succeeds.
    EXPECT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(temp / "prefs", "d").object("k"), PropertyList(1));
}

TEST(UserDefaults, AnotherWritersValuesSurviveAWriteOfAnotherKey) {
    // What Python's plistlib writes: an unsigned 64-bit integer, a date in 2100, nested data.
    TempDir temp;
    const fs::path folder = temp / "prefs";
    const std::string document =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "\t<key>big</key>\n\t<integer>18446744073709551615</integer>\n"
        "\t<key>nested</key>\n\t<array>\n\t\t<data>AAEC</data>\n\t\t<dict><key>inner</key><data>eHl6</data></dict>\n\t</array>\n"
        "\t<key>when</key>\n\t<date>2100-01-01T12:00:00Z</date>\n</dict>\n</plist>\n";
    // The unsigned maximum, nested data and the 2100 date must survive exactly.
    const PropertyList::Dictionary expected{
        {"big", std::numeric_limits<std::uint64_t>::max()},
        {"nested", PropertyList::Array{PropertyList::Data{0, 1, 2},
                                       PropertyList::Dictionary{{"inner", PropertyList::Data{'x', 'y', 'z'}}}}},
        {"when", PropertyList::Date{3124180800}},
    };
    Testing::writeFile(folder / "d.plist", document);
    {
        UserDefaults defaults(folder, "d");
        defaults.set(PropertyList("mine"), "other");
        ASSERT_TRUE(defaults.synchronize());
    }
    // decode reads whichever form the store wrote.
    const auto stored = PropertyListXml::decode(Testing::readFile(folder / "d.plist"));
    ASSERT_TRUE(stored);
    PropertyList::Dictionary withMine = expected;
    withMine.emplace("other", "mine");
    EXPECT_EQ(*stored, PropertyList(withMine)) << stored->description();
    // The other writer's file is read in full, and never set aside.
    EXPECT_EQ(countEntriesStartingWith(folder, "d.plist.damaged-"), 0u);
}

TEST(UserDefaults, TypedReadsConvertLikeThePlatform) {
    TempDir temp;
    UserDefaults defaults(temp / "prefs", "d");
    defaults.set(PropertyList("yes"), "text");
    defaults.set(PropertyList(3.7), "real");
    defaults.set(PropertyList(PropertyList::Array{1}), "array");
    defaults.set(PropertyList("~/notes file.txt"), "path");
    defaults.set(PropertyList("relative/p"), "relative");

    EXPECT_EQ(defaults.stringForKey("text"), "yes");
    // A real reads as text in its short form.
    EXPECT_EQ(defaults.stringForKey("real"), "3.7");
    EXPECT_EQ(defaults.stringForKey("array"), std::nullopt);
    EXPECT_EQ(defaults.stringForKey("missing"), std::nullopt);
    EXPECT_TRUE(defaults.boolForKey("text"));
    // Any nonzero number reads as true, so 3.7 does.
    EXPECT_TRUE(defaults.boolForKey("real"));
    EXPECT_FALSE(defaults.boolForKey("array"));
    EXPECT_FALSE(defaults.boolForKey("missing"));
    // Reals are truncated, and text with no digits gives 0.
    EXPECT_EQ(defaults.integerForKey("real"), 3);
    EXPECT_EQ(defaults.integerForKey("text"), 0);
    EXPECT_EQ(defaults.integerForKey("missing"), 0);
    EXPECT_EQ(defaults.doubleForKey("real"), 3.7);
    EXPECT_EQ(defaults.doubleForKey("array"), 0.0);
    EXPECT_EQ(defaults.floatForKey("real"), 3.7f);
    // Only text gives a URL.
    EXPECT_EQ(defaults.urlForKey("real"), std::nullopt);
    EXPECT_EQ(defaults.urlForKey("missing"), std::nullopt);

    ::setenv("HOME", "/home/some one", 1);
    // Spaces are percent-encoded in the URL.
    EXPECT_EQ(defaults.urlForKey("path"), "file:///home/some%20one/notes%20file.txt");
    const auto relative = defaults.urlForKey("relative");
    ASSERT_TRUE(relative);
    // A relative path is resolved against the current folder.
    EXPECT_EQ(*relative, "file://" + fs::current_path().string() + "/relative/p");
    // The URL of an existing folder ends with a slash.
    EXPECT_EQ(UserDefaults::fileURL(temp.path().string()), "file://" + temp.path().string() + "/");
}

TEST(UserDefaults, WholeDomainsAndOtherApplicationsPreferences) {
    TempDir temp;
    UserDefaults defaults(temp / "prefs", "own");
    EXPECT_EQ(defaults.persistentDomain("other"), std::nullopt);
    defaults.setPersistentDomain({{"a", 1}, {"b", "two"}}, "other");
    EXPECT_EQ(defaults.persistentDomain("other"), (PropertyList::Dictionary{{"a", 1}, {"b", "two"}}));
    // setPersistentDomain replaces the whole domain, so "a" and "b" are gone.
    defaults.setPersistentDomain({{"c", 3}}, "other");
    EXPECT_EQ(defaults.persistentDomain("other"), (PropertyList::Dictionary{{"c", 3}}));
    defaults.set(PropertyList(1), "x");
    // Replacing this instance's own domain also drops "x", which was set in memory.
    defaults.setPersistentDomain({{"y", 2}}, "own");
    EXPECT_EQ(defaults.object("x"), std::nullopt);
    EXPECT_EQ(defaults.object("y"), PropertyList(2));

    // Other applications' preferences live in the preferences folder under their identifier.
    UserDefaults::setAppValue("k", PropertyList("v"), "com.example.other");
    EXPECT_EQ(UserDefaults::copyAppValue("k", "com.example.other"), PropertyList("v"));
    EXPECT_EQ(UserDefaults("com.example.other").object("k"), PropertyList("v"));
    // nullopt removes the key.
    UserDefaults::setAppValue("k", std::nullopt, "com.example.other");
    EXPECT_EQ(UserDefaults::copyAppValue("k", "com.example.other"), std::nullopt);
    EXPECT_TRUE(fs::exists(UserDefaults::preferencesFolder() / "com.example.other.plist"));
}

TEST(UserDefaults, TwoProcessesWritingAtOnceLoseNothing) {
    TempDir temp;
    const fs::path folder = temp / "prefs";
    constexpr int keysPerProcess = 1000;
    // Each child sets 1000 keys under its own prefix and exits with its synchronize result.
    auto writer = [&](const char* prefix) {
        return forkChild([&] {
            UserDefaults defaults(folder, "shared");
            for (int i = 0; i < keysPerProcess; ++i) {
                defaults.set(PropertyList(i), prefix + std::to_string(i));
            }
            ::_exit(defaults.synchronize() ? 0 : 1);
        });
    };
    const pid_t first = writer("companion.");
    const pid_t second = writer("server.");
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_EQ(waitFor(first), 0);
    EXPECT_EQ(waitFor(second), 0);

    const auto values = UserDefaults(folder, "shared").dictionaryRepresentation();
    // All 2000 keys are there. That only holds if each store merges with what the other process
    // has already stored, rather than writing just its own keys.
    EXPECT_EQ(values.size(), 2u * keysPerProcess);
    for (int i = 0; i < keysPerProcess; ++i) {
        EXPECT_EQ(values.at("companion." + std::to_string(i)), PropertyList(i));
        EXPECT_EQ(values.at("server." + std::to_string(i)), PropertyList(i));
    }
}

TEST(UserDefaults, CrashBeforeTheReplaceLeavesTheOldFile) {
    TempDir temp;
    const fs::path folder = temp / "prefs";
    {
        // Gone, writer thread and all, before the fork: a child forked while another thread
        // holds a lock of the allocator would wait on it for ever.
        UserDefaults first(folder, "d");
        first.set(PropertyList("old"), "k");
        ASSERT_TRUE(first.synchronize());
    }
    UserDefaults defaults(folder, "d");
    // The stored bytes, compared after the child dies.
    const std::string before = Testing::readFile(defaults.filePath());

    const pid_t child = forkChild([&] {
        // The hook ends the child with status 3 just before the new file would replace the old.
        const UserDefaults::TestHooks hooks{.beforeReplace = [] { ::_exit(3); }};
        UserDefaults(folder, "d", &hooks).set(PropertyList("new"), "k");
    });
    // Status 3 shows the child's store did reach the replace step.
    ASSERT_EQ(waitFor(child), 3);
    EXPECT_EQ(Testing::readFile(defaults.filePath()), before);
    EXPECT_EQ(defaults.object("k"), PropertyList("old"));
    // The temporary file the dead child wrote is still in the folder.
    EXPECT_EQ(countEntriesStartingWith(folder, ".d.plist.tmp-"), 1u) << "the dead writer's file stays until the next write";

    defaults.set(PropertyList("newer"), "k");
    // The next successful store removes the leftover temporary file.
    ASSERT_TRUE(defaults.synchronize());
    EXPECT_EQ(UserDefaults(folder, "d").object("k"), PropertyList("newer"));
    EXPECT_EQ(countEntriesStartingWith(folder, ".d.plist.tmp-"), 0u);
}

TEST(UserDefaults, WritesReachTheDiskWithoutBeingAsked) {
    TempDir temp;
    UserDefaults writer(temp / "prefs", "d");
    UserDefaults reader(temp / "prefs", "d");
    // 200 writes with no synchronize call.
    for (int i = 0; i < 200; ++i) writer.set(PropertyList(i), "k" + std::to_string(i));
    // No synchronize: the writer thread stores the burst on its own, shortly.
    for (int attempt = 0; attempt < 500 && reader.dictionaryRepresentation().size() < 200; ++attempt) {
        ::usleep(10000);
    }
    // The loop above waits at most 500 × 10 ms, five seconds, for the writer thread.
    EXPECT_EQ(reader.dictionaryRepresentation().size(), 200u);
    EXPECT_EQ(reader.object("k199"), PropertyList(199));
}

TEST(UserDefaults, WritesMadeWhileAStoreIsUnderWayAreKept) {
    // The store under way holds a=1 and c=1; just before it replaces the file, a=2 and b=3 are
    // written. Whether that store succeeds or fails, the newer a wins and nothing is lost.
    for (const bool storeFails : {false, true}) {
        SCOPED_TRACE(storeFails ? "the store fails" : "the store succeeds");
        TempDir temp;
        FailureRecorder failures;
        // Only the first store runs the hook's body, so later stores cannot repeat the writes.
        std::atomic<int> stores = 0;  // the writer thread may store too
        UserDefaults* storing = nullptr;  // the store below, set before its first write
        const UserDefaults::TestHooks hooks{.beforeReplace = [&] {
            // Later stores return at once.
            if (stores++ > 0) return;
            // An ASSERT inside the lambda only returns from the lambda.
            ASSERT_NE(storing, nullptr);
            // The value being stored is still visible while it is stored.
            EXPECT_EQ(storing->object("a"), PropertyList(1));  // being stored, still visible
            storing->set(PropertyList(2), "a");
            storing->set(PropertyList(3), "b");
            EXPECT_EQ(storing->object("a"), PropertyList(2));
            // A folder in the file's place makes the replacement fail.
            if (storeFails) fs::create_directory(storing->filePath());
        }};
        // storing is set right after construction and before the first write, so the hook finds
        // it.
        UserDefaults defaults(temp / "prefs", "d", &hooks);
        storing = &defaults;
        defaults.set(PropertyList(1), "a");
        defaults.set(PropertyList(1), "c");
        const bool first = defaults.synchronize();
        EXPECT_GT(stores, 0);
        if (storeFails) {
            EXPECT_FALSE(first);
            // After the failed store, memory holds both the newer a=2 and the b and c from before.
            EXPECT_EQ(defaults.dictionaryRepresentation(),
                      (PropertyList::Dictionary{{"a", PropertyList(2)}, {"b", PropertyList(3)}, {"c", PropertyList(1)}}));
            // Removing the folder lets the retry replace the file.
            fs::remove(defaults.filePath());
        }
        // Whether or not the first store failed, the final file has a=2, b=3 and c=1.
        EXPECT_TRUE(defaults.synchronize());
        EXPECT_EQ(UserDefaults(temp / "prefs", "d").dictionaryRepresentation(),
                  (PropertyList::Dictionary{{"a", PropertyList(2)}, {"b", PropertyList(3)}, {"c", PropertyList(1)}}));
    }
}

TEST(UserDefaults, FileThatCannotBeOpenedOrReadIsLeftAsItIs) {
    TempDir temp;
    const fs::path folder = temp / "prefs";
    const auto storeTwentyKeys = [&] {
        UserDefaults defaults(folder, "d");
        for (int i = 0; i < 20; ++i) defaults.set(PropertyList(i), "k" + std::to_string(i));
        ASSERT_TRUE(defaults.synchronize());
    };

    // No free descriptor: the write fails, the file stays whole and nothing is set aside.
    storeTwentyKeys();
    const std::string before = Testing::readFile(folder / "d.plist");
    {
        FailureRecorder recorder;
        UserDefaults defaults(folder, "d");
        // Read before the descriptors run out, so the file is known to be whole.
        EXPECT_EQ(defaults.object("k3"), PropertyList(3));
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        rlimit lowered = saved;
        lowered.rlim_cur = 64;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        std::vector<int> held;
        // Opens /dev/null until no descriptor is left under the lowered limit of 64.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
        defaults.set(PropertyList("new"), "k0");
        const bool stored = defaults.synchronize();
        const bool storedAgain = defaults.synchronize();
        // Descriptors and the limit are restored before the checks, so the test framework can open
        // files again.
        for (int fd : held) ::close(fd);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
        EXPECT_FALSE(stored);
        EXPECT_FALSE(storedAgain);
        EXPECT_EQ(Testing::readFile(folder / "d.plist"), before);
        EXPECT_EQ(damagedCopies(folder), 0u);
        // The two failed synchronize calls give one report.
        EXPECT_EQ(recorder.count(UserDefaults::Failure::Kind::write), 1u) << "a failing write is reported once";
        EXPECT_EQ(defaults.object("k0"), PropertyList("new")) << "the unsaved write stays visible";
        EXPECT_TRUE(defaults.synchronize());
        // Still 20 keys: "k0" was replaced, not added.
        EXPECT_EQ(UserDefaults(folder, "d").dictionaryRepresentation().size(), 20u);
        EXPECT_EQ(UserDefaults(folder, "d").object("k0"), PropertyList("new"));
    }

    // A folder where the file should be: it can be opened but not read.
    fs::remove_all(folder);
    // A folder named like the file can be opened but not read as a file.
    fs::create_directories(folder / "d.plist");
    {
        FailureRecorder recorder;
        UserDefaults defaults(folder, "d");
        EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
        defaults.set(PropertyList(1), "k");
        EXPECT_FALSE(defaults.synchronize());
        EXPECT_TRUE(fs::is_directory(folder / "d.plist"));
        EXPECT_EQ(damagedCopies(folder), 0u);
        // One failure for reading and one for writing; the folder is neither replaced nor set
        // aside.
        EXPECT_EQ(recorder.count(UserDefaults::Failure::Kind::read), 1u);
        EXPECT_EQ(recorder.count(UserDefaults::Failure::Kind::write), 1u);
    }

    // A file the user may not open.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
    fs::remove_all(folder);
    storeTwentyKeys();
    const std::string unreadable = Testing::readFile(folder / "d.plist");
    ::chmod(temp.path().c_str(), 0755);
    // The folder, the file and the lock file go to nobody, and the file's mode 0 keeps even its
    // owner from opening it.
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((folder / "d.plist").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chown((folder / "d.plist.lock").c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod((folder / "d.plist").c_str(), 0), 0);
    // The child succeeds only if it sees no values and its write fails.
    EXPECT_EQ(runAsNobody([&] {
                  UserDefaults defaults(folder, "d");
                  if (defaults.object("k1")) return false;
                  defaults.set(PropertyList(1), "k");
                  return !defaults.synchronize();
              }),
              0);
    // The unreadable file is left untouched and not set aside.
    EXPECT_EQ(Testing::readFile(folder / "d.plist"), unreadable);
    EXPECT_EQ(damagedCopies(folder), 0u);
}

TEST(UserDefaults, FailedWritesAreReportedOncePerFailure) {
    TempDir temp;
    FailureRecorder recorder;
    const fs::path blocker = temp / "blocker";
    Testing::writeFile(blocker, "a file where the folder's parent should be");
    // A file where the folder's parent should be makes every store fail with ENOTDIR.
    UserDefaults defaults(blocker / "prefs", "d");
    defaults.set(PropertyList(1), "k");
    // Two failed synchronize calls give one report.
    EXPECT_FALSE(defaults.synchronize());
    EXPECT_FALSE(defaults.synchronize());
    ASSERT_EQ(recorder.count(UserDefaults::Failure::Kind::write), 1u);
    EXPECT_EQ(recorder.failures().front().domain, "d");
    EXPECT_EQ(recorder.failures().front().error, ENOTDIR);

    fs::remove(blocker);
    EXPECT_TRUE(defaults.synchronize());
    // The store succeeded. Moving the folder away and blocking the path again makes the next write
    // fail anew.
    fs::rename(blocker / "prefs", temp / "moved");
    fs::remove(blocker);
    Testing::writeFile(blocker, "blocked again");
    defaults.set(PropertyList(2), "k");
    EXPECT_FALSE(defaults.synchronize());
    // A failure after a success counts as new, so it is reported again.
    EXPECT_EQ(recorder.count(UserDefaults::Failure::Kind::write), 2u) << "a new failure after a success is reported";
}

TEST(UserDefaults, OnlyTheUsersOwnFilesAreBelieved) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    TempDir temp;
    const fs::path folder = temp / "home" / "prefs";
    // Recreates a valid folder and file owned by the test user, holding "email".
    const auto reset = [&] {
        fs::remove_all(temp / "home");
        UserDefaults defaults(folder, "d");
        defaults.set(PropertyList("forged"), "email");
        ASSERT_TRUE(defaults.synchronize());
    };
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    // Each arrangement makes the store refuse to trust the file: another owner, a folder on the
    // way that others can write, or a symbolic link in place of the file or folder.
    const Case refused[] = {
        {"folder of another user", [&] { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); }},
        {"file of another user", [&] { ASSERT_EQ(::chown((folder / "d.plist").c_str(), 65534, 65534), 0); }},
        {"a folder on the way another user owns", [&] { ASSERT_EQ(::chown((temp / "home").c_str(), 65534, 65534), 0); }},
        {"a folder on the way everyone can write", [&] { ASSERT_EQ(::chmod((temp / "home").c_str(), 0777), 0); }},
        {"a folder on the way its group can write", [&] { ASSERT_EQ(::chmod((temp / "home").c_str(), 0770), 0); }},
        {"a link in place of the file",
         [&] {
             fs::rename(folder / "d.plist", temp / "real.plist");
             fs::create_symlink(temp / "real.plist", folder / "d.plist");
         }},
        {"a link in place of the folder",
         [&] {
             fs::rename(folder, temp / "real");
             fs::create_directory_symlink(temp / "real", folder);
         }},
    };
    for (const Case& c : refused) {
        reset();
        c.arrange();
        FailureRecorder recorder;
        UserDefaults defaults(folder, "d");
        // The file's values are not believed, so "email" is not seen.
        EXPECT_EQ(defaults.object("email"), std::nullopt) << c.what;
        defaults.set(PropertyList("mine"), "other");
        EXPECT_FALSE(defaults.synchronize()) << c.what;
        // Each refusal is one read failure. Writes fail too, so nothing is written through the
        // refused path.
        EXPECT_EQ(recorder.count(UserDefaults::Failure::Kind::read), 1u) << c.what;
        // Cleans up where the link cases moved the real folder and file.
        fs::remove_all(temp / "real");
        fs::remove(temp / "real.plist");
    }

    // A sticky folder on the way (as /tmp) is fine; so are root's folders for root.
    reset();
    // 01777 is writable by everyone but sticky, and it is accepted.
    ASSERT_EQ(::chmod((temp / "home").c_str(), 01777), 0);
    EXPECT_EQ(UserDefaults(folder, "d").object("email"), PropertyList("forged"));

    // Another user's folder on the way, seen by that other user: root's private folder for nobody.
    reset();
    ::chmod(temp.path().c_str(), 0755);
    ::chmod((temp / "home").c_str(), 0755);
    ::chmod(folder.c_str(), 0755);
    ::chmod((folder / "d.plist").c_str(), 0644);
    // As nobody, the folders and file owned by root are refused, so "email" must be missing for
    // the child to exit 0.
    EXPECT_EQ(runAsNobody([&] { return !UserDefaults(folder, "d").object("email"); }), 0);
}

TEST(UserDefaults, ReadsMakeTheUsersFolderAndFilePrivateAndWritesCreateFoldersPrivate) {
    TempDir temp;
    const fs::path folder = temp / "a" / "b" / "prefs";
    {
        UserDefaults defaults(folder, "d");
        defaults.set(PropertyList(1), "k");
        ASSERT_TRUE(defaults.synchronize());
    }
    // Folders the store creates on the way get 0700, not just the last one.
    EXPECT_EQ(modeOf(temp / "a"), 0700u);
    EXPECT_EQ(modeOf(temp / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(folder), 0700u);
    ::chmod(folder.c_str(), 0711);
    ::chmod((folder / "d.plist").c_str(), 0644);
    // A read tightens the folder from 0711 and the file from 0644.
    EXPECT_EQ(UserDefaults(folder, "d").object("k"), PropertyList(1));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(folder / "d.plist"), 0600u);
}
