/*
 * Checks the process inventory: how an executable path maps to its outermost application bundle,
 * when a single reading is valid, and how readings without a bundle inherit one from their
 * ancestors. It also covers snapshot validity and decoding, and checks that the member-by-member
 * encoder matches the generic JSON encoder. process() builds readings with fixed figures, icons()
 * extracts their bundle paths for comparison, and validSnapshot() makes a three-process chain
 * owned by the running user's effective uid, which validity and decoding compare against.
 * Inventory snapshots allow 512 readings and 262144 bytes.
 */
#include <unistd.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/wire/ProcessInventorySnapshot.h"

using namespace TessivaneSensors;
using nlohmann::json;

namespace {

using Reading = ProcessInventoryReading;

// This builds a reading named after its pid with small fixed figures. startMicroseconds defaults
// to 0 and the icon to absent, so callers vary only the pid, parent, start second and icon.
Reading process(std::int32_t pid, std::optional<std::int32_t> parent, std::uint64_t startSeconds,
                std::optional<std::string> icon = std::nullopt, std::uint64_t startMicroseconds = 0) {
    Reading r;
    r.pid = pid;
    r.name = "proc" + std::to_string(pid);
    r.startSeconds = startSeconds;
    r.startMicroseconds = startMicroseconds;
    r.userTicks = 10;
    r.systemTicks = 5;
    r.residentBytes = 4096;
    r.parentPID = parent;
    r.iconBundlePath = std::move(icon);
    return r;
}

// This collects each reading's iconBundlePath in input order, so a whole result compares with one
// expected vector.
std::vector<std::optional<std::string>> icons(const std::vector<Reading>& readings) {
    std::vector<std::optional<std::string>> out;
    for (const Reading& r : readings) out.push_back(r.iconBundlePath);
    return out;
}

// Processes 1, 200 and 201 form a chain with start seconds rising from parent to child. The uid
// comes from geteuid() because snapshot validity requires it to match the current effective user.
ProcessInventorySnapshot validSnapshot() {
    ProcessInventorySnapshot s;
    s.version = 1;
    s.uptime = 100;
    s.uid = static_cast<std::uint32_t>(::geteuid());
    s.readings = {process(1, 0, 1000, std::nullopt), process(200, 1, 2000, "/Applications/Mail.app"),
                  process(201, 200, 2001)};
    // Reading 1 carries the largest footprint, so the round trip must keep a full 64-bit value.
    s.readings[1].physicalFootprint = std::numeric_limits<std::uint64_t>::max();
    return s;
}

// This is the shared absent value for expected bundle results and icon lists. The snapshot
// validity test shadows the name with a no-op lambda.
const std::optional<std::string> none;

}  // namespace

// applicationBundlePath keeps the path up to the first component ending in .app in any letter
// case, so the outermost bundle wins. Repeated and trailing slashes are collapsed. A relative
// path, a .. component, control or zero-width characters, or a path with no such component gives
// none. A component that is exactly .app counts, but one named app does not.
TEST(ProcessInventoryBundlePath, OutermostApplicationOrAbsent) {
    struct Case { std::string path; std::optional<std::string> bundle; };
    const Case cases[] = {
        {"/Applications/Example.app/Contents/MacOS/Example", "/Applications/Example.app"},
        {"/Applications/Outer.app/Contents/Helpers/Inner.app/Contents/MacOS/Inner", "/Applications/Outer.app"},
        {"/usr/bin/top", none},
        {"/opt/Tool.APP/bin/tool", "/opt/Tool.APP"},
        {"/Applications/Example.app", "/Applications/Example.app"},
        {"//Applications///Example.app//Contents/", "/Applications/Example.app"},
        {"/Applications/Example.app/", "/Applications/Example.app"},
        {"Applications/Example.app", none},
        {"", none},
        {"/", none},
        {"/Applications/../Example.app", none},
        {"/Applications/Example.app/Contents/../x", none},
        {"/Applications/Ex\tample.app", none},
        {"/Applications/Ex\xe2\x80\x8b" "ample.app", none},
        {"/.app", "/.app"},
        {"/app", none},
        {"/Applications/\xc3\x89t\xc3\xa9.app/Contents", "/Applications/\xc3\x89t\xc3\xa9.app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.path + "'");
        EXPECT_EQ(Reading::applicationBundlePath(c.path), c.bundle);
    }
    // The input limit is 4096 bytes. A 4096-byte path starting with /Example.app/ still yields the
    // bundle, but one byte more yields none even though the bundle part is unchanged.
    const std::string prefix = "/Example.app/";
    const std::string at4096 = prefix + std::string(4096 - prefix.size(), 'x');
    EXPECT_EQ(Reading::applicationBundlePath(at4096), "/Example.app");
    EXPECT_EQ(Reading::applicationBundlePath(at4096 + "x"), none);
}

// Each row starts from process(300, 200, 5000). parentPID may be 0 or absent but not negative or
// equal to the pid. An icon path must already be in the form applicationBundlePath produces, with
// no trailing slash or deeper component. A decomposed accent is accepted as given. The name limit
// is again 128 bytes.
TEST(ProcessInventoryReading, ValidityRules) {
    struct Case { const char* name; std::function<void(Reading&)> change; bool valid; };
    const Case cases[] = {
        {"as built", [](Reading&) {}, true},
        {"pid 0", [](Reading& r) { r.pid = 0; }, false},
        {"name 128 bytes", [](Reading& r) { r.name = std::string(128, 'n'); }, true},
        {"name 129 bytes", [](Reading& r) { r.name = std::string(129, 'n'); }, false},
        {"name empty", [](Reading& r) { r.name = ""; }, false},
        {"name with newline", [](Reading& r) { r.name = "a\nb"; }, false},
        {"name with zero-width space", [](Reading& r) { r.name = "a\xe2\x80\x8b"; }, false},
        {"startSeconds 0", [](Reading& r) { r.startSeconds = 0; }, false},
        {"startMicroseconds 1000000", [](Reading& r) { r.startMicroseconds = 1000000; }, false},
        {"parentPID 0", [](Reading& r) { r.parentPID = 0; }, true},
        {"parentPID absent", [](Reading& r) { r.parentPID.reset(); }, true},
        {"parentPID itself", [](Reading& r) { r.parentPID = r.pid; }, false},
        {"parentPID -1", [](Reading& r) { r.parentPID = -1; }, false},
        {"icon path in bundle form", [](Reading& r) { r.iconBundlePath = "/Applications/Mail.app"; }, true},
        {"icon path with trailing slash", [](Reading& r) { r.iconBundlePath = "/Applications/Mail.app/"; }, false},
        {"icon path below the bundle", [](Reading& r) { r.iconBundlePath = "/Applications/Mail.app/Contents"; }, false},
        {"icon path not in a bundle", [](Reading& r) { r.iconBundlePath = "/usr/bin"; }, false},
        {"icon path decomposed accent", [](Reading& r) { r.iconBundlePath = "/Applications/Cafe\xcc\x81.app"; }, true},
        {"figures at 64-bit maximum", [](Reading& r) {
             r.userTicks = r.systemTicks = r.residentBytes = std::numeric_limits<std::uint64_t>::max();
         }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reading r = process(300, 200, 5000);
        c.change(r);
        EXPECT_EQ(r.isValid(), c.valid);
    }
}

// inheritingIcons takes each reading's icon from its own usable path or from its nearest ancestor
// with one, found by pid through parentPID, and keeps the output order. An ancestor counts only if
// it started no later than the child, so pid 403, which started at 999 before its parent at 1000,
// gets none. Process 1 is never inherited from. An unusable own path is replaced by the path an
// ancestor supplies. With no known parent, the reading's own path is left exactly as it was.
TEST(ProcessInventoryIcons, InheritFromNearestAncestorWithABundle) {
    const std::string mail = "/Applications/Mail.app";
    const std::vector<Reading> in{
        process(1, 0, 10, "/System/Finder.app"),
        process(400, 402, 1002),                   // grandchild listed before its parents
        process(401, 1, 1000, mail + "/Contents/MacOS/Mail"),  // normalised on the way
        process(402, 401, 1001),
        process(403, 401, 999),                    // parent 401 started later: a reused pid
        process(404, 1, 1005),                     // parent is process 1: never inherits
        process(405, 401, 1000, std::nullopt, 0),  // same start time as its parent still counts
        process(406, 401, 1003, "/usr/bin/tool"),  // unusable own path is replaced
        process(407, 999, 1004, "/usr/bin/tool"),  // unknown parent: own path kept as it was
    };
    const std::vector<Reading> out = Reading::inheritingIcons(in);
    ASSERT_EQ(out.size(), in.size());
    const std::vector<std::optional<std::string>> expected{
        "/System/Finder.app", mail, mail, mail, none, none, mail, mail, "/usr/bin/tool"};
    EXPECT_EQ(icons(out), expected);
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i].pid, in[i].pid);  // order kept
}

// Every cycle here has equal start times, which the started-no-later rule accepts, so the walk has
// to notice the loop itself to stop.
TEST(ProcessInventoryIcons, CyclesAndLimitsEndSafely) {
    // Two processes naming each other with equal start times: no icon, no endless walk.
    const std::vector<Reading> cycle{process(500, 501, 7), process(501, 500, 7)};
    EXPECT_EQ(icons(Reading::inheritingIcons(cycle)), (std::vector<std::optional<std::string>>{none, none}));

    // A longer cycle hanging below an application: the walk from the tail stops at the loop.
    const std::vector<Reading> loop{process(600, 601, 7), process(601, 602, 7), process(602, 600, 7),
                                    process(603, 600, 8)};
    EXPECT_EQ(icons(Reading::inheritingIcons(loop)), (std::vector<std::optional<std::string>>(4, none)));

    // A repeated pid or more than 4096 readings: returned exactly as given.
    std::vector<Reading> repeated{process(700, 701, 5), process(701, 1, 4, "/A.app"), process(700, 1, 6)};
    EXPECT_EQ(Reading::inheritingIcons(repeated), repeated);

    // In this chain, pid 2 holds the only bundle path and each later pid names the previous one as
    // its parent, all starting at second 1. Both pid 2 itself and the farthest descendant must end
    // up with the normalised /Top.app. The 4097th reading then goes over the limit, so the input
    // comes back unchanged.
    std::vector<Reading> chain;
    chain.push_back(process(2, 1, 1, "/Top.app/x"));
    for (std::int32_t pid = 3; pid < 4098; ++pid) chain.push_back(process(pid, pid - 1, 1));
    ASSERT_EQ(chain.size(), 4096u);
    const auto inherited = Reading::inheritingIcons(chain);  // one long chain: linear, no recursion
    EXPECT_EQ(inherited.back().iconBundlePath, "/Top.app");
    EXPECT_EQ(inherited.front().iconBundlePath, "/Top.app");
    chain.push_back(process(5000, 4097, 1));
    EXPECT_EQ(Reading::inheritingIcons(chain), chain);
}

// Freshness works as in the other snapshots. Up to 512 readings pass, pids must be unique, the uid
// must equal the current effective uid, and the version must be 1. The incomplete flag does not
// affect validity.
TEST(ProcessInventorySnapshot, ValidityRules) {
    ASSERT_TRUE(validSnapshot().isValid(100));
    struct Case { const char* name; std::function<void(ProcessInventorySnapshot&)> change; double now; bool valid; };
    const auto none = [](ProcessInventorySnapshot&) {};
    // fill(n) makes n readings with pids 1 to n, all with parent 0, so only the count changes.
    const auto fill = [](int count) {
        return [count](ProcessInventorySnapshot& s) {
            s.readings.clear();
            for (int i = 1; i <= count; ++i) s.readings.push_back(process(i, 0, 10));
        };
    };
    const Case cases[] = {
        {"age exactly 2 s", none, 102, true},
        {"older than 2 s", none, 102.01, false},
        {"from the future", none, 99, false},
        {"now NaN", none, std::numeric_limits<double>::quiet_NaN(), false},
        {"no readings", fill(0), 100, true},
        {"512 readings", fill(512), 100, true},
        {"513 readings", fill(513), 100, false},
        {"repeated pid", [](ProcessInventorySnapshot& s) { s.readings[2].pid = 200; s.readings[2].parentPID = 1; }, 100, false},
        {"another user", [](ProcessInventorySnapshot& s) { s.uid += 1; }, 100, false},
        {"version 2", [](ProcessInventorySnapshot& s) { s.version = 2; }, 100, false},
        {"incomplete", [](ProcessInventorySnapshot& s) { s.incomplete = true; }, 100, true},
        {"an invalid reading", [](ProcessInventorySnapshot& s) { s.readings[0].name = ""; }, 100, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessInventorySnapshot s = validSnapshot();
        c.change(s);
        EXPECT_EQ(s.isValid(c.now), c.valid);
    }
}

// This is a round trip at now 78 (an age of 0.75 s) with incomplete set. Reading 0 has no icon, so
// it has no iconBundlePath key.
TEST(ProcessInventorySnapshot, DecodeRulesAndRoundTrip) {
    ProcessInventorySnapshot s = validSnapshot();
    s.incomplete = true;
    s.uptime = 77.25;
    const std::string bytes = s.encode();
    const auto back = ProcessInventorySnapshot::decode(bytes, 78);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    EXPECT_FALSE(json::parse(bytes)["readings"][0].contains("iconBundlePath"));

    // The inventory limit is 262144 bytes of raw text.
    const std::string atLimit = bytes + std::string(262144 - bytes.size(), ' ');
    EXPECT_TRUE(ProcessInventorySnapshot::decode(atLimit, 78));
    EXPECT_FALSE(ProcessInventorySnapshot::decode(atLimit + " ", 78));
    EXPECT_FALSE(ProcessInventorySnapshot::decode("", 78));

    // decode checks the uid too, so the hand-written replies embed the real effective uid.
    const std::string uid = std::to_string(::geteuid());
    const auto reply = [&](const std::string& reading) {
        return R"({"version":1,"uptime":10,"uid":)" + uid + R"(,"incomplete":false,"readings":[)" + reading + "]}";
    };
    // base holds every required reading key with minimal values, and the rows append optionals or
    // rewrite keys. parentPID must fit a signed 32-bit value and residentBytes and uid must be
    // non-negative. userTicks is required, and incomplete may not be null.
    const std::string base = R"("pid":9,"name":"n","startSeconds":1,"startMicroseconds":0,"userTicks":0,"systemTicks":0,"residentBytes":0)";
    struct Case { const char* name; std::string bytes; bool decodes; };
    const Case cases[] = {
        {"minimal reading", reply("{" + base + "}"), true},
        {"null optionals", reply("{" + base + R"(,"parentPID":null,"iconBundlePath":null,"physicalFootprint":null})"), true},
        {"unknown keys", reply("{" + base + R"(,"colour":[1,2]})"), true},
        {"parentPID beyond 32 bits", reply("{" + base + R"(,"parentPID":4294967296})"), false},
        {"residentBytes negative", reply(R"({"pid":9,"name":"n","startSeconds":1,"startMicroseconds":0,"userTicks":0,"systemTicks":0,"residentBytes":-1})"), false},
        {"missing userTicks", reply(R"({"pid":9,"name":"n","startSeconds":1,"startMicroseconds":0,"systemTicks":0,"residentBytes":0})"), false},
        {"uid negative", R"({"version":1,"uptime":10,"uid":-1,"incomplete":false,"readings":[]})", false},
        {"incomplete null", R"({"version":1,"uptime":10,"uid":)" + uid + R"(,"incomplete":null,"readings":[]})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ProcessInventorySnapshot::decode(c.bytes, 11).has_value(), c.decodes);
    }
}

TEST(ProcessInventorySnapshot, EncodingWritesWhatTheEncoderMakesOfItsDocument) {
    // The reply text is written member by member; it must stay the encoder's form of `toJson()`
    // byte for byte, absent optionals, escapes and every spelling of a number included.
    struct Case { const char* name; std::function<void(ProcessInventorySnapshot&)> change; };
    const Case cases[] = {
        {"as built", [](ProcessInventorySnapshot&) {}},
        {"no readings, incomplete", [](ProcessInventorySnapshot& s) { s.readings.clear(); s.incomplete = true; }},
        {"every optional", [](ProcessInventorySnapshot& s) {
             s.readings[2].physicalFootprint = 0;
             s.readings[2].iconBundlePath = "/Applications/Mail.app";
         }},
        {"texts to escape", [](ProcessInventorySnapshot& s) {
             s.readings[0].name = "a/b \\ \"c\" \xc3\xa9 \x01";
             s.readings[1].iconBundlePath = "/Users/x \"y\"/\\/T\xc3\xa9st.app";
         }},
        {"extreme numbers", [](ProcessInventorySnapshot& s) {
             s.version = std::numeric_limits<std::int64_t>::min();
             s.uptime = 0.1 + 0.2;
             s.uid = std::numeric_limits<std::uint32_t>::max();
             Reading& r = s.readings[1];
             r.pid = std::numeric_limits<std::int32_t>::min();
             r.parentPID = -1;
             r.startSeconds = r.startMicroseconds = r.userTicks = r.systemTicks = r.residentBytes =
                 std::numeric_limits<std::uint64_t>::max();
         }},
        {"a whole uptime", [](ProcessInventorySnapshot& s) { s.uptime = 9007199254740992.0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessInventorySnapshot s = validSnapshot();
        c.change(s);
        // encode(false) must match the generic encoder with escapeSlashes turned off, and the
        // default form must match it with default options.
        EXPECT_EQ(s.encode(), Json::encode(s.toJson()));
        EXPECT_EQ(s.encode(false), Json::encode(s.toJson(), {.escapeSlashes = false}));
    }
    // A name that is not valid UTF-8 and an infinite uptime each make encode throw rather than
    // write text.
    ProcessInventorySnapshot s = validSnapshot();
    s.readings[0].name = "\xff";
    EXPECT_THROW(s.encode(), JsonEncodeError);
    s = validSnapshot();
    s.uptime = std::numeric_limits<double>::infinity();
    EXPECT_THROW(s.encode(), JsonEncodeError);
}
