/*
 * Tests the property list value type, its XML and binary document forms, and the platform's text
 * and number conversions. Most values go through PropertyListXml::encode and then decode, the
 * roundTrip helper, and must come back equal and of the same kind. Hand-written and byte-patched
 * documents check what the readers accept, leave unread or refuse. PropertyListXml::decode and
 * read take binary documents as well, so output from PropertyListBinary::encode is read back
 * through them. The depth and value-count bounds in PropertyListBounds are checked exactly at the
 * limit and one step past it.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/platform/prefs/PropertyList.h"
#include "TessivaneSensors/platform/prefs/PropertyListBinary.h"
#include "support/NestedPropertyLists.h"

using namespace TessivaneSensors;
using Dictionary = PropertyList::Dictionary;
using Array = PropertyList::Array;

namespace {

// Encodes to XML and decodes again. If either step fails, the EXPECT records it and an empty
// PropertyList comes back, so the caller's own comparison fails too and the loop goes on.
PropertyList roundTrip(const PropertyList& value) {
    const auto document = PropertyListXml::encode(value);
    EXPECT_TRUE(document) << value.description();
    if (!document) return {};
    const auto back = PropertyListXml::decode(*document);
    EXPECT_TRUE(back) << *document;
    return back ? *back : PropertyList();
}

}  // namespace

// The kind check next to equality matters because equality is numeric: 1, 1.0 and true compare
// equal, so only the kind shows whether a value came back as the kind it went in.
TEST(PropertyListXml, RoundTripsEveryKindExactly) {
    // The two date extremes, -63113904000 and 252423993599, are the first and last seconds of
    // four-digit years; one second further out is refused in RefusesWhatAFileCannotHold. The
    // uint64 maximum and 2^63 are beyond int64, so they test the unsigned kind.
    const PropertyList values[] = {
        true,
        false,
        0,
        -5,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max(),
        0.1,
        -1e300,
        std::numeric_limits<double>::infinity(),
        "",
        "plain",
        "markup <&> ]]> \"quoted\" 'single'",
        "tab\t line\n carriage\r end",
        "unicode \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
        PropertyList::Data{},
        PropertyList::Data{0x00},
        PropertyList::Data{0x00, 0xff},
        PropertyList::Data{0x00, 0xff, 0x10},
        PropertyList::Data{1, 2, 3, 4, 5, 6, 7},
        PropertyList::Date{0},
        PropertyList::Date{-978307200},      // 1970-01-01T00:00:00Z
        PropertyList::Date{-1000000000},
        PropertyList::Date{3124180800},      // 2100-01-01T12:00:00Z
        PropertyList::Date{-63113904000},    // 0001-01-01T00:00:00Z
        PropertyList::Date{252423993599},    // 9999-12-31T23:59:59Z
        std::numeric_limits<std::uint64_t>::max(),
        std::uint64_t{1} << 63,
        Array{},
        Dictionary{},
        Array{1, "two", Array{3.5}, Dictionary{{"k", false}}},
        Dictionary{{"", 1}, {"key <&>", "v"}, {"nested", Dictionary{{"deep", Array{PropertyList::Data{9}}}}}},
    };
    for (const auto& value : values) {
        const auto back = roundTrip(value);
        EXPECT_EQ(back, value) << value.description() << " came back as " << back.description();
        EXPECT_EQ(back.kind(), value.kind()) << value.description();
    }
    // NaN is checked apart from the list: the test only needs it to come back as a real that is
    // still NaN, whatever the deep equality says.
    const auto nan = roundTrip(std::numeric_limits<double>::quiet_NaN());
    ASSERT_TRUE(nan.real());
    EXPECT_TRUE(std::isnan(*nan.real()));
}

TEST(PropertyListXml, WritesDatesInWholeSecondsFlooredThoughItReadsFractions) {
    const struct {
        double seconds;
        const char* written;
    } cases[] = {
        {0.5, "<date>2001-01-01T00:00:00Z</date>"},
        {-1e-6, "<date>2000-12-31T23:59:59Z</date>"},
        {59.999, "<date>2001-01-01T00:00:59Z</date>"},
    };
    // Worked cases: 0.5 floors to 0, which is midnight of 2001. -1e-6 floors to -1, the last
    // second of 2000, not 0. 59.999 floors to 59 and does not round up to a new minute. Reading
    // the written text back must give exactly floor(seconds).
    for (const auto& c : cases) {
        const auto document = PropertyListXml::encode(PropertyList::Date{c.seconds});
        ASSERT_TRUE(document) << c.seconds;
        EXPECT_NE(document->find(c.written), std::string::npos) << *document;
        EXPECT_EQ(roundTrip(PropertyList::Date{c.seconds}), PropertyList(PropertyList::Date{std::floor(c.seconds)}));
    }
}

TEST(PropertyListXml, RefusesWhatAFileCannotHold) {
    // The explicit length of 10 keeps the NUL and the text after it, which a plain C string would
    // cut short.
    EXPECT_FALSE(PropertyListXml::encode(std::string("nul\0inside", 10)));
    // A lone 0xff byte is never valid UTF-8, and \xc0\x80 in the key below is an overlong form
    // that UTF-8 forbids.
    EXPECT_FALSE(PropertyListXml::encode("bad \xff utf-8"));
    EXPECT_FALSE(PropertyListXml::encode(Dictionary{{"bad \xc0\x80 key", 1}}));
    // Characters XML 1.0 cannot hold, raw or as references: other readers refuse the whole file.
    for (const char* text : {"control \x01", "escape \x1b", "form feed \x0c", "noncharacter \xef\xbf\xbe",
                             "noncharacter \xef\xbf\xbf"}) {
        // Each character is refused both as a string value and as a dictionary key.
        EXPECT_FALSE(PropertyListXml::encode(text)) << text;
        EXPECT_FALSE(PropertyListXml::encode(Dictionary{{text, 1}})) << text;
    }
    // Dates outside four-digit years have no form every reader takes.
    for (double seconds : {1e12, -63113904001.0, 252423993600.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(PropertyListXml::encode(PropertyList::Date{seconds})) << seconds;
    // 600 nested arrays around an integer pass the depth bound, so encode gives nothing.
    PropertyList deep = 1;
    for (int i = 0; i < 600; ++i) deep = Array{deep};
    EXPECT_FALSE(PropertyListXml::encode(deep));

    for (const char* garbage : {"", "not a plist", "<plist version=\"1.0\"><dict><key>a</key>", "\x00\x01\x02"}) {
        EXPECT_FALSE(PropertyListXml::decode(garbage)) << garbage;
    }
}

TEST(PropertyList, EqualityIsDeepAndNumeric) {
    struct Case { PropertyList a, b; bool equal; };
    // The int64 maximum is 2^63 - 1, while the double literal rounds to 2^63. The two being
    // unequal shows integers are not compared by first turning them into doubles, which would
    // round the integer to 2^63 as well. NaN equals NaN here, unlike the IEEE comparison.
    const Case cases[] = {
        {1, 1.0, true},
        {true, 1, true},
        {false, 0.0, true},
        {0.5, 0, false},
        {std::numeric_limits<std::int64_t>::max(), 9223372036854775807.0, false},  // the double is 2^63
        {1, "1", false},
        {"a", "a", true},
        {PropertyList::Data{1}, PropertyList::Data{1}, true},
        {PropertyList::Data{1}, PropertyList::Data{2}, false},
        {Array{1, 2}, Array{1.0, 2}, true},
        {Array{1, 2}, Array{2, 1}, false},
        {Dictionary{{"a", 1}}, Dictionary{{"a", 1.0}}, true},
        {Dictionary{{"a", 1}}, Dictionary{{"a", 1}, {"b", 2}}, false},
        {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(), true},
    };
    // Each pair is compared in both orders, so an operator== that gave different answers by side
    // would fail.
    for (const auto& c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.a.description() << " vs " << c.b.description();
        EXPECT_EQ(c.b == c.a, c.equal) << c.b.description() << " vs " << c.a.description();
    }
}

TEST(PropertyListConversion, FollowsThePlatformTextAndNumberRules) {
    using namespace PropertyListConversion;
    struct TextCase { const char* text; bool b; std::int64_t i; double d; };
    // In every numeric row the bool is true exactly when the integer prefix is nonzero. "0.5"
    // gives false even though its double is 0.5. "+0003.5e1x" reads as the integer 3 and the
    // double 35. Twenty nines saturate to the int64 limits. "inf" is not taken as infinity, while
    // "1e999" overflows to it. Words such as yes, Y and true give true with number 0.
    const TextCase cases[] = {
        {"", false, 0, 0.0},
        {"yes", true, 0, 0.0},
        {"Y", true, 0, 0.0},
        {"true", true, 0, 0.0},
        {"no", false, 0, 0.0},
        {"  42abc", true, 42, 42.0},
        {"-7", true, -7, -7.0},
        {"+0003.5e1x", true, 3, 35.0},
        {"00", false, 0, 0.0},
        {"0.5", false, 0, 0.5},
        {".5", false, 0, 0.5},
        {"1e", true, 1, 1.0},
        {"99999999999999999999", true, std::numeric_limits<std::int64_t>::max(), 1e20},
        {"-99999999999999999999", true, std::numeric_limits<std::int64_t>::min(), -1e20},
        {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0},
        {"inf", false, 0, 0.0},
        {"1e999", true, 1, std::numeric_limits<double>::infinity()},
    };
    // The three conversions are run on the same text, so each row pins all three results.
    for (const auto& c : cases) {
        EXPECT_EQ(textBool(c.text), c.b) << c.text;
        EXPECT_EQ(textInteger(c.text), c.i) << c.text;
        EXPECT_EQ(textDouble(c.text), c.d) << c.text;
    }

    // Integral reals print without a fraction (42.0 gives "42"), large ones in exponent form
    // ("1e+20"), and text has no number form, so it gives nullopt.
    EXPECT_EQ(numberText(true), "1");
    EXPECT_EQ(numberText(42), "42");
    EXPECT_EQ(numberText(3.7), "3.7");
    EXPECT_EQ(numberText(42.0), "42");
    EXPECT_EQ(numberText(1e20), "1e+20");
    EXPECT_EQ(numberText("text"), std::nullopt);
    // Reals are truncated toward zero, so 3.7 gives 3 and -3.7 gives -3. NaN gives 0, and values
    // past the int64 range saturate to its limits.
    EXPECT_EQ(numberInteger(3.7), 3);
    EXPECT_EQ(numberInteger(-3.7), -3);
    EXPECT_EQ(numberInteger(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(numberInteger(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(numberInteger(-1e300), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(numberBool(0.25), true);
    // A collection has no numeric reading, so numberDouble gives nullopt rather than 0.
    EXPECT_EQ(numberDouble(Array{}), std::nullopt);
}

TEST(PropertyListXml, ReadsDocumentsOfOtherWriters) {
    // The platform's own layout: comments, indentation by spaces, entities, empty elements.
    const char* apple =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<!-- written elsewhere -->\n"
        "<plist version=\"1.0\">\n<dict>\n  <key>a&amp;b</key>\n  <string>&lt;&#65;&#x42;&quot;&apos;&gt;</string>\n"
        "  <key>n</key> <integer> -12 </integer>\n  <key>t</key><true></true>\n  <key>e</key><string/>\n"
        "  <key>d</key><data>\n  AAEC\n  </data>\n  <key>when</key><date>2001-01-01T00:00:00Z</date>\n"
        "  <key>r</key><real>+infinity</real>\n</dict>\n</plist>\n";
    // The document mixes what other writers produce: a DOCTYPE, a comment, spaces around integers,
    // an empty <string/>, base64 split across lines, and "+infinity".
    const auto value = PropertyListXml::decode(apple);
    ASSERT_TRUE(value);
    // &amp;, &lt;, &quot;, &apos;, &gt; and the references &#65; and &#x42; expand to the
    // characters shown, so the raw text becomes "<AB\"'>".
    const Dictionary expected{{"a&b", "<AB\"'>"},
                              {"n", -12},
                              {"t", true},
                              {"e", ""},
                              {"d", PropertyList::Data{0, 1, 2}},
                              {"when", PropertyList::Date{0}},
                              {"r", std::numeric_limits<double>::infinity()}};
    EXPECT_EQ(*value, PropertyList(expected)) << value->description();

    // Attributes, on any element, are read past.
    const auto general = PropertyListXml::decode(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><string xml:space=\"preserve\">v</string></dict></plist>");
    // The xml:space attribute on <string> is skipped and does not change the value.
    ASSERT_TRUE(general);
    EXPECT_EQ(*general, PropertyList(Dictionary{{"k", "v"}}));
}

namespace {

// Turns each pair of hex digits into one byte. An odd last digit is ignored because of the i + 1
// bound.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// What Python's plistlib writes for {"big": 2**64-1, "name": "café", "nested": {"blobs":
// [b"\0\1\2", {"inner": b"xyz"}]}, "when": 2100-01-01 12:00:00}, in both formats.
const char* pythonXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n\t<key>big</key>\n\t<integer>18446744073709551615</integer>\n"
    "\t<key>name</key>\n\t<string>caf\xc3\xa9</string>\n\t<key>nested</key>\n\t<dict>\n\t\t<key>blobs</key>\n"
    "\t\t<array>\n\t\t\t<data>\n\t\t\tAAEC\n\t\t\t</data>\n\t\t\t<dict>\n\t\t\t\t<key>inner</key>\n"
    "\t\t\t\t<data>\n\t\t\t\teHl6\n\t\t\t\t</data>\n\t\t\t</dict>\n\t\t</array>\n\t</dict>\n"
    "\t<key>when</key>\n\t<date>2100-01-01T12:00:00Z</date>\n</dict>\n</plist>\n";
// The binary one of the two documents described above, kept as hex so it fits in source; fromHex
// turns it back into bytes.
const char* pythonBinaryHex =
    "62706c6973743030d4010203040506070e53626967546e616d65566e6573746564547768656e140000000000000000ffff"
    "ffffffffffff6400630061006600e9d1080955626c6f6273a20a0b43000102d10c0d55696e6e65724378797a3341e746e6"
    "e80000000811151a2126374043494c5053595d0000000000000101000000000000000f0000000000000000000000000000"
    "0066";

// The value both documents must decode to. "big" only fits the unsigned kind, and "when" has no
// fraction, so the XML form loses nothing.
PropertyList pythonValue() {
    return Dictionary{
        {"big", std::numeric_limits<std::uint64_t>::max()},
        {"name", "caf\xc3\xa9"},
        {"nested", Dictionary{{"blobs", Array{PropertyList::Data{0, 1, 2}, Dictionary{{"inner", PropertyList::Data{'x', 'y', 'z'}}}}}}},
        {"when", PropertyList::Date{3124180800}},  // 2100-01-01T12:00:00Z
    };
}

}  // namespace

TEST(PropertyListFormats, ReadAnotherWritersValuesExactlyAndWriteThemBack) {
    // The same loop body runs on the XML text and on the binary bytes, since decode reads either
    // form.
    for (const std::string& document : {std::string(pythonXml), fromHex(pythonBinaryHex)}) {
        const auto value = PropertyListXml::decode(document);
        ASSERT_TRUE(value) << document;
        EXPECT_EQ(*value, pythonValue()) << value->description();
        // at() would throw if "big" were missing; the equality check above has already shown it is
        // there.
        const PropertyList* big = &value->dictionary()->at("big");
        // The value must stay unsigned after reading, not only compare equal.
        ASSERT_TRUE(big->unsignedInteger()) << big->description();
        EXPECT_EQ(*big->unsignedInteger(), std::numeric_limits<std::uint64_t>::max());
        // Writing the value as XML and reading it back must keep every field, including the
        // unsigned 2^64 - 1.
        EXPECT_EQ(roundTrip(*value), pythonValue());
    }
}

namespace {

// No XML declaration is added; the reader takes a document that starts at <plist>.
std::string xmlDocument(const std::string& body) { return "<plist version=\"1.0\">" + body + "</plist>"; }

// `document` with the one occurrence of `from` replaced by `to` (of the same length).
std::string patched(std::string document, const std::string& from, const std::string& to) {
    // Keeping the length the same keeps every offset in a binary document valid, so only the bytes
    // at that spot change. The two EXPECTs make a missing or repeated spot fail loudly rather than
    // patch the wrong place.
    const auto at = document.find(from);
    EXPECT_NE(at, std::string::npos) << "nothing to patch";
    EXPECT_EQ(document.find(from, at + 1), std::string::npos) << "more than one place to patch";
    if (at != std::string::npos) document.replace(at, from.size(), to);
    return document;
}

// On failure it gives an empty string, so the case table can still be built and the EXPECT inside
// reports the cause.
std::string binary(const PropertyList& value) {
    const auto document = PropertyListBinary::encode(value);
    EXPECT_TRUE(document) << value.description();
    return document.value_or("");
}

}  // namespace

TEST(PropertyListFormats, ValueNoValueHoldsExactlyLeavesItsTopEntryUnread) {
    // Each document holds {"keep": 1} beside an entry no value can hold exactly; the entry is left
    // out and named, the rest is read, and nothing is repaired.
    const std::string utf16 = binary(Dictionary{{"keep", 1}, {"odd", "x\xc3\xa9y"}});
    // unread lists the top-level keys expected in unreadKeys, in order. A bad value at any depth
    // is charged to the top entry that holds it.
    struct Case {
        const char* what;
        std::string document;
        std::vector<std::string> unread;
    };
    // A hex integer two levels inside "deep" costs the whole "deep" entry. A key named three times
    // is listed once, and none of its values is kept. A key that is not UTF-8 is listed with its
    // bad byte replaced, so the list holds only valid text. 2023 has no February 29.
    const Case cases[] = {
        {"integer beyond 64 bits", xmlDocument("<dict><key>keep</key><integer>1</integer><key>n</key><integer>18446744073709551616</integer></dict>"), {"n"}},
        {"integer below 64 bits", xmlDocument("<dict><key>keep</key><integer>1</integer><key>n</key><integer>-9223372036854775809</integer></dict>"), {"n"}},
        {"integer in another radix", xmlDocument("<dict><key>keep</key><integer>1</integer><key>n</key><integer>0x10</integer></dict>"), {"n"}},
        {"real that does not parse", xmlDocument("<dict><key>keep</key><integer>1</integer><key>r</key><real>1.5.5</real></dict>"), {"r"}},
        {"day no calendar has", xmlDocument("<dict><key>keep</key><integer>1</integer><key>d</key><date>2023-02-29T00:00:00Z</date></dict>"), {"d"}},
        {"data that is no base64", xmlDocument("<dict><key>keep</key><integer>1</integer><key>b</key><data>A*A=</data></dict>"), {"b"}},
        {"text that is not UTF-8", xmlDocument("<dict><key>keep</key><integer>1</integer><key>s</key><string>a\xff</string></dict>"), {"s"}},
        {"unpaired surrogate as a reference", xmlDocument("<dict><key>keep</key><integer>1</integer><key>s</key><string>&#xD800;</string></dict>"), {"s"}},
        {"unknown entity", xmlDocument("<dict><key>keep</key><integer>1</integer><key>s</key><string>&nbsp;</string></dict>"), {"s"}},
        {"key that is not UTF-8", xmlDocument("<dict><key>keep</key><integer>1</integer><key>k\xff</key><true/></dict>"), {"k\xef\xbf\xbd"}},
        {"odd value deep inside", xmlDocument("<dict><key>keep</key><integer>1</integer><key>deep</key><array><dict><key>x</key><integer>0x1</integer></dict></array></dict>"), {"deep"}},
        {"key named twice", xmlDocument("<dict><key>a</key><integer>1</integer><key>keep</key><integer>1</integer><key>a</key><integer>2</integer><key>a</key><integer>3</integer></dict>"), {"a"}},
        {"key named twice deep inside", xmlDocument("<dict><key>keep</key><integer>1</integer><key>n</key><dict><key>a</key><true/><key>a</key><true/></dict></dict>"), {"n"}},
        {"binary: unpaired surrogate", patched(utf16, std::string("\x00\xe9", 2), std::string("\xd8\x00", 2)), {"odd"}},
        {"binary: byte above 127 in ASCII text", patched(binary(Dictionary{{"keep", 1}, {"odd", "xqzy"}}), "xqzy", "x\xc3\xa9y"), {"odd"}},
        {"binary: UID", patched(binary(Dictionary{{"keep", 1}, {"uid", 77}}), "\x10\x4d", "\x80\x4d"), {"uid"}},
        {"binary: integer beyond 64 bits", patched(binary(Dictionary{{"keep", 1}, {"big", std::numeric_limits<std::uint64_t>::max()}}),
                                                   std::string("\x14\0\0\0\0\0\0\0\0", 9), std::string("\x14\0\0\0\0\0\0\0\1", 9)), {"big"}},
        {"binary: date that is no instant", patched(binary(Dictionary{{"keep", 1}, {"when", PropertyList::Date{2.0}}}),
                                                   std::string("\x33\x40\0\0\0\0\0\0\0", 9), std::string("\x33\x7f\xf8\0\0\0\0\0\0", 9)), {"when"}},
        {"binary: key named twice", patched(binary(Dictionary{{"dupA", 1}, {"dupB", 2}, {"keep", 1}}), "dupB", "dupA"), {"dupA"}},
        {"binary: key named twice deep inside", patched(binary(Dictionary{{"keep", 1}, {"n", Dictionary{{"dupA", 1}, {"dupB", 2}}}}), "dupB", "dupA"), {"n"}},
        {"binary: unpaired surrogate in a key", patched(binary(Dictionary{{"keep", 1}, {"k\xc3\xa9", 2}}), std::string("\x00\xe9", 2), std::string("\xdc\x00", 2)), {"k"}},
    };
    // Every document must still give exactly {"keep": 1}: the bad entry is dropped whole, and
    // nothing is repaired into a nearby value.
    for (const auto& c : cases) {
        const PropertyListReading reading = PropertyListXml::read(c.document);
        ASSERT_TRUE(reading.value) << c.what;
        EXPECT_EQ(*reading.value, PropertyList(Dictionary{{"keep", 1}})) << c.what << ": " << reading.value->description();
        EXPECT_EQ(reading.unreadKeys, c.unread) << c.what;
    }

    // A top value that is no dictionary has no entry to leave out: the document is not read.
    EXPECT_FALSE(PropertyListXml::decode(xmlDocument("<array><integer>0x10</integer></array>")));
    // A top array whose only string has non-ASCII bytes in an ASCII object is refused whole, as
    // the XML case above is.
    EXPECT_FALSE(PropertyListXml::decode(patched(binary(Array{"xqzy"}), "xqzy", "x\xc3\xa9y")));
}

TEST(PropertyListFormats, ReadValuesExactlyAsTheFormWritesThem) {
    struct Case {
        const char* text;
        PropertyList value;
    };
    // Fractions of a second are read. 2000-12-31T23:59:59.75Z is a quarter second before the 2001
    // epoch, so it reads as -0.25. Integers are decimal whether or not they have zeros or signs.
    // CDATA, comments and character references are resolved inside strings. Whitespace inside
    // base64 data is skipped.
    const Case cases[] = {
        {"<integer>0010</integer>", 10},  // decimal, leading zeros or not
        {"<integer> -0 </integer>", 0},
        {"<integer>+7</integer>", 7},
        {"<integer>-9223372036854775808</integer>", std::numeric_limits<std::int64_t>::min()},
        {"<real>1e3</real>", 1000.0},
        {"<real>-infinity</real>", -std::numeric_limits<double>::infinity()},
        {"<date>2024-01-01T00:00:00.5Z</date>", PropertyList::Date{725760000.5}},
        {"<date>2024-01-02T03:04:05.678Z</date>", PropertyList::Date{725857445.678}},
        {"<date>2000-12-31T23:59:59.75Z</date>", PropertyList::Date{-0.25}},
        {"<date>1969-12-31T23:59:59.75Z</date>", PropertyList::Date{-978307200.25}},
        {"<date>1900-02-28T12:00:00.1Z</date>", PropertyList::Date{-3182241599.9}},
        {"<date>2000-02-29T00:00:00Z</date>", PropertyList::Date{-26524800}},
        {"<string><![CDATA[<raw & text>]]> and &#x41;&#66;</string>", "<raw & text> and AB"},
        {"<string>a<!-- aside -->b</string>", "ab"},
        {"<string>&#0;&#x1F;</string>", std::string("\0\x1f", 2)},  // what earlier versions wrote
        {"<true />", true},
        {"<false></false>", false},
        {"<data>AA EC\n\t</data>", PropertyList::Data{0, 1, 2}},
    };
    for (const auto& c : cases) {
        // Each fragment is wrapped as the only entry "k" of a top dictionary, so an unreadable
        // value would show up in unreadKeys and not as a missing document.
        const auto reading = PropertyListXml::read(xmlDocument(std::string("<dict><key>k</key>") + c.text + "</dict>"));
        ASSERT_TRUE(reading.value) << c.text;
        EXPECT_TRUE(reading.unreadKeys.empty()) << c.text;
        const PropertyList& read = reading.value->dictionary()->at("k");
        EXPECT_EQ(read.kind(), c.value.kind()) << c.text;
        EXPECT_EQ(read, c.value) << c.text << " read as " << read.description();
        // The raw seconds are compared as well, so a fraction has to survive exactly and not only
        // under PropertyList's equality.
        if (read.date()) {
            EXPECT_EQ(read.date()->secondsSince2001, c.value.date()->secondsSince2001) << c.text;
        }
    }
}

TEST(PropertyListFormats, BothFormsAnswerADuplicateKeyAlike) {
    const std::string xml = xmlDocument("<dict><key>dupA</key><integer>1</integer><key>dupA</key><integer>2</integer></dict>");
    const std::string binaryForm = patched(binary(Dictionary{{"dupA", 1}, {"dupB", 2}}), "dupB", "dupA");
    const auto fromXml = PropertyListXml::read(xml);
    const auto fromBinary = PropertyListXml::read(binaryForm);
    ASSERT_TRUE(fromXml.value && fromBinary.value);
    // Neither "dupA" value wins, so the top dictionary comes back empty in both forms, and the
    // same key is reported unread.
    EXPECT_EQ(*fromXml.value, PropertyList(Dictionary{}));
    EXPECT_EQ(*fromBinary.value, *fromXml.value);
    EXPECT_EQ(fromBinary.unreadKeys, fromXml.unreadKeys);
}

TEST(PropertyListFormats, DeepDocumentsAreRefusedWithoutCostingTheStack) {
    // At the bound both forms read; one level more and they do not; far beyond (what crashed
    // libplist's readers: 90 000 levels of binary, 200 000 of XML) they refuse as quickly.
    for (const auto& form : {Testing::nestedArraysXml, Testing::nestedArraysBinary}) {
        // Exactly maximumDepth levels read and one more fails, in each form. The calls with 90000
        // and 200000 levels must fail the same way, without running out of stack.
        EXPECT_TRUE(PropertyListXml::decode(form(PropertyListBounds::maximumDepth)));
        EXPECT_FALSE(PropertyListXml::decode(form(PropertyListBounds::maximumDepth + 1)));
    }
    EXPECT_FALSE(PropertyListXml::decode(Testing::nestedArraysBinary(90000)));
    EXPECT_FALSE(PropertyListXml::decode(Testing::nestedArraysXml(200000)));
}

TEST(PropertyListFormats, DocumentsWithMoreValuesThanTheBoundAreNotRead) {
    // An array of n elements is n + 1 values. The binary form may share one object among all the
    // references, so a small document names many values: each one read counts.
    const auto sharedArray = [](std::size_t elements) {
        // Builds by hand a binary document of two objects: an array whose every reference points
        // to one shared integer.
        std::string document = "bplist00";
        document += "\xaf\x12";  // an array, its count in a four-byte integer
        // The element count is written big-endian in four bytes.
        for (int shift = 24; shift >= 0; shift -= 8) document += static_cast<char>((elements >> shift) & 0xff);
        // One four-byte reference per element, all zero for now.
        document.append(4 * elements, '\0');
        // Offset 14 is the 8 header bytes, plus the array marker and the count's size byte, plus
        // the 4 count bytes. The +3 sets the low byte of each big-endian reference, so every
        // reference is object 1.
        for (std::size_t i = 0; i < elements; ++i) document[14 + 4 * i + 3] = 1;  // every reference is object 1
        const std::size_t integerAt = document.size();
        // Object 1, the one-byte integer 7.
        document += "\x10\x07";
        const std::size_t tableStart = document.size();
        // The offset table, with four-byte entries: object 0, the array, at byte 8, and object 1
        // at integerAt.
        for (const std::size_t offset : {std::size_t{8}, integerAt})
            for (int shift = 24; shift >= 0; shift -= 8) document += static_cast<char>((offset >> shift) & 0xff);
        // Trailer: six unused bytes, then offset width 4 and reference width 4, which match the
        // four-byte entries written above.
        document.append(6, '\0');
        document += "\x04\x04";
        // Object count 2, top object 0, and where the offset table starts, each in eight
        // big-endian bytes.
        for (const std::uint64_t field : {std::uint64_t{2}, std::uint64_t{0}, std::uint64_t{tableStart}})
            for (int shift = 56; shift >= 0; shift -= 8) document += static_cast<char>((field >> shift) & 0xff);
        return document;
    };
    const auto small = PropertyListXml::decode(sharedArray(3));
    // Three references to one object read as three separate 7s.
    EXPECT_EQ(small, PropertyList(Array{7, 7, 7}));
    // maximumValues elements plus the array make maximumValues + 1 values read, which is over the
    // bound even though the document stays small.
    EXPECT_FALSE(PropertyListXml::decode(sharedArray(PropertyListBounds::maximumValues)));

    // The writer counts as the readers do (see WritesEveryValueSoThatItReadsBackExactly), so it
    // writes nothing they would refuse.
    const PropertyList tooMany(Array(PropertyListBounds::maximumValues, PropertyList(7)));
    // The array itself counts as one value, so maximumValues elements measure one over the bound.
    EXPECT_EQ(PropertyListBinary::measure(tooMany).values, PropertyListBounds::maximumValues + 1);
    EXPECT_FALSE(PropertyListBinary::encode(tooMany));
}

TEST(PropertyListBinary, RefusesCraftedDocumentsWithoutCrashing) {
    const std::string valid = fromHex(pythonBinaryHex);
    // Dropping the last byte cuts into the trailer.
    std::string truncated = valid.substr(0, valid.size() - 1);
    std::string badTopObject = valid;
    // The trailer's last eight bytes hold where the offset table starts, so size - 9 is the low
    // byte of the top-object field.
    badTopObject[valid.size() - 9] = 0x40;  // top object beyond the object count
    struct Case {
        const char* name;
        std::string document;
    };
    const Case cases[] = {
        // [itself]: an array whose one element is the array.
        {"array holding itself",
         fromHex("62706c6973743030a1001001080a000000000000010100000000000000020000000000000000000000000000000c")},
        // [ref 5] in a document of two objects.
        {"reference beyond the objects",
         fromHex("62706c6973743030a1051001080a000000000000010100000000000000020000000000000000000000000000000c")},
        {"truncated", truncated},
        {"top object beyond the objects", badTopObject},
        {"header only", "bplist00"},
        {"other version", "bplist01" + valid.substr(8)},
    };
    // Each document must be refused outright, not read in part.
    for (const auto& c : cases) EXPECT_FALSE(PropertyListXml::decode(c.document)) << c.name;

    // {"a": 1, "a": 2}: readers that keep the first and readers that keep the last disagree, so
    // neither value is read.
    const auto twice = PropertyListXml::read(fromHex("62706c6973743030d20101020351611001100208" "0d0f11"
                                                     "000000000000010100000000000000040000000000000000"
                                                     "0000000000000013"));
    // The binary reader keeps neither value of the doubled key; the top dictionary is empty and
    // "a" is named once.
    ASSERT_TRUE(twice.value);
    EXPECT_EQ(*twice.value, PropertyList(Dictionary{}));
    EXPECT_EQ(twice.unreadKeys, std::vector<std::string>{"a"});

    // Text no XML reader accepts is a value all the same: {"a\0b": 1, "ok": "fine"} (the key
    // with a NUL once aborted the process in the general reader) and {"ctl": "x\x01y"}.
    EXPECT_EQ(PropertyListXml::decode(fromHex("62706c6973743030d20102030453610062526f6b10015466696e65080d111416000000"
                                              "000000010100000000000000050000000000000000000000000000001b")),
              PropertyList(Dictionary{{std::string("a\0b", 3), 1}, {"ok", "fine"}}));
    // A control character inside a binary string is read as a plain value even though no XML
    // document can hold it.
    EXPECT_EQ(PropertyListXml::decode(fromHex("62706c6973743030d101025363746c53780179080b0f0000000000000101000000000000"
                                              "000300000000000000000000000000000013")),
              PropertyList(Dictionary{{"ctl", "x\x01y"}}));
}

TEST(PropertyListBinary, WritesEveryValueSoThatItReadsBackExactly) {
    Array many;
    // 300 elements need a count longer than the marker's own four bits, and the multiplier gives
    // integers of several byte widths.
    for (int i = 0; i < 300; ++i) many.push_back(i * 1000003);
    Dictionary wide;
    // 70000 keys, with values alternating between integers and the one repeated string "v", give
    // more objects than two-byte references can address.
    for (int i = 0; i < 70000; ++i) wide.emplace("k" + std::to_string(i), i % 2 ? PropertyList(i) : PropertyList("v"));
    // 255, 256 and 65536 sit at the limits of the integer byte widths. The string of fifteen or
    // more characters needs a length longer than the marker holds. Dates of ±1e15 are outside
    // four-digit years, which XML refuses but this form writes.
    const PropertyList values[] = {
        true,
        false,
        0,
        255,
        256,
        65536,
        std::numeric_limits<std::int64_t>::min(),
        -1,
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::uint64_t>::max(),
        0.1,
        -1e300,
        std::numeric_limits<double>::infinity(),
        "",
        std::string("nul \0 inside", 12),
        "controls \x01\x1b\x7f and \xef\xbf\xbe",
        "unicode \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 and fifteen+ characters",
        PropertyList::Data{},
        PropertyList::Data(100, 7),
        PropertyList::Date{1704164645.678},
        PropertyList::Date{-1e15 + 0.5},
        PropertyList::Date{1e15},
        many,
        Dictionary{{std::string("k\0", 2), Array{Dictionary{}, Array{}}}},
        wide,
        pythonValue(),
    };
    for (const auto& value : values) {
        const auto document = PropertyListBinary::encode(value);
        ASSERT_TRUE(document) << value.description();
        EXPECT_TRUE(document->starts_with("bplist00"));
        const auto back = PropertyListXml::decode(*document);
        ASSERT_TRUE(back) << value.description();
        EXPECT_EQ(*back, value) << value.description() << " came back as " << back->description();
        EXPECT_EQ(back->kind(), value.kind()) << value.description();
        // The measure counts the objects the trailer names, and bounds the document's size.
        const PropertyListBinary::Measure measure = PropertyListBinary::measure(value);
        std::uint64_t objects = 0;
        // Bytes size - 24 to size - 16 are the trailer's object count, read big-endian.
        for (std::size_t i = document->size() - 24; i < document->size() - 16; ++i)
            objects = (objects << 8) | static_cast<unsigned char>((*document)[i]);
        EXPECT_EQ(measure.values, objects) << value.description();
        // measure.bytes plus the fixed overhead must never be less than the real size, so callers
        // can use it to refuse a value before writing it.
        EXPECT_LE(document->size(), measure.bytes + PropertyListBinary::documentOverheadBytes) << value.description();
    }
    // NaN is written and read back as a NaN real.
    const auto nan = PropertyListXml::decode(*PropertyListBinary::encode(std::numeric_limits<double>::quiet_NaN()));
    ASSERT_TRUE(nan && nan->real());
    EXPECT_TRUE(std::isnan(*nan->real()));

    // What is no property list at all is refused.
    PropertyList deep = 1;
    for (int i = 0; i < 600; ++i) deep = Array{deep};
    // Invalid UTF-8, an overlong key, a NaN date and nesting past the bound cannot be written in
    // binary either.
    for (const PropertyList& refused : {PropertyList("bad \xff utf-8"), PropertyList(Dictionary{{"bad \xc0\x80 key", 1}}),
                                        PropertyList(PropertyList::Date{std::numeric_limits<double>::quiet_NaN()}), deep})
        EXPECT_FALSE(PropertyListBinary::encode(refused)) << refused.description();
}
