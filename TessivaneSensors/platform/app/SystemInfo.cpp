/*
 * Derives the identifiers that reports carry from the environment and a few system files. Locale
 * names go through icuLocale, which strips the codeset, turns a script modifier into a script, and
 * lets ICU split, canonicalize and validate the rest; localeIdentifier, languageTag and
 * preferredLanguages all build on it. Time zones follow the C library's reading of TZ, else the
 * /etc/localtime link and /etc/timezone. A zone name is accepted only when it is plausible and,
 * for files, begins with the TZif magic. The OS version comes from os-release key=value lines, and
 * bundle strings from an Info.plist beside a Contents/MacOS executable.
 */
#include "TessivaneSensors/platform/app/SystemInfo.h"

#include <unicode/uloc.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "TessivaneSensors/platform/prefs/InfoPlist.h"

namespace TessivaneSensors::SystemInfo {

namespace {

// Reads at most `limit` bytes and returns exactly what was read. A missing or unreadable file
// gives an empty string, which callers treat like a file with nothing in it. With a limit of 4
// this serves as the TZif magic check.
std::string readSmallFile(const std::filesystem::path& path, std::size_t limit = 65536) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return text;
}

// An empty value counts as unset, so LC_ALL= with nothing after it falls through to the next
// variable.
const char* nonEmptyEnv(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

// Strips one pair of matching outer quotes, then drops each backslash that escapes the next
// character: "a\"b" in quotes becomes a"b. A lone trailing backslash stays.
std::string unquote(std::string value) {
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
    }
    return out;
}

}  // namespace

namespace {

// glibc locale modifiers that choose a script ("sr_RS@latin", "uz_UZ@cyrillic", "tt_RU@iqtelif").
std::optional<std::string> scriptOfModifier(const std::string& modifier) {
    // The keys are lower-case because the modifier is lowercased before the lookup.
    static const std::map<std::string, std::string> scripts{
        {"latin", "Latn"}, {"cyrillic", "Cyrl"}, {"devanagari", "Deva"}, {"iqtelif", "Latn"}, {"arabic", "Arab"}};
    const auto found = scripts.find(modifier);
    if (found == scripts.end()) return std::nullopt;
    return found->second;
}

// Modifiers that say nothing about the language (a currency, a collation of the C library).
bool ignoredModifier(const std::string& modifier) { return modifier == "euro" || modifier == "preeuro"; }

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

/// The ICU locale identifier of a POSIX locale name ("sr_RS.UTF-8@latin" → "sr_Latn_RS"):
/// the codeset goes, a script modifier becomes the script, any other modifier a variant;
/// absent for the C and POSIX locales and names ICU does not take as a language.
std::optional<std::string> icuLocale(const std::string& posixName) {
    std::string base = posixName;
    std::string modifier;
    // The modifier is split off before the codeset, so "sr_RS.UTF-8@latin" leaves base
    // "sr_RS.UTF-8" and modifier "latin".
    if (const auto at = base.find('@'); at != std::string::npos) {
        modifier = lowercase(base.substr(at + 1));
        base.erase(at);
    }
    if (const auto dot = base.find('.'); dot != std::string::npos) base.erase(dot);
    if (base.empty() || base == "C" || base == "POSIX") return std::nullopt;
    // Only letters, digits, '_' and '-' may appear, in the base and the modifier alike; hyphens
    // are then treated as underscores.
    for (char c : base + modifier)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return std::nullopt;
    std::replace(base.begin(), base.end(), '-', '_');

    UErrorCode status = U_ZERO_ERROR;
    char part[ULOC_FULLNAME_CAPACITY];
    // Runs one uloc_get* accessor on base. A failure, an empty result or one that fills the whole
    // buffer with no room for a terminator yields "" for that part.
    const auto component = [&](int32_t (*get)(const char*, char*, int32_t, UErrorCode*)) {
        status = U_ZERO_ERROR;
        const int32_t length = get(base.c_str(), part, sizeof part, &status);
        return U_SUCCESS(status) && length > 0 && length < static_cast<int32_t>(sizeof part) ? std::string(part, length)
                                                                                             : std::string();
    };
    const std::string language = component(uloc_getLanguage);
    std::string script = component(uloc_getScript);
    const std::string country = component(uloc_getCountry);
    std::string variant = component(uloc_getVariant);
    // Without a language that ICU recognizes, the name is not a locale.
    if (language.empty()) return std::nullopt;
    // A script modifier fills the script only when ICU found none, and is dropped otherwise. Any
    // other modifier joins the variant: ca_ES@valencia gives id "ca_ES_valencia", which
    // canonicalization upper-cases.
    if (!modifier.empty() && !ignoredModifier(modifier)) {
        if (auto modifierScript = scriptOfModifier(modifier); modifierScript && script.empty()) {
            script = *modifierScript;
        } else if (!modifierScript) {
            variant += (variant.empty() ? "" : "_") + modifier;
        }
    }
    std::string id = language;
    if (!script.empty()) id += "_" + script;
    if (!country.empty()) id += "_" + country;
    // With no country, the variant needs an empty country field, hence the doubled underscore:
    // "ca@valencia" becomes "ca__valencia".
    if (!variant.empty()) id += (country.empty() ? "__" : "_") + variant;

    char canonical[ULOC_FULLNAME_CAPACITY];
    status = U_ZERO_ERROR;
    // A canonical form that does not fit the buffer together with its terminator is refused.
    const int32_t length = uloc_canonicalize(id.c_str(), canonical, sizeof canonical, &status);
    if (U_FAILURE(status) || length <= 0 || length >= static_cast<int32_t>(sizeof canonical)) return std::nullopt;
    // Only what makes a well-formed language tag is a locale.
    char tag[ULOC_FULLNAME_CAPACITY];
    status = U_ZERO_ERROR;
    // The strict flag makes ICU fail on anything it cannot turn into a well-formed tag. Only the
    // status matters here; the tag is discarded.
    uloc_toLanguageTag(canonical, tag, sizeof tag, true, &status);
    if (U_FAILURE(status)) return std::nullopt;
    return std::string(canonical, length);
}

}  // namespace

std::string localeIdentifier(const std::string& posixName) { return icuLocale(posixName).value_or("en_US_POSIX"); }

std::string localeIdentifier() {
    // The first non-empty variable decides even when it makes no locale: LC_ALL=C gives
    // "en_US_POSIX" without looking at LANG.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (const char* value = nonEmptyEnv(variable)) return localeIdentifier(value);
    return "en_US_POSIX";
}

std::optional<std::string> languageTag(const std::string& posixName) {
    const auto locale = icuLocale(posixName);
    if (!locale) return std::nullopt;
    char tag[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    // Repeats the strict conversion that icuLocale already passed, this time keeping the tag:
    // "sr_Latn_RS" becomes "sr-Latn-RS".
    const int32_t length = uloc_toLanguageTag(locale->c_str(), tag, sizeof tag, true, &status);
    if (U_FAILURE(status) || length <= 0 || length >= static_cast<int32_t>(sizeof tag)) return std::nullopt;
    return std::string(tag, length);
}

std::vector<std::string> preferredLanguages() {
    std::vector<std::string> names;
    // Empty items from "::" are kept here and fall out later, since they make no tag.
    if (const char* list = nonEmptyEnv("LANGUAGE")) {
        std::stringstream in{std::string(list)};
        for (std::string item; std::getline(in, item, ':');) names.push_back(item);
    }
    // Only the first set variable is added, after the whole LANGUAGE list, so it ranks lowest.
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        if (const char* value = nonEmptyEnv(variable)) {
            names.emplace_back(value);
            break;
        }
    }
    std::vector<std::string> tags;
    for (const auto& name : names) {
        auto tag = languageTag(name);
        // Repeats keep their earliest place: LANGUAGE=de_DE:en with LANG=de_DE.UTF-8 gives de-DE,
        // en.
        if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) tags.push_back(*tag);
    }
    return tags;
}

namespace {

bool plausibleZoneName(const std::string& name) {
    // Rejects empty, over-long and absolute names. After that only letters, digits and / _ - + may
    // appear, so no '.' passes at all.
    if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string::npos) return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+')) return false;
    return true;
}

std::filesystem::path zoneFolder() {
    // A relative TZDIR is ignored.
    if (const char* folder = nonEmptyEnv("TZDIR"); folder && folder[0] == '/') return folder;
    return "/usr/share/zoneinfo";
}

// Whether `name` is a zone of the time-zone database: a TZif file in the zone folder.
bool isZoneFile(const std::string& name) {
    if (!plausibleZoneName(name)) return false;
    // A name counts as a zone only when its file starts with the four bytes TZif; folders and
    // other files read as something else.
    return readSmallFile(zoneFolder() / name, 4) == "TZif";
}

// The zone name of a zone file given by path: its place below a "zoneinfo" folder (the
// "posix/" and "right/" copies named as the zone itself), after symbolic links are resolved.
std::optional<std::string> zoneNameOfFile(const std::string& path) {
    // Tries the path as given, then its canonical form. A failed canonicalization gives an empty
    // candidate, which matches nothing.
    for (const std::string& candidate : {path, [&] {
             std::error_code error;
             const auto resolved = std::filesystem::canonical(path, error);
             return error ? std::string() : resolved.string();
         }()}) {
        // The last "zoneinfo/" counts, and 9 is its length: ".../zoneinfo/posix/Europe/Berlin"
        // becomes "posix/Europe/Berlin", then "Europe/Berlin".
        const std::size_t at = candidate.rfind("zoneinfo/");
        if (at == std::string::npos) continue;
        std::string name = candidate.substr(at + 9);
        for (const char* copy : {"posix/", "right/"})
            if (name.starts_with(copy)) name.erase(0, std::string_view(copy).size());
        if (plausibleZoneName(name)) return name;
    }
    return std::nullopt;
}

// Reads a POSIX offset "[+-]hh[:mm[:ss]]" at `at`; seconds west of Greenwich, as written.
std::optional<long> posixOffset(std::string_view text, std::size_t& at) {
    // Reads up to three fields of at most three digits each; hours may reach 24, minutes and
    // seconds 59. Worked example: "-5:30" gives sign -1 and 5*3600 + 30*60 = 19800, so the result
    // is -19800 seconds west.
    long sign = 1;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) sign = text[at++] == '-' ? -1 : 1;
    long total = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            // A missing ':' ends the offset after the fields read so far, leaving `at` on the next
            // character.
            if (at >= text.size() || text[at] != ':') break;
            ++at;
        }
        long value = 0;
        std::size_t digits = 0;
        while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 3) {
            value = value * 10 + (text[at++] - '0');
            ++digits;
        }
        // A field without digits is an error, including a ':' followed by nothing.
        if (digits == 0 || (part > 0 && value > 59) || (part == 0 && value > 24)) return std::nullopt;
        total += value * (part == 0 ? 3600 : part == 1 ? 60 : 1);
    }
    return sign * total;
}

// Reads a POSIX zone abbreviation at `at`: three or more letters, or "<...>" quoted.
bool posixAbbreviation(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    // The quoted form needs at least three characters between the angle brackets; what they are is
    // not checked.
    if (at < text.size() && text[at] == '<') {
        const auto close = text.find('>', at);
        if (close == std::string_view::npos || close - at - 1 < 3) return false;
        at = close + 1;
        return true;
    }
    while (at < text.size() && std::isalpha(static_cast<unsigned char>(text[at]))) ++at;
    // The unquoted form needs a run of three letters or more; `at` moves past the run even when it
    // is too short.
    return at - start >= 3;
}

// The platform's name of a fixed offset east of Greenwich: "GMT+0530", "GMT-0330".
std::string offsetName(long secondsEast) {
    char buffer[48];
    // Seconds are cut to whole minutes: 19800 seconds east is 330 minutes, which gives "GMT+0530".
    const long minutes = std::labs(secondsEast) / 60;
    std::snprintf(buffer, sizeof buffer, "GMT%c%02ld%02ld", secondsEast < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return buffer;
}

// The zone a POSIX TZ string ("JST-9", "EST5EDT,M3.2.0,M11.1.0", "<+0530>-5:30") stands for.
std::optional<std::string> zoneOfPosixRule(const std::string& rule) {
    std::size_t at = 0;
    if (!posixAbbreviation(rule, at)) return std::nullopt;
    const auto west = posixOffset(rule, at);
    if (!west) return std::nullopt;
    // POSIX offsets count west, so the sign flips: "JST-9" reads -32400 west, which is 32400 east.
    const long east = -*west;
    if (at == rule.size()) {
        // A fixed offset: the database's own zone for whole hours, the platform's name otherwise.
        if (east == 0) return std::string("UTC");
        // Whole hours from -12 to +14 map to an Etc zone: 32400 east is 9 hours, which gives
        // "Etc/GMT-9".
        if (east % 3600 == 0 && east >= -12 * 3600 && east <= 14 * 3600) {
            // The database's "Etc/GMT" zones count the other way round, as POSIX does.
            const long hours = east / 3600;
            return std::string("Etc/GMT") + (hours > 0 ? "-" : "+") + std::to_string(std::labs(hours));
        }
        return offsetName(east);
    }
    // With summer time: the database names the classic rules after themselves ("EST5EDT").
    const std::size_t comma = rule.find(',');
    // The text before any comma is tried as a zone file, which finds rules such as "EST5EDT" that
    // the database ships as files.
    if (std::string head = rule.substr(0, comma); isZoneFile(head)) return head;
    size_t dst = at;
    // Otherwise a summer abbreviation must follow. The rest of the rule is not checked, and the
    // zone is named by its standard offset.
    if (!posixAbbreviation(rule, dst)) return std::nullopt;
    return offsetName(east);
}

}  // namespace

std::string timeZoneIdentifier(const std::string& tz) {
    // As the C library reads TZ: an optional ":", then a file (absolute, or a name in the zone
    // folder) or a POSIX rule; an empty or unusable value means UTC.
    const std::string spec = !tz.empty() && tz.front() == ':' ? tz.substr(1) : tz;
    if (spec.empty()) return "UTC";
    if (spec.front() == '/') {
        // An absolute path must itself be a zone file. Its name comes from its place below a
        // zoneinfo folder, or UTC when it has none.
        if (readSmallFile(spec, 4) != "TZif") return "UTC";
        return zoneNameOfFile(spec).value_or("UTC");
    }
    if (isZoneFile(spec)) return spec;
    return zoneOfPosixRule(spec).value_or("UTC");
}

std::string timeZoneIdentifier() {
    // A TZ that is set but empty is passed on and reads as UTC. An unset TZ falls through to the
    // system files instead.
    if (const char* tz = std::getenv("TZ")) return timeZoneIdentifier(std::string(tz));
    std::error_code error;
    // The link target is read, not resolved; a relative target still contains "zoneinfo/" and
    // matches as written.
    auto target = std::filesystem::read_symlink("/etc/localtime", error);
    if (!error) {
        if (auto name = zoneNameOfFile(target.string())) return *name;
    }
    std::string name = readSmallFile("/etc/timezone", 256);
    while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
    if (plausibleZoneName(name)) return name;
    return "UTC";
}

std::optional<std::string> operatingSystemVersionString(const std::string& osRelease) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(osRelease);
    for (std::string line; std::getline(lines, line);) {
        // Lines without '=' and comment lines are skipped. A later duplicate key replaces an
        // earlier one, and values lose their quotes and escapes.
        std::size_t equals = line.find('=');
        if (equals == std::string::npos || line.empty() || line[0] == '#') continue;
        fields[line.substr(0, equals)] = unquote(line.substr(equals + 1));
    }
    // PRETTY_NAME wins. Otherwise NAME is used, with VERSION_ID after a space when present:
    // NAME=Debian with VERSION_ID=12 gives "Debian 12".
    if (!fields["PRETTY_NAME"].empty()) return fields["PRETTY_NAME"];
    std::string name = fields["NAME"], version = fields["VERSION_ID"];
    if (name.empty()) return std::nullopt;
    return version.empty() ? name : name + " " + version;
}

std::string operatingSystemVersionString() {
    // A missing file reads as empty text, which names nothing, so the next path is tried.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"})
        if (auto text = operatingSystemVersionString(readSmallFile(path))) return *text;
    utsname names{};
    if (uname(&names) == 0) return std::string("Linux ") + names.release;
    return "Linux";
}

std::optional<std::string> mainBundleInfoString(const std::string& key) {
    std::error_code error;
    // The running executable's path comes from the /proc/self/exe link.
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return bundleInfoString(executable, key);
}

std::optional<std::string> bundleInfoString(const std::filesystem::path& executable, const std::string& key) {
    const auto macos = executable.parent_path();
    // Only an executable directly inside Contents/MacOS counts; Info.plist is read from Contents,
    // beside MacOS.
    if (macos.filename() != "MacOS" || macos.parent_path().filename() != "Contents") return std::nullopt;
    const std::optional<PropertyList::Dictionary> info = InfoPlist::read(macos.parent_path() / "Info.plist");
    // A key that is absent or not text gives a null pointer, and so no value.
    const std::string* value = info ? InfoPlist::text(*info, key) : nullptr;
    if (!value) return std::nullopt;
    return *value;
}

}  // namespace TessivaneSensors::SystemInfo
