/*
 * Decodes a storage snapshot reply and checks it against the request it answers, and encodes
 * snapshots through `toJson`. `decode` parses under a byte limit and builds the snapshot with
 * `fromJson`. It then requires version 1, the request's `jobID` and `relativePath`, an absolute
 * home path, at most `maximumEntries` entries, and entries that `checkEntries` accepts. Phases
 * travel as raw strings, which `rawValue` and `fromRaw` map both ways.
 */
#include "TessivaneSensors/wire/StorageDirectorySnapshot.h"

#include <unordered_set>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"

namespace TessivaneSensors {
namespace {

bool checkEntries(const std::vector<StorageDirectoryEntry>& entries, const StorageDirectoryRequest& request) {
    // Every entry must sit under the requested folder: for "Documents" the prefix is "Documents/",
    // and for the home folder itself the prefix is empty, which every path starts with.
    const std::string prefix = request.relativePath.empty() ? std::string() : request.relativePath + "/";
    // The set holds views of strings owned by `entries`, which outlives it; a repeated path fails
    // the insert and so fails the check.
    std::unordered_set<std::string_view> seen;
    seen.reserve(entries.size());
    for (const StorageDirectoryEntry& entry : entries) {
        const std::string_view path = entry.relativePath;
        if (!StorageDirectoryRequest::validPath(path, false)) return false;
        if (!path.starts_with(prefix)) return false;
        if (!seen.insert(path).second) return false;
        const std::string_view remainder = path.substr(prefix.size());
        if (remainder.empty()) return false;
        // A valid path has no empty parts, so the last component follows the last "/".
        const std::size_t slash = remainder.rfind('/');
        const std::string_view last = slash == std::string_view::npos ? remainder : remainder.substr(slash + 1);
        // `name` must be the last component: with the prefix "Documents/" and the path
        // "Documents/a/b.txt", the remainder is "a/b.txt" and the name must be "b.txt".
        if (entry.name != last) return false;
        // An entry marked unavailable may not also carry a size.
        if (entry.unavailable && entry.bytes) return false;
        // Only regular files of a recursive listing may lie more than one level down. Folders, and
        // every entry of a non-recursive listing, must be direct children, so the remainder
        // "a/b.txt" passes only for a file in a recursive listing.
        if ((entry.directory || !request.recursive) && slash != std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

std::string_view rawValue(StorageDirectorySnapshot::Phase phase) {
    switch (phase) {
        case StorageDirectorySnapshot::Phase::listing: return "listing";
        case StorageDirectorySnapshot::Phase::sizing: return "sizing";
        case StorageDirectorySnapshot::Phase::complete: return "complete";
        case StorageDirectorySnapshot::Phase::cancelled: return "cancelled";
        case StorageDirectorySnapshot::Phase::failed: return "failed";
    }
    return "";
}

template <>
std::optional<StorageDirectorySnapshot::Phase> fromRaw<StorageDirectorySnapshot::Phase>(std::string_view raw) {
    using P = StorageDirectorySnapshot::Phase;
    for (P p : {P::listing, P::sizing, P::complete, P::cancelled, P::failed})
        if (rawValue(p) == raw) return p;
    return std::nullopt;
}

std::optional<StorageDirectorySnapshot> StorageDirectorySnapshot::decode(std::string_view bytes,
                                                                         const StorageDirectoryRequest& request) {
    const std::optional<nlohmann::json> json = Json::parse(bytes, maximumBytes);
    if (!json) return std::nullopt;
    StorageDirectorySnapshot snapshot;
    try {
        snapshot = fromJson(*json);
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
    // `fromJson` does not check the version, so a body with any other version is refused here.
    if (snapshot.version != 1) return std::nullopt;
    // The `jobID` and `relativePath` must echo the request, so a reply for another job or another
    // folder is refused.
    if (snapshot.jobID != request.jobID) return std::nullopt;
    if (snapshot.relativePath != request.relativePath) return std::nullopt;
    // `homePath` is not compared with the request; it only has to be absolute, with the same
    // 4096-byte and NUL limits the relative paths keep.
    if (snapshot.homePath.empty() || snapshot.homePath.front() != '/') return std::nullopt;
    if (snapshot.homePath.size() > 4096) return std::nullopt;
    if (snapshot.homePath.find('\0') != std::string::npos) return std::nullopt;
    // Repeats the entry bound that `fromJson` already applies while decoding.
    if (snapshot.entries.size() > maximumEntries) return std::nullopt;
    if (!checkEntries(snapshot.entries, request)) return std::nullopt;
    return snapshot;
}

nlohmann::json StorageDirectorySnapshot::toJson() const {
    nlohmann::json list = nlohmann::json::array();
    for (const StorageDirectoryEntry& entry : entries) list.push_back(entry.toJson());
    nlohmann::json out = {{"version", version},
                          {"jobID", jobID.uuidString()},
                          {"homePath", homePath},
                          {"relativePath", relativePath},
                          {"phase", std::string(rawValue(phase))},
                          {"entries", std::move(list)},
                          {"incomplete", incomplete}};
    // Omitted when unknown, so `fromJson` reads it back as absent.
    if (totalBytes) out["totalBytes"] = *totalBytes;
    return out;
}

StorageDirectorySnapshot StorageDirectorySnapshot::fromJson(const nlohmann::json& json) {
    const Json::ObjectReader r(json, "storage snapshot");
    StorageDirectorySnapshot s;
    s.version = r.integer<std::int64_t>("version");
    const std::optional<UUID> jobID = UUID::parse(r.string("jobID"));
    if (!jobID) throw JsonDecodeError("jobID is not a UUID");
    s.jobID = *jobID;
    s.homePath = r.string("homePath");
    s.relativePath = r.string("relativePath");
    s.phase = r.enumeration<Phase>("phase", fromRaw<Phase>);
    // More entries than a snapshot may hold are refused before any is decoded.
    s.entries = Json::array<StorageDirectoryEntry>(r.array("entries"), maximumEntries, &StorageDirectoryEntry::fromJson,
                                                   "entries");
    s.incomplete = r.boolean("incomplete");
    s.totalBytes = r.optionalInteger<std::uint64_t>("totalBytes");
    return s;
}

// No size limit is applied here, but `decode` refuses a body over `maximumBytes`.
std::string StorageDirectorySnapshot::encode() const { return Json::encode(toJson()); }

}  // namespace TessivaneSensors
