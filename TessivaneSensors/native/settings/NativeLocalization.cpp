/*
 * Picks the display language of a bundle. `supportedIdentifiers` gathers languages from the
 * bundle's ".lproj" folders and its "Localizable.xcstrings" catalog. `preferredLocalizations`
 * matches the user's preferred languages against that list. `current` builds a `Selection` for the
 * first match, or "en", and that selection also locates the folder holding its strings. Language
 * lists and selections are cached per bundle path in small mutex-guarded caches that are never
 * destroyed.
 */
#include "TessivaneSensors/native/settings/NativeLocalization.h"

#include <unicode/uloc.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/settings/NativeSettingRecovery.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors {

namespace fs = std::filesystem;

LocalizationBundle::LocalizationBundle(fs::path url) : url_(std::move(url)) {}

// Only an existing folder opens; errors count as not a folder.
std::optional<LocalizationBundle> LocalizationBundle::open(const fs::path& path) {
    std::error_code error;
    if (!fs::is_directory(path, error)) return std::nullopt;
    return LocalizationBundle(path);
}

fs::path LocalizationBundle::resourceFolder() const {
    std::error_code error;
    // A bundle with a "Contents" folder keeps its resources in "Contents/Resources"; otherwise the
    // bundle folder itself holds them.
    if (fs::is_directory(url_ / "Contents", error)) return url_ / "Contents" / "Resources";
    return url_;
}

std::vector<std::string> LocalizationBundle::localizations() const {
    std::vector<std::string> names;
    std::error_code error;
    // A listing error ends the scan with the names found so far. "de.lproj" gives "de", and the
    // names come back sorted.
    for (fs::directory_iterator it(resourceFolder(), error), end; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        std::error_code kindError;
        if (path.extension() == ".lproj" && it->is_directory(kindError)) names.push_back(path.stem().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<fs::path> LocalizationBundle::urlForResource(std::string_view name, std::string_view extension) const {
    const fs::path path = resourceFolder() / (std::string(name) + "." + std::string(extension));
    std::error_code error;
    // Checks only existence, so a file or a folder of that name both count.
    if (!fs::exists(path, error)) return std::nullopt;
    return path;
}

namespace NativeLocalization {
namespace {

constexpr std::size_t cacheLimit = 8;
constexpr std::string_view location = "NativeLocalization.supportedIdentifiers";
constexpr std::string_view filename = "TessivaneSensors/utils";

/// A small cache keyed by bundle path that keeps at most `cacheLimit` entries, dropping the
/// oldest entry first; safe from any thread.
template <class Value>
class BundleCache {
public:
    std::optional<Value> find(const std::string& key) {
        std::lock_guard guard(mutex_);
        const auto found = entries_.find(key);
        if (found == entries_.end()) return std::nullopt;
        return found->second;
    }
    void store(const std::string& key, Value value) {
        std::lock_guard guard(mutex_);
        // `.second` is true only for a new key, so `order_` records each key once, in first-store
        // order. Replacing a value keeps the key's place, and eviction follows first storage
        // rather than use: a ninth distinct key evicts the first one stored.
        if (entries_.insert_or_assign(key, std::move(value)).second) order_.push_back(key);
        while (entries_.size() > cacheLimit) {
            entries_.erase(order_.front());
            order_.pop_front();
        }
    }

private:
    std::mutex mutex_;
    std::map<std::string, Value> entries_;
    std::list<std::string> order_;
};

BundleCache<std::vector<std::string>>& languageLists() {
    // `NeverDestroyed` keeps the caches usable during process exit.
    static NeverDestroyed<BundleCache<std::vector<std::string>>> cache;
    return *cache;
}

BundleCache<std::shared_ptr<const Selection>>& selections() {
    static NeverDestroyed<BundleCache<std::shared_ptr<const Selection>>> cache;
    return *cache;
}

// Maps folder names to supported identifiers; `folderName` below is its exact inverse, and the two
// must stay in step.
std::string supportedName(const std::string& name) {
    if (name == "fil") return "tl";
    if (name == "yue") return "yue-Hant";
    return name;
}

std::string folderName(const std::string& identifier) {
    if (identifier == "tl") return "fil";
    if (identifier == "yue-Hant") return "yue";
    return identifier;
}

void addCatalogLanguages(const fs::path& catalog, std::set<std::string>& languages) {
    const std::map<std::string, std::string> data{{"path", catalog.string()}};
    std::ifstream in(catalog, std::ios::binary);
    std::string bytes;
    if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reading to the end sets both failbit and eofbit, which passes. A file that will not open, or
    // a read that stops early, fails without eof and is logged.
    if (!in && !in.eof()) {
        logError(CocoaError::error(CocoaError::fileReadUnknown, catalog.string()), location, filename, std::nullopt, data);
        return;
    }
    const std::optional<nlohmann::json> parsed = Json::parse(bytes, bytes.size());
    if (!parsed) {
        logError(CocoaError::error(CocoaError::propertyListReadCorrupt, catalog.string()), location, filename,
                 std::nullopt, data);
        return;
    }
    const nlohmann::json& root = *parsed;
    const auto strings = root.is_object() ? root.find("strings") : root.end();
    // The catalog counts only when its root is an object holding a "strings" object whose every
    // entry is an object. Otherwise none of its languages are added, and the failure is logged.
    bool usable = root.is_object() && strings != root.end() && strings->is_object();
    if (usable) {
        for (const auto& entry : strings->items()) usable = usable && entry.value().is_object();
    }
    if (!usable) {
        logError(NativeError("NativeLocalization", 1,
                             "Localizable.xcstrings is missing strings; using the bundle's compiled localizations."),
                 location, filename, std::nullopt, data);
        return;
    }
    for (const auto& entry : strings->items()) {
        const auto localizations = entry.value().find("localizations");
        // Entries without a "localizations" object are skipped; each key of that object is one
        // language.
        if (localizations == entry.value().end() || !localizations->is_object()) continue;
        for (const auto& language : localizations->items()) languages.insert(language.key());
    }
}

std::string lowered(std::string_view text) {
    std::string out;
    // Lowers the case and turns '_' into '-', so "pt_BR" and "pt-br" compare equal.
    for (const char c : text) out += c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string canonicalLocale(const std::string& identifier) {
    char buffer[ULOC_FULLNAME_CAPACITY] = {};
    UErrorCode status = U_ZERO_ERROR;
    int32_t parsed = 0;
    // ICU turns a language tag into its locale ID, such as "zh-Hant-TW" into "zh_Hant_TW". A
    // failure or an empty result keeps the identifier unchanged.
    uloc_forLanguageTag(identifier.c_str(), buffer, sizeof buffer, &parsed, &status);
    if (U_FAILURE(status) || buffer[0] == '\0') return identifier;
    return buffer;
}

}  // namespace

Selection::Selection(std::vector<std::string> preferred, std::string chosen, const LocalizationBundle& bundle)
    : preferredLanguages(std::move(preferred)),
      identifier(std::move(chosen)),
      locale(canonicalLocale(identifier)),
      stringsBundle([&] {
          // Tries the identifier's folder and then its folder name, so "tl" looks for "tl.lproj"
          // and then "fil.lproj". A folder holding "Localizable.strings" wins; otherwise the first
          // folder found is used, and with none the bundle itself.
          std::vector<fs::path> candidates;
          for (const auto& name : {identifier, folderName(identifier)}) {
              if (auto folder = bundle.urlForResource(name, "lproj")) candidates.push_back(*folder);
          }
          std::error_code error;
          for (const auto& folder : candidates) {
              if (fs::exists(folder / "Localizable.strings", error)) return LocalizationBundle::open(folder).value_or(bundle);
          }
          if (!candidates.empty()) return LocalizationBundle::open(candidates.front()).value_or(bundle);
          return bundle;
      }()) {}

std::vector<std::string> supportedIdentifiers(const LocalizationBundle& bundle) {
    const std::string key = bundle.bundleURL().string();
    if (auto cached = languageLists().find(key)) return *cached;

    std::set<std::string> languages;
    for (const auto& name : bundle.localizations()) {
        // "Base" is dropped here and again below, since the catalog can name it too.
        if (name != "Base") languages.insert(name);
    }
    if (auto catalog = bundle.urlForResource("Localizable", "xcstrings")) addCatalogLanguages(*catalog, languages);

    std::set<std::string> supported;
    for (const auto& name : languages) {
        if (name != "Base") supported.insert(supportedName(name));
    }
    std::vector<std::string> list(supported.begin(), supported.end());  // std::set: sorted, unique
    // The "en" fallback is cached like any list, so it is logged only once per bundle while the
    // entry stays cached.
    if (list.empty()) {
        logError(NativeError("NativeLocalization", 2, "No translations found in the bundle; using en."), location,
                 filename, std::nullopt, std::map<std::string, std::string>{{"bundlePath", key}});
        list = {"en"};
    }
    languageLists().store(key, list);
    return list;
}

std::vector<std::string> preferredLocalizations(const std::vector<std::string>& supported,
                                                const std::vector<std::string>& preferredLanguages) {
    std::vector<std::string> result;
    const auto add = [&](const std::string& identifier) {
        if (std::find(result.begin(), result.end(), identifier) == result.end()) result.push_back(identifier);
    };
    // Each preferred language first tries exact matches while trailing subtags are dropped:
    // "en-GB-oxendict" tries "en-gb-oxendict", then "en-gb", then "en". If nothing matches, it
    // takes the first supported identifier with the same first subtag. `add` keeps the order and
    // skips duplicates.
    for (const auto& preferred : preferredLanguages) {
        std::string tag = lowered(preferred);
        std::optional<std::string> match;
        while (!match && !tag.empty()) {
            for (const auto& candidate : supported) {
                if (lowered(candidate) == tag) {
                    match = candidate;
                    break;
                }
            }
            const auto dash = tag.rfind('-');
            tag = dash == std::string::npos ? std::string() : tag.substr(0, dash);
        }
        if (!match) {
            // The first subtag of the preferred language: "zh-TW" gives "zh", which can match a
            // supported "zh-Hant".
            const std::string base = lowered(preferred).substr(0, lowered(preferred).find('-'));
            for (const auto& candidate : supported) {
                const std::string candidateTag = lowered(candidate);
                if (!base.empty() && candidateTag.substr(0, candidateTag.find('-')) == base) {
                    match = candidate;
                    break;
                }
            }
        }
        if (match) add(*match);
    }
    return result;
}

std::shared_ptr<const Selection> current(const std::vector<std::string>& preferredLanguages,
                                         const LocalizationBundle& bundle) {
    const std::string key = bundle.bundleURL().string();
    // A cached selection is reused only for the same preferred list; a different list builds a new
    // one, which replaces it.
    if (auto cached = selections().find(key); cached && (*cached)->preferredLanguages == preferredLanguages) {
        return *cached;
    }
    const auto matches = preferredLocalizations(supportedIdentifiers(bundle), preferredLanguages);
    // With no match at all, "en" is chosen even when the bundle does not list it.
    const std::string chosen = matches.empty() ? "en" : matches.front();
    auto selection = std::make_shared<const Selection>(preferredLanguages, chosen, bundle);
    selections().store(key, selection);
    return selection;
}

std::string identifier(const std::vector<std::string>& preferredLanguages, const LocalizationBundle& bundle) {
    return current(preferredLanguages, bundle)->identifier;
}

}  // namespace NativeLocalization
}  // namespace TessivaneSensors
