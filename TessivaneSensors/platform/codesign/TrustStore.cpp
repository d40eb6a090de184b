/*
 * Builds, reads and combines code-signing trust stores: sorted, duplicate-free lists of raw anchor
 * and notary public keys, plus per-identifier minimum builds. Every store is produced by fromKeys,
 * which checks the inputs and derives a SHA-256 fingerprint over keys and floors. File readers
 * (load, and loadSystem through a root-owned folder walk) share readStore and end in fromKeys, as
 * does fromBuildSettings for the compiled-in lists. compose layers the built-in store, the system
 * file and, only in a development build, the user's file through merged, recording a description
 * line and a problem text. processStore runs that composition once per process, and the
 * processDefault accessors all read that one result.
 */
#include "TessivaneSensors/platform/codesign/TrustStore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/VersionComparison.h"
#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"
#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors {

namespace {

// Caps both the bytes readStore reads and the JSON parse limit; 1 << 20 is 1,048,576 bytes.
constexpr std::size_t maximumStoreBytes = 1 << 20;
// Caps each key list and the number of minimum-build entries read from a file.
constexpr std::size_t maximumKeys = 1024;
constexpr std::size_t maximumIdentifierBytes = 255;
constexpr std::size_t maximumReleaseNumberBytes = 64;

// Sort then drop adjacent duplicates, so the stored order is fixed whatever order the sources
// gave; the fingerprint is taken after this, so the same keys in another order give the same
// fingerprint.
void normalise(std::vector<std::string>& keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

// Linear scan that compares each stored raw key's derived identifier with the one asked for, and
// returns the first matching raw key.
std::optional<std::string> find(const std::vector<std::string>& keys, std::string_view identifier) {
    for (const std::string& key : keys)
        if (CodeSigningKey::keyIdentifier(key) == identifier) return key;
    return std::nullopt;
}

// Only bytes 33 to 126 pass, so spaces and control bytes are refused: "com.example.app" passes,
// while "a b" and "" fail.
bool isIdentifier(std::string_view identifier) {
    if (identifier.empty() || identifier.size() > maximumIdentifierBytes) return false;
    for (const char c : identifier)
        if (c < 33 || c > 126) return false;
    return true;
}

/// Sets the minimum build of `identifier` in `minimumBuilds` to `minimum` unless it is higher
/// already.
void raise(TrustStore::MinimumBuilds& minimumBuilds, const std::string& identifier,
           const TrustStore::MinimumBuild& minimum) {
    // emplace inserts only when the identifier is absent. Otherwise the old floor is replaced only
    // if it admits the new one. Example: stored 1.2 build 5, new 1.3 build 1 is admitted and
    // replaces it; new 1.1 build 9 is not admitted, so 1.2 build 5 stays.
    const auto [it, added] = minimumBuilds.emplace(identifier, minimum);
    if (!added && it->second.admits(minimum.version, minimum.build)) it->second = minimum;
}

/// Adds `text` to `material` so that no two lists of texts give the same bytes.
void appendField(std::string& material, std::string_view text) {
    // The length prefix keeps field boundaries apart: ("ab","c") gives "2:ab1:c" while ("a","bc")
    // gives "1:a2:bc".
    material += std::to_string(text.size());
    material += ':';
    material += text;
}

std::string homeFolder() {
    // A non-empty HOME wins, then the effective user's password entry; an empty result makes
    // defaultPath return an empty path.
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
    return {};
}

}  // namespace

bool TrustStore::MinimumBuild::admits(std::string_view releaseVersion, std::string_view releaseBuild) const {
    // The build is compared only when the versions are equal. Example: floor 1.1.0 build 3 refuses
    // 1.1.0 build 2, but admits 1.2 build 1 whatever its build.
    const int byVersion = compareVersions(releaseVersion, version);
    return byVersion > 0 || (byVersion == 0 && compareVersions(releaseBuild, build) >= 0);
}

bool TrustStore::isReleaseNumber(std::string_view text) {
    if (text.empty() || text.size() > maximumReleaseNumberBytes) return false;
    // Records whether the previous byte was a digit, so a dot needs a digit before it. Example:
    // "1.10" passes; ".1", "1..2" and "1." fail.
    bool afterDigit = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            afterDigit = true;
        } else if (c == '.' && afterDigit) {
            afterDigit = false;
        } else {
            return false;
        }
    }
    // False when the text ends on a dot.
    return afterDigit;
}

std::optional<TrustStore> TrustStore::fromKeys(const std::vector<std::string>& anchors,
                                               const std::vector<std::string>& notaries,
                                               const MinimumBuilds& minimumBuilds) {
    TrustStore store;
    // Every key and floor is checked before anything is copied, so bad input yields absent rather
    // than a partial store.
    for (const auto* list : {&anchors, &notaries})
        for (const std::string& key : *list)
            if (key.size() != CodeSigningKey::publicKeyBytes) return std::nullopt;
    for (const auto& [identifier, minimum] : minimumBuilds)
        if (!isIdentifier(identifier) || !isReleaseNumber(minimum.version) || !isReleaseNumber(minimum.build))
            return std::nullopt;
    store.anchors_ = anchors;
    store.notaries_ = notaries;
    store.minimumBuilds_ = minimumBuilds;
    normalise(store.anchors_);
    normalise(store.notaries_);
    // Key material is tagged by list and taken after normalising, so the result depends only on
    // the set of keys in each list.
    std::string material = "anchors";
    for (const auto& key : store.anchors_) material += key;
    material += "notaries";
    for (const auto& key : store.notaries_) material += key;
    // A store with other minimum builds is another store: a bundle verified under a lower
    // minimum is never taken from the cache under a higher one.
    if (!store.minimumBuilds_.empty()) {
        material += "minimumBuilds";
        // The map iterates in identifier order, so equal floors always give the same material.
        for (const auto& [identifier, minimum] : store.minimumBuilds_) {
            appendField(material, identifier);
            appendField(material, minimum.version);
            appendField(material, minimum.build);
        }
    }
    // Stores are told apart by this hex digest; VerifiedBundleCache keys its entries and refusals
    // on it.
    store.fingerprint_ = CodeSigningSupport::hex(CodeSigningSupport::sha256(material));
    return store;
}

namespace {

/// Reads and decodes the store open at `fd`, whose status is `st`; `whyNot` gets the reason of a
/// refusal without the path.
std::optional<TrustStore> readStore(int fd, const struct stat& st, std::string& whyNot) {
    // The reason is kept without the path; load and loadSystem add the path themselves.
    auto refuse = [&](const char* why) -> std::optional<TrustStore> {
        whyNot = why;
        return std::nullopt;
    };
    // The checks use the status of the descriptor already open, so they describe the very file
    // that is then read.
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    // The owner may have write permission; only group and others are refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("writable by group or others");
    // A non-positive size never reaches the parser, and the fstat size fixes how many bytes are
    // read.
    if (st.st_size <= 0 || st.st_size > static_cast<off_t>(maximumStoreBytes))
        return refuse("empty or too large");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t used = 0;
    // Retries on EINTR. A zero return before the buffer fills, for a file that shrank, or any
    // other error refuses.
    while (used < text.size()) {
        const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return refuse("cannot be read");
        used += static_cast<std::size_t>(n);
    }
    // JsonDecodeError from parsing or from the checks below becomes "malformed: ..."; other
    // exceptions pass to the caller.
    try {
        const nlohmann::json document = Json::parseOrThrow(text, maximumStoreBytes);
        const Json::ObjectReader reader(document, "trust store");
        // A missing list gives no keys. A present one may hold at most maximumKeys strings, each
        // hex that must decode to exactly publicKeyBytes bytes.
        auto keys = [&](std::string_view field) {
            std::vector<std::string> out;
            if (const nlohmann::json* list = reader.optional(field)) {
                for (const std::string& text : Json::array<std::string>(
                         *list, maximumKeys,
                         [](const nlohmann::json& v) { return Json::string(v, "key"); }, field)) {
                    const auto key = CodeSigningSupport::unhex(text);
                    if (!key || key->size() != CodeSigningKey::publicKeyBytes)
                        throw JsonDecodeError("a key is not 64 hex digits");
                    out.push_back(*key);
                }
            }
            return out;
        };
        auto anchors = keys("anchors");
        auto notaries = keys("notaries");
        TrustStore::MinimumBuilds minimumBuilds;
        if (const nlohmann::json* minimums = reader.optional("minimumBuilds")) {
            // Floors must be an object keyed by bundle identifier, with at most maximumKeys
            // members.
            if (!minimums->is_object()) throw JsonDecodeError("minimumBuilds is not an object");
            if (minimums->size() > maximumKeys) throw JsonDecodeError("too many minimum builds");
            for (const auto& [identifier, value] : minimums->items()) {
                if (!isIdentifier(identifier)) throw JsonDecodeError("a minimum build names no bundle identifier");
                const Json::ObjectReader minimum(value, "minimum build");
                TrustStore::MinimumBuild floor{minimum.string("version"), minimum.string("build")};
                if (!TrustStore::isReleaseNumber(floor.version) || !TrustStore::isReleaseNumber(floor.build))
                    throw JsonDecodeError("the minimum build of " + identifier + " is not a dotted decimal version and build");
                minimumBuilds.emplace(identifier, std::move(floor));
            }
        }
        // fromKeys repeats the length and format checks, then sorts, deduplicates and
        // fingerprints.
        return TrustStore::fromKeys(anchors, notaries, minimumBuilds);
    } catch (const JsonDecodeError& e) {
        whyNot = std::string("malformed: ") + e.what();
        return std::nullopt;
    }
}

/// The items of a comma-separated list given to the build; none for an empty text.
std::vector<std::string_view> listItems(std::string_view list) {
    // Splits at each comma without trimming. "a,,b" gives "a", "", "b", and the empty item then
    // fails key decoding. A trailing comma as in "a," gives only "a", because the loop stops when
    // start reaches the end; "" gives no items.
    std::vector<std::string_view> items;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find(',', start);
        if (end == std::string_view::npos) end = list.size();
        items.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

/// Keys given to the build as comma-separated hex (the maker's published keys).
std::vector<std::string> builtInKeys(std::string_view list, bool& malformed) {
    std::vector<std::string> keys;
    for (const std::string_view text : listItems(list)) {
        const auto key = CodeSigningSupport::unhex(text);
        // A bad item sets the shared flag and the loop goes on; fromBuildSettings discards
        // everything once the flag is set.
        if (!key || key->size() != CodeSigningKey::publicKeyBytes) malformed = true;
        else keys.push_back(*key);
    }
    return keys;
}

/// Minimum builds given to the build as comma-separated "IDENTIFIER:VERSION:BUILD".
TrustStore::MinimumBuilds builtInMinimumBuilds(std::string_view list, bool& malformed) {
    TrustStore::MinimumBuilds minimumBuilds;
    for (const std::string_view item : listItems(list)) {
        // Exactly two colons are required: "id:1.0:3" splits into "id", "1.0" and "3", while
        // "id:1.0" and "id:1:2:3" are malformed. The parts are only checked later, by fromKeys.
        const std::size_t first = item.find(':');
        const std::size_t second = first == std::string_view::npos ? first : item.find(':', first + 1);
        if (second == std::string_view::npos || item.find(':', second + 1) != std::string_view::npos) {
            malformed = true;
            continue;
        }
        // One identifier named twice keeps its higher minimum, as when two sources name it.
        raise(minimumBuilds, std::string(item.substr(0, first)),
              {std::string(item.substr(first + 1, second - first - 1)), std::string(item.substr(second + 1))});
    }
    return minimumBuilds;
}

#ifndef TESSIVANE_BUILTIN_ANCHORS
// With no list defined at build time, each list is empty, so nothing is built in.
#define TESSIVANE_BUILTIN_ANCHORS ""
#endif
#ifndef TESSIVANE_BUILTIN_NOTARIES
#define TESSIVANE_BUILTIN_NOTARIES ""
#endif
#ifndef TESSIVANE_BUILTIN_MINIMUM_BUILDS
#define TESSIVANE_BUILTIN_MINIMUM_BUILDS ""
#endif

// Example: one anchor, two notaries and no floors give "1 anchor, 2 notaries".
std::string counted(const TrustStore& store) {
    std::string text = std::to_string(store.anchorCount()) + (store.anchorCount() == 1 ? " anchor, " : " anchors, ") +
                       std::to_string(store.notaryCount()) + (store.notaryCount() == 1 ? " notary" : " notaries");
    const std::size_t minimums = store.minimumBuilds().size();
    if (minimums != 0) text += ", " + std::to_string(minimums) + (minimums == 1 ? " minimum build" : " minimum builds");
    return text;
}

// Keeps the user path used in the composition, so processDefaultMinimumBuildSource can name it.
struct ProcessStore {
    TrustStore store;
    std::string description;
    std::string problem;
    std::filesystem::path userFile;  ///< the user's store it was composed with
};

const ProcessStore& processStore() {
    // A function-local static: the lambda runs once, on the first call from any accessor.
    static const NeverDestroyed<ProcessStore> composed([] {
        ProcessStore out;
        // The user path is resolved even in a release build, where compose ignores it.
        out.userFile = TrustStore::defaultPath();
        out.store = TrustStore::compose(TrustStore::developmentBuild(), TrustStore::systemPath(), out.userFile,
                                        &out.description, &out.problem);
        return out;
    }());
    return *composed;
}

}  // namespace

std::optional<TrustStore> TrustStore::load(const std::filesystem::path& path, std::string* whyNot) {
    auto refuse = [&](std::string why) -> std::optional<TrustStore> {
        if (whyNot) *whyNot = path.string() + ": " + why;
        return std::nullopt;
    };
    // O_NOFOLLOW refuses a symbolic link as the last step; O_NONBLOCK keeps open from waiting on a
    // FIFO, which readStore then refuses as not regular.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return refuse(std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
    // Root may own a user's store; any other owner is refused.
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return refuse("owned by another user");
    std::string why;
    auto store = readStore(fd.get(), st, why);
    if (!store) return refuse(why);
    return store;
}

std::optional<TrustStore> TrustStore::loadSystem(const std::filesystem::path& path, std::string* whyNot) {
    auto refuse = [&](std::string why) -> std::optional<TrustStore> {
        if (whyNot) *whyNot = path.string() + ": " + why;
        return std::nullopt;
    };
    // Comparing with the normal form refuses relative paths, ".", "..", doubled slashes and a
    // trailing slash: "/etc/../etc/x" normalises to "/etc/x", so it is refused.
    const std::filesystem::path normal = path.lexically_normal();
    if (!normal.is_absolute() || normal != path || !normal.has_filename())
        return refuse("not a plain absolute path");
    // Every step is opened from the folder above it without following a link, so the folders
    // checked are the folders walked.
    UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return refuse(std::strerror(errno));
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return refuse(std::strerror(errno));
    // Example: "/etc/tessivane/trust-store.json" gives the steps "etc", "tessivane" and
    // "trust-store.json".
    std::vector<std::string> parts;
    for (const auto& part : normal.relative_path()) parts.push_back(part.string());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Folders are opened with O_PATH only to look up the next step; only the last step is
        // opened for reading.
        const bool last = i + 1 == parts.size();
        // The status of the folder holding parts[i], starting with "/"; st then becomes that of
        // the entry just opened.
        const struct stat above = st;
        UniqueFd next(::openat(folder.get(), parts[i].c_str(),
                               last ? O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC
                                    : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return refuse(std::strerror(errno));
        if (::fstat(next.get(), &st) != 0) return refuse(std::strerror(errno));
        if (above.st_uid != 0) return refuse("a folder above it is not owned by root");
        // Others may write to a sticky folder (as to /tmp) but cannot replace root's entries.
        if ((above.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ((above.st_mode & S_ISVTX) == 0 || st.st_uid != 0))
            return refuse("a folder above it is writable by group or others");
        if (st.st_uid != 0) return refuse(last ? "not owned by root" : "a folder above it is not owned by root");
        // After the loop, folder holds the file itself and st holds its status, which readStore
        // takes.
        folder = std::move(next);
    }
    std::string why;
    auto store = readStore(folder.get(), st, why);
    if (!store) return refuse(why);
    return store;
}

bool TrustStore::developmentBuild() {
#ifdef TESSIVANE_DEVELOPMENT_BUILD
    return true;
#else
    return false;
#endif
}

std::filesystem::path TrustStore::systemPath() { return "/etc/tessivane/trust-store.json"; }

std::optional<TrustStore> TrustStore::fromBuildSettings(std::string_view anchorList, std::string_view notaryList,
                                                        std::string_view minimumBuildList) {
    bool malformed = false;
    // All three lists are parsed before the shared flag is checked, so a fault in any of them
    // refuses the whole build setting.
    const auto anchors = builtInKeys(anchorList, malformed);
    const auto notaries = builtInKeys(notaryList, malformed);
    const auto minimumBuilds = builtInMinimumBuilds(minimumBuildList, malformed);
    if (malformed) return std::nullopt;
    return fromKeys(anchors, notaries, minimumBuilds);
}

TrustStore TrustStore::builtIn() {
    static const NeverDestroyed<TrustStore> store([] {
        // A list the build got wrong trusts nothing rather than part of it.
        return fromBuildSettings(TESSIVANE_BUILTIN_ANCHORS, TESSIVANE_BUILTIN_NOTARIES,
                                 TESSIVANE_BUILTIN_MINIMUM_BUILDS)
            .value_or(TrustStore{});
    }());
    return *store;
}

TrustStore TrustStore::merged(const TrustStore& other) const {
    // Duplicates across the two stores are removed again when fromKeys normalises.
    std::vector<std::string> anchors = anchors_, notaries = notaries_;
    anchors.insert(anchors.end(), other.anchors_.begin(), other.anchors_.end());
    notaries.insert(notaries.end(), other.notaries_.begin(), other.notaries_.end());
    MinimumBuilds minimumBuilds = minimumBuilds_;
    // Starts from this store's floors; each floor of other can only raise the one for its
    // identifier.
    for (const auto& [identifier, minimum] : other.minimumBuilds_) raise(minimumBuilds, identifier, minimum);
    // Falls back to an empty store if fromKeys refuses the combination.
    return fromKeys(anchors, notaries, minimumBuilds).value_or(TrustStore{});
}

// Dropping the floors also changes the fingerprint whenever this store had any.
TrustStore TrustStore::keysOnly() const { return fromKeys(anchors_, notaries_).value_or(TrustStore{}); }

TrustStore TrustStore::compose(bool development, const std::filesystem::path& systemFile,
                               const std::filesystem::path& userFile, std::string* description,
                               std::string* problem) {
    // Sources are layered in a fixed order: built-in, then the system file, then the user's file.
    TrustStore store = builtIn();
    std::string trouble;
    // Built as a plain string: a string stream would start the C++ locales in every program
    // that loads a trust store, the one-shot example client among them.
    std::string line = "Code-signing trust: built-in keys (" + counted(store) + ")";
    std::string why;
    if (const auto system = loadSystem(systemFile, &why)) {
        // A development build takes the system store's keys, not its minimum builds: those name
        // the maker's releases, and would refuse the builds a developer makes and tests.
        const TrustStore taken = development ? system->keysOnly() : *system;
        store = store.merged(taken);
        line += "; system store " + systemFile.string() + " (" + counted(taken);
        // In a development build, keysOnly drops every floor of the system store, so left is its
        // whole count; in a release, left is zero.
        if (const std::size_t left = system->minimumBuilds().size() - taken.minimumBuilds().size(); left != 0)
            line += "; its " + std::to_string(left) + (left == 1 ? " minimum build" : " minimum builds") +
                    " not applied in a development build";
        line += ")";
    } else {
        line += "; no system store (" + why + ")";
        // In a release build, a failed system store is a problem only when nothing is built in.
        if (!development && store.empty())
            trouble = "no key is built into this program, and the system trust store cannot be used: " + why;
    }
    if (!development) {
        line += "; the user's store is not honoured outside development builds";
    } else if (userFile.empty()) {
        line += "; development build without a user's store (no home folder)";
        trouble = "no trust store: no home folder to find one in, and TESSIVANE_TRUST_STORE is not set";
    } else if (const auto user = load(userFile, &why)) {
        store = store.merged(*user);
        line += "; development build with the user's store " + userFile.string() + " (" + counted(*user) + ")";
    } else {
        line += "; development build, the user's store is refused (" + why + ")";
        trouble = "cannot use the trust store " + why;
    }
    // Either output pointer may be null; the texts are moved out only at the end.
    if (description) *description = std::move(line);
    if (problem) *problem = std::move(trouble);
    return store;
}

std::filesystem::path TrustStore::defaultPath() {
    // A non-empty TESSIVANE_TRUST_STORE wins. XDG_CONFIG_HOME counts only when it starts with '/'.
    // Example: with HOME=/home/u and no XDG_CONFIG_HOME, the path is
    // /home/u/.config/tessivane/trust-store.json.
    if (const char* explicitPath = std::getenv("TESSIVANE_TRUST_STORE"); explicitPath && *explicitPath)
        return explicitPath;
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        config = xdg;
    } else {
        const std::string home = homeFolder();
        if (home.empty()) return {};
        config = std::filesystem::path(home) / ".config";
    }
    return config / "tessivane" / "trust-store.json";
}

const TrustStore& TrustStore::processDefault() { return processStore().store; }

const std::string& TrustStore::processDefaultDescription() { return processStore().description; }

std::optional<std::string> TrustStore::processDefaultProblem() {
    const std::string& problem = processStore().problem;
    // An empty problem text means there was none, so it is reported as absent.
    if (problem.empty()) return std::nullopt;
    return problem;
}

std::optional<std::string> TrustStore::processDefaultMinimumBuildSource(std::string_view identifier) {
    const ProcessStore& composed = processStore();
    const std::optional<MinimumBuild> minimum = composed.store.minimumBuild(identifier);
    if (!minimum) return std::nullopt;
    // The highest of the sources holds; the built-in one is named when it sets that very floor.
    if (builtIn().minimumBuild(identifier) == minimum) return "the store built into this program";
    // Besides it, a development build takes minimum builds from the user's store only, a release
    // from the system store only.
    if (developmentBuild()) return "the user's trust store " + composed.userFile.string();
    return "the system trust store " + systemPath().string();
}

// Both key lists are always written, even when empty; "minimumBuilds" only when there are floors.
// The output ends with a newline.
std::string TrustStore::encode() const {
    nlohmann::json anchors = nlohmann::json::array(), notaries = nlohmann::json::array();
    for (const auto& key : anchors_) anchors.push_back(CodeSigningSupport::hex(key));
    for (const auto& key : notaries_) notaries.push_back(CodeSigningSupport::hex(key));
    nlohmann::json document{{"anchors", anchors}, {"notaries", notaries}};
    if (!minimumBuilds_.empty()) {
        nlohmann::json minimums = nlohmann::json::object();
        for (const auto& [identifier, minimum] : minimumBuilds_)
            minimums[identifier] = {{"version", minimum.version}, {"build", minimum.build}};
        document["minimumBuilds"] = std::move(minimums);
    }
    return Json::encode(document) + "\n";
}

std::optional<TrustStore::MinimumBuild> TrustStore::minimumBuild(std::string_view identifier) const {
    // The std::less<> comparator lets a string_view look up the map without building a string.
    const auto it = minimumBuilds_.find(identifier);
    if (it == minimumBuilds_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> TrustStore::anchor(std::string_view keyIdentifier) const {
    // Returns the first raw anchor whose derived identifier matches.
    return find(anchors_, keyIdentifier);
}

std::optional<std::string> TrustStore::notary(std::string_view keyIdentifier) const {
    return find(notaries_, keyIdentifier);
}

}  // namespace TessivaneSensors
