// Packet lines: splitting and its refusals, page-field padding, the line encoding, delivery ids,
// the JSON text of action data, the location, the builder's page bookkeeping, and the fields
// that would break a line (session and action name).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include <unicode/uchar.h>

#include "TrackingFixture.h"
#include "support/DiagnosticsRows.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using namespace OstrelInternal;
using Testing::decodeBase64Url;
using Testing::fieldsOf;
using Testing::rowsAt;
using Testing::settleReports;

class PacketLines : public Testing::TrackingTest {};

// Each ASCII code from 1 to 0x7F is put between "a" and "b", and ICU's class decides the expected
// answer. For example, tab (0x09) is U_CONTROL_CHAR and is refused, while space is
// U_SPACE_SEPARATOR and is accepted. NUL is left out of the loop and checked on its own below.
TEST(PacketFields, AFieldRefusesBarsControlsAndSeparatorsAsIcuClassifiesThem) {
    // ASCII is judged without ICU; each answer must be the one ICU's classes give.
    for (UChar32 c = 1; c < 0x80; ++c) {
        SCOPED_TRACE(c);
        const int8_t type = u_charType(c);
        // Only the bar and the control, line-separator and paragraph-separator classes make a
        // field unsafe. Every other class, including spaces and punctuation, passes.
        const bool safe = c != '|' && type != U_CONTROL_CHAR && type != U_LINE_SEPARATOR && type != U_PARAGRAPH_SEPARATOR;
        EXPECT_EQ(isSafeField("a" + std::string(1, static_cast<char>(c)) + "b"), safe);
    }
    // Non-ASCII letters and an inner space pass, so a session id may carry UTF-8 text.
    EXPECT_TRUE(isSafeField("sess-1 \u00e9t\u00e9"));
    EXPECT_FALSE(isSafeField("a\u2028b"));  // line separator
    EXPECT_FALSE(isSafeField("a\u2029b"));  // paragraph separator
    EXPECT_FALSE(isSafeField("a\u0085b"));  // next line, a C1 control
    // The literal is split in two because "\xffb" would read as a single hex escape. A lone 0xFF
    // byte is not valid UTF-8, so the field is refused.
    EXPECT_FALSE(isSafeField("a\xff" "b"));
    // The explicit length of 3 keeps the NUL, which a plain C-string constructor would stop at.
    EXPECT_FALSE(isSafeField(std::string("a\0b", 3)));
}

// splitLine never drops empty fields: n bars give n+1 fields, and even "" gives one. splitPacket
// then refuses lines with too few fields. Five fields is too few for type 6, and a type-1 page
// view needs twenty.
TEST_F(PacketLines, SplitKeepsEmptyFieldsAndRefusesShortLines) {
    // "1" followed by 18 bars splits into 19 fields, one short of a page view, while 19 bars give
    // the 20 it needs.
    const std::string page19 = "1" + std::string(18, '|');
    const std::string page20 = "1" + std::string(19, '|');
    struct Case {
        std::string line;
        std::size_t fields;
        bool accepted;
    } cases[] = {
        {"", 1, false},
        {"3|s|p|0|0|5|", 7, true},  // ends with "|": last field empty
        {"6|s||0|0|5", 6, true},    // two bars in a row: an empty field between
        {"6|s|p|0|0", 5, false},
        {"2|s|p|0|0|5", 6, true},
        {page19, 19, false},
        {page20, 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(splitLine(c.line).size(), c.fields);
        EXPECT_EQ(splitPacket(c.line).has_value(), c.accepted);
    }
    EXPECT_EQ(splitLine("3|s|p|0|0|5|").back(), "");
    EXPECT_EQ(splitLine("6|s||0|0|5")[2], "");
}

TEST_F(PacketLines, RefusedLinesAreReportedOnceWithTheSessionRedacted) {
    // Pending reports are flushed first so that the count taken next is stable.
    settleReports();
    const std::size_t before = rowsAt("Ostrel.splitPacket").size();
    splitPacket("6|secret-session|p|0|0");
    splitPacket("6|secret-session|p");
    settleReports();
    const auto rows = rowsAt("Ostrel.splitPacket");
    ASSERT_GE(rows.size(), 1u);
    // The one permitted report may already have been used by an earlier test in the process, so no
    // new row at all is also a pass.
    EXPECT_LE(rows.size() - before, 1u);  // only the first refusal of the process
    for (const auto& row : rows) {
        const std::string text = row.encode();
        EXPECT_EQ(text.find("secret-session"), std::string::npos) << text;
    }
    if (rows.size() > before) {
        EXPECT_NE(rows.back().encode().find("<redacted>"), std::string::npos);
    }
}

// Fewer than fourteen page fields are padded with empty strings; more are kept unchanged. Fifteen
// fields therefore join back to the same text.
TEST_F(PacketLines, PageFieldsArePaddedToFourteenAndExtraFieldsKept) {
    auto two = splitPageFields("a|b", "Ostrel.createStringLine");
    ASSERT_EQ(two.size(), 14u);
    EXPECT_EQ(two[0], "a");
    EXPECT_EQ(two[1], "b");
    for (std::size_t i = 2; i < 14; ++i) EXPECT_EQ(two[i], "");
    const std::string fifteen = "0|1|2|3|4|5|6|7|8|9|10|11|12|13|14";
    EXPECT_EQ(joinFields(splitPageFields(fifteen, "Ostrel.pagechange")), fifteen);
}

// After the leading letter comes base64url without "=" padding. For example, "ab" is "YWI" rather
// than "YWI=", and "+" and "/" become "-" and "_".
TEST_F(PacketLines, EncodingIsARandomLetterAndUnpaddedBase64Url) {
    struct Case {
        std::string line;
        std::string encoded;  // after the letter
    } cases[] = {
        {"abc", "YWJj"},
        {"ab", "YWI"},
        {"a", "YQ"},
        {"", ""},
        {std::string("\xfb\xff", 2), "-_8"},  // standard form "+/8="
        {"1|s|x?>", "MXxzfHg_Pg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string encoded = Ostrel::encodeString(c.line);
        ASSERT_FALSE(encoded.empty());
        // The cast to unsigned char keeps isalpha defined for bytes above 0x7F.
        EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(encoded[0])));
        EXPECT_EQ(encoded.substr(1), c.encoded);
    }
    std::set<char> letters;
    // Two hundred encodings of the same text must start with more than ten different letters, so
    // the letter is drawn at random each call.
    for (int i = 0; i < 200; ++i) letters.insert(Ostrel::encodeString("abc")[0]);
    EXPECT_GT(letters.size(), 10u);  // the first letter carries no information
}

TEST_F(PacketLines, DeliveryIdsAre32LowerCaseHexDigits) {
    // Version-4 UUIDs without their dashes, drawn from a pool of random bytes: every one differs,
    // a pool running dry is filled again, and a forked child never repeats its parent's ids.
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        const std::string id = newDeliveryId();
        // 12 hex digits, the version digit 4, 3 more digits, a variant digit of 8, 9, a or b, then
        // 15 digits: 32 in all.
        EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);

    int pipe[2];
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    const pid_t child = Testing::forkWhenQuiet();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child takes one id and sends it through the pipe. _exit skips atexit handlers and
        // stdio flushing that belong to the parent's test run.
        const std::string id = newDeliveryId();
        ::_exit(::write(pipe[1], id.data(), id.size()) == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    ::close(pipe[1]);
    std::string childId(32, '\0');
    const ssize_t got = ::read(pipe[0], childId.data(), childId.size());
    ::close(pipe[0]);
    int status = 0;
    // The child is reaped before the byte count is checked, so it never lingers when the read came
    // up short.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(got, 32);
    // Had the child drawn from the parent's pool without refilling it, its id would equal the
    // parent's next one.
    EXPECT_NE(childId, newDeliveryId());
}

TEST_F(PacketLines, ActionDataIsCompactSortedJsonWithPlainSlashes) {
    // The keys come out sorted, with "a" before "b" although "b" was given first, and with no
    // spaces between tokens.
    EXPECT_EQ(stringify(NativeAIValue::object({{"b", NativeAIValue::integer(1)}, {"a", NativeAIValue::string("x")}})),
              R"({"a":"x","b":1})");
    EXPECT_EQ(stringify(NativeAIValue::string("internal:a/b")), R"("internal:a/b")");
    // A backslash is escaped as \\, but the slash after it stays plain.
    EXPECT_EQ(stringify(NativeAIValue::string("back\\/slash")), R"("back\\/slash")");
    EXPECT_EQ(stringify(NativeAIValue::null()), "null");
    EXPECT_EQ(stringify(NativeAIValue::boolean(true)), "true");

    settleReports();
    const std::size_t before = rowsAt("ostrel.stringify").size();
    // Infinity has no JSON form and invalid UTF-8 cannot be a JSON string. Both calls give "" and
    // add a report row.
    EXPECT_EQ(stringify(NativeAIValue::number(std::numeric_limits<double>::infinity())), "");
    EXPECT_EQ(stringify(NativeAIValue::string(std::string("\xff", 1))), "");
    settleReports();
    const auto rows = rowsAt("ostrel.stringify");
    // Unlike refused packet lines, each failing stringify call is reported, not just the first.
    ASSERT_EQ(rows.size(), before + 2);  // every failing call is reported
    EXPECT_NE(rows.back().encode().find("ostrel: action data is not JSON"), std::string::npos);
}

// The location is the page id, a dot and the section, or just the page id when there is no
// section. A section without a page gives no location. 800 + 1 + 399 = 1200 characters is
// accepted, while 1201 is refused.
TEST_F(PacketLines, LocationIsPageIdAndSection) {
    struct Case {
        std::optional<std::string> page, section, location;
    } cases[] = {
        {"home", "top", "home.top"},
        {"home", std::nullopt, "home"},
        {std::nullopt, "top", std::nullopt},
        {std::string(800, 'a'), std::string(399, 'b'), std::string(800, 'a') + "." + std::string(399, 'b')},
        {std::string(800, 'a'), std::string(400, 'b'), std::nullopt},  // 1201 characters
    };
    for (const auto& c : cases) {
        s().selectedOstrelPageId = c.page;
        s().selectedOstrelSection = c.section;
        EXPECT_EQ(Ostrel::readOstrelLocation(), c.location);
    }
    // Space and "/" are percent-encoded, and é becomes its two UTF-8 bytes %C3%A9. The characters
    // . ~ * ' ( ) ! - _ stay as they are.
    EXPECT_EQ(encodeURIComponent("a b/é.~*'()!-_"), "a%20b%2F%C3%A9.~*'()!-_");
}

TEST_F(PacketLines, CommonFieldsOfABuiltLine) {
    setSession("S1");
    s().timing.averageTime = 12;
    s().timing.maxTime = 34;
    // getTimeOnPage consumes the 2500 ms, so the built line's time field holds only the 1000 ms
    // that follow it.
    clock->advance(2.5);  // 2500 ms of visible time since the clock was first read
    getTimeOnPage();
    clock->advance(1);
    const auto fields = fieldsOf(Ostrel::createStringLine(6, "loc|act|{}"));
    // The fields are type, session, page-id placeholder (no page is open), average time, max time,
    // elapsed ms, then the three bar-separated parts of the data.
    EXPECT_EQ(fields, (std::vector<std::string>{"6", "S1", "PAGEID_NOT_YET_KNOWN", "12", "34", "1000", "loc", "act", "{}"}));
}

TEST_F(PacketLines, PageViewWithoutSessionUsesThePlaceholderUntilTheSessionIsStored) {
    // A page view's own page-id field is empty; its page is named by the delivery id in field 19.
    // The data "tz|en" fills fields 6 and 7.
    const std::string first = Ostrel::createStringLine(1, "tz|en");
    auto fields = fieldsOf(first);
    ASSERT_EQ(fields.size(), 20u);
    EXPECT_EQ(fields[1], "SESSIONID_NOT_YET_KNOWN");
    EXPECT_EQ(fields[2], "");
    EXPECT_EQ(fields[7], "en");
    const std::string deliveryId = fields[19];
    EXPECT_EQ(s().ordinaryPageSelections.at("SESSIONID_NOT_YET_KNOWN"), deliveryId);
    ASSERT_TRUE(s().ordinaryPages.at(deliveryId));
    EXPECT_EQ(s().ordinaryPages.at(deliveryId)->startedTimeOnPage, 0);  // first page of the run
    EXPECT_EQ(s().currentOrdinaryPage->deliveryId, deliveryId);

    s().waiting.push_back(first);
    s().waiting.push_back("6|SESSIONID_NOT_YET_KNOWN|" + deliveryId + "|0|0|0||act|");
    // Storing the session rewrites the placeholder in both queued lines and moves the page
    // selection from the placeholder key to "S1".
    setSession("S1");
    const auto action = fieldsOf(Ostrel::createStringLine(6, "|later|"));
    EXPECT_EQ(action[1], "S1");
    EXPECT_EQ(action[2], deliveryId);  // the selection moved to the real session
    EXPECT_EQ(column(1), (std::vector<std::string>{"S1", "S1"}));
    EXPECT_FALSE(s().ordinaryPageSelections.count("SESSIONID_NOT_YET_KNOWN"));
}

TEST_F(PacketLines, PageViewClaimsTheWaitingLinesOfItsSession) {
    setSession("S1");
    // The earlier page id means the start time is not pinned to 0 as on the first page of a run.
    s().pageId = "earlier";  // not the first page of the run
    getTimeOnPage();
    clock->advance(10);
    s().waiting = {"6|S1|PAGEID_NOT_YET_KNOWN|0|0|400|%2Floc|first|", "3|S1|PAGEID_NOT_YET_KNOWN|0|0|900|",
                   "6|S2|PAGEID_NOT_YET_KNOWN|0|0|100|x|other|", "6|S1|PAGEID_NOT_YET_KNOWN|0|0|700|y|realuser|"};
    s().realUser = true;
    s().userInteracted = true;
    // Thirteen bars make fourteen empty page fields, the count the page view expects.
    const auto page = fieldsOf(Ostrel::createStringLine(1, std::string(13, '|')));
    const std::string deliveryId = page[19];
    EXPECT_EQ(column(2), (std::vector<std::string>{deliveryId, deliveryId, "PAGEID_NOT_YET_KNOWN", deliveryId,
                                                   deliveryId /* the interacted notice */}));
    // The claimed S1 lines carry 400, 900 and 700 in field 5, so the start drops to 400. S2's 100
    // is not claimed and does not count.
    EXPECT_EQ(s().ordinaryPages.at(deliveryId)->startedTimeOnPage, 400);  // lowered to the smallest claimed
    // A "realuser" action was claimed, so only the interaction notice is added, with the
    // location of the first claimed action line.
    const auto notice = fieldsOf(waiting().back());
    // "10000" is the ten seconds the clock advanced, in milliseconds.
    EXPECT_EQ(notice, (std::vector<std::string>{"6", "S1", deliveryId, "0", "0", "10000", "%2Floc", "interacted", ""}));
}

TEST_F(PacketLines, SessionThatWouldShiftTheFieldsCountsAsAbsent) {
    // Each session holds a bar, a newline, a NUL, U+2028, an invalid byte or DEL. Each would break
    // the line, so readSessionId reports none and the placeholder is written instead.
    for (const std::string& session : {std::string("a|b"), std::string("a\nb"), std::string("a\0b", 3),
                                       std::string("a\u2028b"), std::string("a\xff", 2), std::string("a\x7f")}) {
        setSession(session);
        EXPECT_EQ(readSessionId(), std::nullopt);
        EXPECT_EQ(fieldsOf(Ostrel::createStringLine(3, ""))[1], "SESSIONID_NOT_YET_KNOWN");
    }
    // An empty session also counts as absent.
    setSession("");
    EXPECT_EQ(readSessionId(), std::nullopt);
    setSession("ordinary-session_1");
    EXPECT_EQ(readSessionId(), "ordinary-session_1");
}

TEST_F(PacketLines, ActionNameThatWouldShiftTheFieldsIsRefused) {
    setSession("S1");
    settleReports();
    const std::size_t before = rowsAt("Ostrel.ostrelAction").size();
    Ostrel::ostrelAction("bad|name");
    Ostrel::ostrelAction("bad\rname");
    // Both names are refused before anything is queued or the activity time is touched.
    EXPECT_TRUE(waiting().empty());
    EXPECT_EQ(s().lastActionActivity, 0);
    settleReports();
    const auto rows = rowsAt("Ostrel.ostrelAction");
    EXPECT_LE(rows.size() - before, 1u);
    // Report rows never carry the refused name.
    for (const auto& row : rows) EXPECT_EQ(row.encode().find("bad"), std::string::npos);
    Ostrel::ostrelAction("good-name");
    EXPECT_EQ(waiting().size(), 1u);
}

TEST_F(PacketLines, ServiceAddressOfAPacket) {
    setClientConfig(NativeClientConfig(Url::parse("https://example.test/access/")));
    // The packet is appended under "ostrel/" beneath the configured base address.
    EXPECT_EQ(Ostrel::getOstrelUrl("AYWJj").absoluteString(), "https://example.test/access/ostrel/AYWJj");
    setClientConfig(NativeClientConfig(std::nullopt));
    // With no base address configured, building the URL throws instead of giving an empty one.
    EXPECT_THROW(Ostrel::getOstrelUrl("AYWJj"), NativeURLError);
    // The line, including the UTF-8 é, decodes back exactly once the random leading letter is
    // dropped.
    EXPECT_EQ(decodeBase64Url(Ostrel::encodeString("1|s|é").substr(1)), "1|s|é");
}

}  // namespace
}  // namespace TessivaneSensors
