/*
 * Tests the wire types for a home-folder listing job: the relative-path rules, validity and JSON
 * encoding of StorageDirectoryRequest, and whether a StorageDirectorySnapshot is accepted for the
 * request it answers. The helpers build a version-1 start request for one fixed job, entries whose
 * name is the last path component, and a sizing snapshot that echoes the request's job and folder.
 * Every snapshot check goes through encode and then decode against the request. Case tables pin
 * each rule at its boundary: 255-byte components, 4096-byte paths, 8192-byte request bodies,
 * 1048576-byte snapshot bodies and 4096 entries.
 */
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TessivaneSensors/wire/StorageDirectorySnapshot.h"

using namespace TessivaneSensors;
using nlohmann::json;
using Action = StorageDirectoryRequest::Action;
using Phase = StorageDirectorySnapshot::Phase;

namespace {

// Every helper uses this job, and so do the hand-written snapshot bodies below, which spell it in
// lower case; decode must accept that spelling.
const UUID job = UUID::parse("5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5").value();

// Recursive defaults to false, so entries deeper than a direct child are refused unless a case
// asks for recursion.
StorageDirectoryRequest requestFor(std::string relativePath, bool recursive = false) {
    return {1, Action::start, job, std::move(relativePath), recursive};
}

// The name is the text after the last slash, so entry("Music/Albums", true) gets the name "Albums"
// and a path with no slash is its own name. Cases that need a name that does not match build the
// struct directly.
StorageDirectoryEntry entry(std::string path, bool directory, std::optional<std::uint64_t> bytes = std::nullopt,
                            bool unavailable = false) {
    const std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return {std::move(name), std::move(path), directory, bytes, unavailable};
}

// Copying jobID and relativePath from the request makes the snapshot match it; entries are left
// empty for the caller to fill.
StorageDirectorySnapshot snapshotFor(const StorageDirectoryRequest& request) {
    StorageDirectorySnapshot s;
    s.version = 1;
    s.jobID = request.jobID;
    s.homePath = "/home/ada";
    s.relativePath = request.relativePath;
    s.phase = Phase::sizing;
    return s;
}

// Acceptance is judged only through the wire form, so each rule tested here is one that decode
// enforces against the request.
bool accepts(const StorageDirectorySnapshot& s, const StorageDirectoryRequest& request) {
    return StorageDirectorySnapshot::decode(s.encode(), request).has_value();
}

}  // namespace

TEST(StorageDirectoryRequest, RelativePathRule) {
    // 253 single bytes plus a two-byte tail give exactly 255 bytes, so the component limit is
    // counted in bytes, not characters; part255 + "x" is 256 bytes and is refused.
    const std::string part255 = std::string(253, 'p') + "\xc3\xa9";
    struct Case { std::string path; bool allowEmpty; bool valid; };
    // An empty path is valid only with allowEmpty. Separators may not lead, trail or repeat. "."
    // and ".." are refused as whole components, while "..." and names that start with a dot pass.
    const Case cases[] = {
        {"", true, true},          {"", false, false},          {"Documents", false, true},
        {"Documents/Work", false, true}, {"...", false, true},  {".config/My Files", false, true},
        {"a\\b\tc\xe2\x80\x8b", false, true},                     // only NUL is refused among characters
        {"/Documents", false, false}, {"Documents/", false, false}, {"Documents//Work", false, false},
        {".", false, false},       {"..", false, false},        {"a/./b", false, false}, {"a/../b", false, false},
        {"a/..", false, false},    {std::string("a\0b", 3), false, false},
        {part255, false, true},    {part255 + "x", false, false}, {"a/" + part255 + "x", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.path + "'");
        EXPECT_EQ(StorageDirectoryRequest::validPath(c.path, c.allowEmpty), c.valid);
    }
    // Sixteen 255-byte parts and separators make 4095 bytes; one more name byte reaches 4096.
    std::string path;
    // Trace: 16 × 255 name bytes plus 15 separators = 4095 bytes.
    for (int i = 0; i < 16; ++i) path += (i ? "/" : "") + std::string(255, 'd');
    ASSERT_EQ(path.size(), 4095u);
    // At 4096 bytes this path is refused because of its trailing separator, not its length.
    path += "/";
    EXPECT_FALSE(StorageDirectoryRequest::validPath(path, false));
    path += "e";
    ASSERT_EQ(path.size(), 4097u);
    // 4097 bytes is over the total limit, although every component is within 255.
    EXPECT_FALSE(StorageDirectoryRequest::validPath(path, false));
    path.erase(path.size() - 3, 1);  // 4096 bytes: "...d/e" with a 254-byte last full part
    ASSERT_EQ(path.size(), 4096u);
    // This makes 4096 bytes the largest total that is accepted.
    EXPECT_TRUE(StorageDirectoryRequest::validPath(path, false));
}

TEST(StorageDirectoryRequest, ValidityEncodingAndDecoding) {
    EXPECT_TRUE(requestFor("").isValid());
    // An empty (home) path is valid for start, cancel and poll alike.
    EXPECT_TRUE((StorageDirectoryRequest{1, Action::cancel, job, "", false}.isValid()));
    EXPECT_TRUE((StorageDirectoryRequest{1, Action::poll, job, "", true}.isValid()));
    // Only version 1 is valid, whatever the other fields hold.
    EXPECT_FALSE((StorageDirectoryRequest{2, Action::start, job, "Documents", false}.isValid()));
    // Encode reports an invalid request as an empty optional, with no text and no exception.
    EXPECT_FALSE(StorageDirectoryRequest::encode({2, Action::start, job, "", false}));
    EXPECT_FALSE(StorageDirectoryRequest::encode(requestFor("/etc")));
    EXPECT_FALSE(StorageDirectoryRequest::encode(requestFor("bad\xff")));  // no JSON form: absent, not a throw

    const StorageDirectoryRequest request{1, Action::poll, job, "Documents/Projects", true};
    const auto body = StorageDirectoryRequest::encode(request);
    ASSERT_TRUE(body);
    // The encoder writes the job id in upper case.
    EXPECT_EQ(json::parse(*body)["jobID"], "5F0C1D2E-3A4B-4C5D-8E6F-708192A3B4C5");
    EXPECT_EQ(StorageDirectoryRequest::decode(*body), request);

    // Trailing whitespace keeps the JSON valid, so the only difference between these two calls is
    // the byte count: exactly 8192 bytes decodes and 8193 does not.
    const std::string padded = *body + std::string(8192 - body->size(), ' ');
    EXPECT_TRUE(StorageDirectoryRequest::decode(padded));
    EXPECT_FALSE(StorageDirectoryRequest::decode(padded + " "));

    // Replaces the first occurrence in the encoded body. `from` must be present, or replace gets
    // npos and throws out_of_range. So these cases rely on the encoder's compact "\"version\":1"
    // form and on it escaping '/' as "\/".
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string text = *body;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case { const char* name; std::string bytes; bool decodes; };
    // Action names are matched case-sensitively, recursive must be a JSON boolean, unknown keys
    // are ignored, and the case of the job id does not matter.
    const Case cases[] = {
        {"empty", "", false},
        {"unknown action", with("\"poll\"", "\"pause\""), false},
        {"action in other case", with("\"poll\"", "\"Poll\""), false},
        {"lower-case job id", with("5F0C1D2E-3A4B-4C5D-8E6F-708192A3B4C5", "5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5"), true},
        {"job id not a UUID", with("5F0C1D2E-3A4B-4C5D-8E6F-708192A3B4C5", "job-1"), false},
        {"absolute path", with("Documents\\/Projects", "\\/etc"), false},
        {"recursive as number", with("true", "1"), false},
        {"version 2", with("\"version\":1", "\"version\":2"), false},
        {"unknown key", with("\"version\":1", "\"version\":1,\"extra\":{}"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StorageDirectoryRequest::decode(c.bytes).has_value(), c.decodes);
    }
}

TEST(StorageDirectorySnapshot, EntriesMustBelongToTheListedFolder) {
    struct Case {
        const char* name;
        StorageDirectoryRequest request;
        StorageDirectoryEntry entry;
        bool accepted;
    };
    // An entry must lie strictly below the listed folder, matched by whole components ("Musical"
    // is not under "Music"), and its name must equal the last component byte for byte.
    const Case cases[] = {
        {"direct child", requestFor("Music"), entry("Music/Albums", true, 10), true},
        {"name differs in case", requestFor("Music"), {"albums", "Music/Albums", true, std::nullopt, false}, false},
        {"name differs", requestFor("Music"), {"Album", "Music/Albums", true, std::nullopt, false}, false},
        {"other folder", requestFor("Music"), entry("Movies/Albums", true), false},
        {"sibling sharing the prefix", requestFor("Music"), entry("Musical/Albums", true), false},
        {"the folder itself", requestFor("Music"), entry("Music", true), false},
        {"absolute entry path", requestFor("Music"), entry("/Music/x", false), false},
        {"entry path with dot-dot", requestFor("Music"), entry("Music/../x", false), false},
        {"file two levels down, not recursive", requestFor(""), entry("Music/Albums/a.mp3", false, 3), false},
        {"file two levels down, recursive", requestFor("", true), entry("Music/Albums/a.mp3", false, 3), true},
        {"folder two levels down, recursive", requestFor("", true), entry("Music/Albums", true), false},
        {"folder two levels down, not recursive", requestFor(""), entry("Music/Albums", true), false},
        {"unavailable with a size", requestFor(""), entry("Music", true, 5, true), false},
        {"unavailable without a size", requestFor(""), entry("Music", true, std::nullopt, true), true},
        {"available without a size", requestFor(""), entry("notes.txt", false), true},
        {"64-bit maximum size", requestFor(""), entry("big", false, std::numeric_limits<std::uint64_t>::max()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StorageDirectorySnapshot s = snapshotFor(c.request);
        s.entries = {c.entry};
        EXPECT_EQ(accepts(s, c.request), c.accepted);
    }

    const StorageDirectoryRequest home = requestFor("");
    StorageDirectorySnapshot twice = snapshotFor(home);
    // Two entries with the same path are refused, even though one is a folder and the other a
    // file.
    twice.entries = {entry("Music", true), entry("Music", false, 3)};
    EXPECT_FALSE(accepts(twice, home));
}

TEST(StorageDirectorySnapshot, SnapshotFieldsAndLimits) {
    const StorageDirectoryRequest request = requestFor("Downloads");
    struct Case { const char* name; std::function<void(StorageDirectorySnapshot&)> change; bool accepted; };
    // Each change is applied to a snapshot that is otherwise accepted: one direct child of
    // Downloads with a size.
    const Case cases[] = {
        {"as built", [](StorageDirectorySnapshot&) {}, true},
        {"failed, empty, incomplete", [](StorageDirectorySnapshot& s) {
             // A failed phase with no entries and the incomplete flag set is still well formed.
             s.phase = Phase::failed; s.entries.clear(); s.incomplete = true;
         }, true},
        {"complete with total", [](StorageDirectorySnapshot& s) { s.phase = Phase::complete; s.totalBytes = 99; }, true},
        {"other job", [](StorageDirectorySnapshot& s) { s.jobID = UUID::random(); }, false},
        {"other folder", [](StorageDirectorySnapshot& s) { s.relativePath = "Desktop"; }, false},
        {"version 2", [](StorageDirectorySnapshot& s) { s.version = 2; }, false},
        {"relative home", [](StorageDirectorySnapshot& s) { s.homePath = "home/ada"; }, false},
        {"empty home", [](StorageDirectorySnapshot& s) { s.homePath = ""; }, false},
        {"home of 4096 bytes", [](StorageDirectorySnapshot& s) { s.homePath = "/" + std::string(4095, 'h'); }, true},
        {"home of 4097 bytes", [](StorageDirectorySnapshot& s) { s.homePath = "/" + std::string(4096, 'h'); }, false},
        {"home with NUL", [](StorageDirectorySnapshot& s) { s.homePath = std::string("/home\0x", 7); }, false},
        {"4096 entries", [](StorageDirectorySnapshot& s) {
             s.entries.clear();
             // Names f0, f1, … are all distinct, so only the entry count separates the 4096 case
             // from the 4097 case.
             for (int i = 0; i < 4096; ++i) s.entries.push_back(entry("Downloads/f" + std::to_string(i), false, i));
         }, true},
        {"4097 entries", [](StorageDirectorySnapshot& s) {
             s.entries.clear();
             for (int i = 0; i < 4097; ++i) s.entries.push_back(entry("Downloads/f" + std::to_string(i), false, i));
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StorageDirectorySnapshot s = snapshotFor(request);
        s.entries = {entry("Downloads/a.zip", false, 12)};
        c.change(s);
        EXPECT_EQ(accepts(s, request), c.accepted);
    }

    // A hand-written body with escaped slashes and a lower-case job id; PHASE is a placeholder
    // swapped out per case.
    const std::string minimal =
        R"({"version":1,"jobID":"5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5","homePath":"\/home\/ada","relativePath":"Downloads","phase":"PHASE","entries":[],"incomplete":false})";
    const auto phase = [&](const std::string& text) {
        std::string out = minimal;
        // 5 is the length of "PHASE".
        out.replace(out.find("PHASE"), 5, text);
        return out;
    };
    // Phase names are exactly these five lower-case spellings; a different case, an unknown word
    // or an empty string is refused.
    for (const char* good : {"listing", "sizing", "complete", "cancelled", "failed"})
        EXPECT_TRUE(StorageDirectorySnapshot::decode(phase(good), request)) << good;
    for (const char* bad : {"Complete", "done", ""}) EXPECT_FALSE(StorageDirectorySnapshot::decode(phase(bad), request)) << bad;
    // A negative size is refused, even though everything else in this body is valid.
    EXPECT_FALSE(StorageDirectorySnapshot::decode(
        R"({"version":1,"jobID":"5f0c1d2e-3a4b-4c5d-8e6f-708192a3b4c5","homePath":"\/h","relativePath":"Downloads","phase":"sizing","entries":[{"name":"a","relativePath":"Downloads\/a","directory":false,"unavailable":false,"bytes":-1}],"incomplete":false})",
        request));
    EXPECT_FALSE(StorageDirectorySnapshot::decode("", request));
}

TEST(StorageDirectorySnapshot, ByteLimitAndRoundTrip) {
    const StorageDirectoryRequest request = requestFor("Library", true);
    StorageDirectorySnapshot s = snapshotFor(request);
    // Mixes a sized folder, a file three levels down (allowed only because the request is
    // recursive) and an unavailable folder with no size.
    s.entries = {entry("Library/Caches", true, 1 << 20), entry("Library/Caches/x/y.db", false, 7),
                 entry("Library/Fonts", true, std::nullopt, true)};
    s.incomplete = true;
    s.totalBytes = std::numeric_limits<std::uint64_t>::max();
    const std::string bytes = s.encode();
    // A missing size is left out of the JSON rather than written as null.
    EXPECT_FALSE(json::parse(bytes)["entries"][2].contains("bytes"));
    const auto back = StorageDirectorySnapshot::decode(bytes, request);
    ASSERT_TRUE(back);
    // Equality after the round trip covers the incomplete flag and the maximum totalBytes.
    EXPECT_EQ(*back, s);

    // The snapshot body limit is 1048576 bytes: padding to exactly that size decodes, and one more
    // byte does not.
    const std::string atLimit = bytes + std::string(1048576 - bytes.size(), ' ');
    EXPECT_TRUE(StorageDirectorySnapshot::decode(atLimit, request));
    EXPECT_FALSE(StorageDirectorySnapshot::decode(atLimit + " ", request));
}
