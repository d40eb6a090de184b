/*
 * Checks NativeAIContent, which finds values by dotted path and turns an action's returned JSON
 * into content records as a declaration directs, and the JSON form of NativeAIContentRecord. A
 * declaration names a kind, how to find each item's identity and title, which fields feed the
 * text, whether to index, and optionally a collection path and a readiness condition. records()
 * checks the declaration, then readiness, then walks the collection or treats the whole value as
 * one item, building an id, kind, title and text for each. Failures surface as NativeAIError
 * messages, which the failure helper captures, and a cancelled task stops the work with
 * CancellationError.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "NativeAIFailure.h"
#include "TessivaneSensors/commands/NativeAIContent.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/runtime/Task.h"

using namespace TessivaneSensors;

namespace {

NativeAIValue json(const std::string& text) { return NativeAIValue::parse(text); }
NativeAIValue::Object object(const std::string& text) { return *json(text).objectValue(); }

// Every refusal case uses the action name "act", which is why each expected message ends with it.
std::string failure(const std::string& declaration, const std::string& returned) {
    return Testing::failure([&] { NativeAIContent::records("act", object(declaration), json(returned)); });
}

}  // namespace

TEST(ContentPath, WalksObjectsOnly) {
    const NativeAIValue value = json(R"({"a":{"b":{"c":7}},"list":[{"x":1}],"k":"v"})");
    const std::string itself = value.encode();
    struct Case {
        const char* path;
        const char* found;  // encoded JSON, or nullptr for nothing
    };
    // Empty segments are skipped, so "a..b.c" and ".a.b.c." find 7, and "..." or "" give the value
    // itself; a string ("k.x") or an array ("list.0") cannot be walked into.
    const Case cases[] = {
        {"a.b.c", "7"}, {"a..b.c", "7"}, {".a.b.c.", "7"}, {"...", itself.c_str()}, {"", itself.c_str()},
        {"a.x", nullptr}, {"k.x", nullptr}, {"list.0", nullptr}, {"list", R"([{"x":1}])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto found = NativeAIContent::value(c.path, value);
        if (!c.found) {
            EXPECT_FALSE(found);
        } else {
            ASSERT_TRUE(found);
            EXPECT_EQ(found->encode(), c.found);
        }
    }
    // "$key" yields the key passed as the third argument, and nothing when there is none.
    EXPECT_EQ(NativeAIContent::value("$key", value, std::string("entry")), NativeAIValue::string("entry"));
    EXPECT_FALSE(NativeAIContent::value("$key", value));
}

TEST(ContentRecords, BuildsIdsTitlesAndTexts) {
    const auto declaration = object(R"({"kind":"note","idField":"id","titleField":"name",
        "textFields":["body","flag","meta","empty","none","gone"],"index":true,"itemsPath":"notes"})");
    const auto returned = json(R"({"notes":[
        {"id":42,"name":"First","body":"a/b","flag":false,"meta":{"z":1,"a":"x/y"},"empty":"","none":null},
        {"id":"b","name":7}]})");
    // An id joins action, kind, source and the item's identity with colons; the later calls that
    // pass no source get "device" as well.
    auto records = NativeAIContent::records("list_notes", declaration, returned, "device");
    ASSERT_EQ(records.size(), 2u);
    // The text is the title, then one "field: value" line per text field: false prints as false,
    // an object is encoded compactly with sorted keys, and the empty, null and missing fields add
    // no line. The second item's numeric title 7 becomes "7", and with none of its text fields
    // present its text is the title alone.
    EXPECT_EQ(records[0], (NativeAIContentRecord{"list_notes:note:device:42", "note", "First",
                                                  "First\nbody: a/b\nflag: false\nmeta: {\"a\":\"x/y\",\"z\":1}"}));
    EXPECT_EQ(records[1], (NativeAIContentRecord{"list_notes:note:device:b", "note", "7", "7"}));

    // Object collections come in ascending key order; "$key" is the entry's key.
    const auto byKey = object(R"({"kind":"k","idField":"$key","title":"Fixed","textFields":[],"index":false,
                                  "itemsPath":"map"})");
    // The keys "b" then "a" come out as "a" then "b", and the fixed "title" makes each title and
    // text "Fixed".
    records = NativeAIContent::records("a", byKey, json(R"({"map":{"b":{},"a":{}}})"), "s");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, "a:k:s:a");
    EXPECT_EQ(records[1].id, "a:k:s:b");
    EXPECT_EQ(records[1].text, "Fixed");

    // Composite identities are the JSON text of the parts; a fixed numeric id beside a valid idField.
    const auto composite = object(R"({"kind":"k","idFields":["p","q"],"titleField":"t","textFields":[],"index":true})");
    // Parts 1 and 2 give the identity "[1,2]".
    EXPECT_EQ(NativeAIContent::records("a", composite, json(R"({"p":1,"q":2,"t":"T"})"))[0].id, "a:k:device:[1,2]");
    const auto fixed = object(R"({"kind":"k","id":5,"idField":"x","titleField":"t","textFields":[],"index":true})");
    // The fixed id 5 supplies the identity although field "x" is absent from the item.
    EXPECT_EQ(NativeAIContent::records("a", fixed, json(R"({"t":"T"})"))[0].id, "a:k:device:5");
    // A fallback path where the identity is null.
    const auto fallback = object(R"({"kind":"k","idField":"x","fallbackIdField":"y","titleField":"t","textFields":[],"index":true})");
    // "x" is null, so "y" supplies "Y".
    EXPECT_EQ(NativeAIContent::records("a", fallback, json(R"({"x":null,"y":"Y","t":"T"})"))[0].id, "a:k:device:Y");
}

TEST(ContentRecords, ReadinessAndSingleValues) {
    const std::string base = R"("kind":"k","idField":"id","titleField":"t","textFields":[],"index":true)";
    // An unmet readiness condition yields nothing, even where the collection is missing.
    EXPECT_TRUE(NativeAIContent::records("a", object("{" + base + R"(,"itemsPath":"none","onscreen":{"readyWhen":{"s.ready":true}}})"),
                                         json(R"({"s":{"ready":false}})")).empty());
    // An empty readyWhen is always met.
    EXPECT_EQ(NativeAIContent::records("a", object("{" + base + R"(,"onscreen":{"readyWhen":{}}})"),
                                       json(R"({"id":1,"t":"T"})")).size(), 1u);
    EXPECT_EQ(NativeAIContent::records("a", object("{" + base + R"(,"onscreen":{"readyWhen":{"r":1}}})"),
                                       json(R"({"id":1,"t":"T","r":1})")).size(), 1u);
    // Readiness compares values exactly: the integer 1 and the number 1.0 differ, so this item is
    // not ready.
    EXPECT_TRUE(NativeAIContent::records("a", object("{" + base + R"(,"onscreen":{"readyWhen":{"r":1}}})"),
                                         json(R"({"id":1,"t":"T","r":1.0})")).empty());
    // A single returned value without identity is skipped; "$key" finds nothing there.
    EXPECT_TRUE(NativeAIContent::records("a", object("{" + base + "}"), json(R"({"t":"T"})")).empty());
    // Without itemsPath the returned value is the one item; one with no identity field at all is
    // skipped rather than refused, unlike a collection item, and "$key" finds nothing because
    // there is no entry key.
    EXPECT_TRUE(NativeAIContent::records(
        "a", object(R"({"kind":"k","idField":"$key","titleField":"t","textFields":[],"index":true})"),
        json(R"({"t":"T"})")).empty());
}

TEST(ContentRecords, Refusals) {
    const std::string base = R"("kind":"k","idField":"id","titleField":"t","textFields":[],"index":true)";
    struct Case {
        std::string declaration;
        const char* returned;
        const char* message;
    };
    // The first eight cases reject the declaration: a kind that is empty or holds a colon,
    // textFields missing or not all strings, index missing or not a boolean, a fixed id without an
    // idField, and a non-string title. The rest reject the returned value: a missing or scalar
    // collection, an identity of the wrong type, a null title, empty strings, an empty or broken
    // list of composite parts, and two items whose identities print alike, as "7" and 7 do.
    const Case cases[] = {
        {R"({"kind":"a:b","idField":"id","titleField":"t","textFields":[],"index":true})", "{}", "Invalid content declaration: act"},
        {R"({"kind":"","idField":"id","titleField":"t","textFields":[],"index":true})", "{}", "Invalid content declaration: act"},
        {R"({"kind":"k","idField":"id","titleField":"t","index":true})", "{}", "Invalid content declaration: act"},
        {R"({"kind":"k","idField":"id","titleField":"t","textFields":[1],"index":true})", "{}", "Invalid content declaration: act"},
        {R"({"kind":"k","idField":"id","titleField":"t","textFields":[]})", "{}", "Invalid content declaration: act"},
        {R"({"kind":"k","idField":"id","titleField":"t","textFields":[],"index":"yes"})", "{}", "Invalid content declaration: act"},
        {R"({"kind":"k","id":5,"titleField":"t","textFields":[],"index":true})", "{}", "Invalid content declaration: act"},
        {R"({"kind":"k","idField":"id","title":5,"textFields":[],"index":true})", "{}", "Invalid content declaration: act"},
        {"{" + base + R"(,"itemsPath":"list"})", "{}", "Missing content collection: act.list"},
        {"{" + base + R"(,"itemsPath":"list"})", R"({"list":"x"})", "Content collection must be an array or object: act.list"},
        {"{" + base + R"(,"itemsPath":"list"})", R"({"list":[{"t":"T"}]})", "Missing content identity or title: act"},
        {"{" + base + R"(,"itemsPath":7})", R"({"t":"T"})", "Missing content identity or title: act"},
        {"{" + base + "}", R"({"id":true,"t":"T"})", "Missing content identity or title: act"},
        {"{" + base + "}", R"({"id":1,"t":null})", "Missing content identity or title: act"},
        {"{" + base + "}", R"({"id":"","t":"T"})", "Empty content identity or title: act"},
        {"{" + base + "}", R"({"id":1,"t":""})", "Empty content identity or title: act"},
        {R"({"kind":"k","idFields":[],"titleField":"t","textFields":[],"index":true})", R"({"t":"T"})", "Empty composite content identity: act"},
        {R"({"kind":"k","idFields":["a",3],"titleField":"t","textFields":[],"index":true})", R"({"a":1,"t":"T"})", "Missing composite content identity: act"},
        {R"({"kind":"k","idFields":["a","b"],"titleField":"t","textFields":[],"index":true})", R"({"a":1,"b":null,"t":"T"})", "Missing composite content identity: act"},
        {"{" + base + R"(,"itemsPath":"list"})", R"({"list":[{"id":"7","t":"A"},{"id":7,"t":"B"}]})", "Duplicate content identity: act:k:device:7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declaration + " with " + c.returned);
        EXPECT_EQ(failure(c.declaration, c.returned), c.message);
    }
}

TEST(ContentRecords, RunningTotalOfExactlyTheLimitPasses) {
    // Record id "a:k:device:1" (12) + kind (1) + title (T) + text (T + "\nu: " (4) + value (V)).
    const auto declaration = object(R"({"kind":"k","idField":"id","titleField":"t","textFields":["u"],"index":true})");
    const std::size_t title = 1000;
    // The id "a:k:device:1" is 12 bytes, the kind 1, the title 1000, and the text repeats the
    // title, then adds the 4 bytes of "\nu: " and the value, so this value length makes the total
    // exactly maximumBytes.
    const std::size_t value = NativeAIContent::maximumBytes - 12 - 1 - 2 * title - 4;
    auto returned = [&](std::size_t valueBytes) {
        return NativeAIValue::object({{"id", NativeAIValue::integer(1)},
                                      {"t", NativeAIValue::string(std::string(title, 't'))},
                                      {"u", NativeAIValue::string(std::string(valueBytes, 'v'))}});
    };
    EXPECT_EQ(NativeAIContent::records("a", declaration, returned(value)).size(), 1u);
    try {
        // One byte more than the value that passed must throw.
        NativeAIContent::records("a", declaration, returned(value + 1));
        ADD_FAILURE() << "one byte over the limit passed";
    } catch (const NativeAIError& error) {
        EXPECT_EQ(error.message(), "Declared content exceeds 8 MiB: a");
    }
}

TEST(ContentRecords, StopsWhenItsTaskIsCancelled) {
    const auto declaration = object(R"({"kind":"k","idField":"id","titleField":"id","textFields":[],"index":true,"itemsPath":"l"})");
    bool cancelled = false;
    // The task spins until it sees its own cancellation, so records() is only called once
    // cancellation is already in effect.
    TaskHandle task = Task::detached([&] {
        while (!Task::isCancelled()) {
        }
        try {
            // records() checks for cancellation as it works, so this call throws CancellationError
            // instead of returning the record.
            NativeAIContent::records("a", declaration, json(R"({"l":[{"id":1}]})"));
        } catch (const CancellationError&) {
            cancelled = true;
        }
    });
    task.cancel();
    // wait() returns after the task body has finished, so reading cancelled afterwards sees its
    // final value.
    task.wait();
    EXPECT_TRUE(cancelled);
}

TEST(ContentRecordJson, RoundTripsAndRequiresEveryKey) {
    const NativeAIContentRecord record{"a:k:device:1", "k", "Title", "Title\nx: y"};
    EXPECT_EQ(NativeAIContentRecord::fromJson(NativeAIValue::parse(record.json().encode())), record);
    // A record without its text key, and one with a non-string id, are each refused.
    EXPECT_THROW(NativeAIContentRecord::fromJson(json(R"({"id":"a","kind":"k","title":"t"})")), NativeAIError);
    EXPECT_THROW(NativeAIContentRecord::fromJson(json(R"({"id":1,"kind":"k","title":"t","text":""})")), NativeAIError);
}
