#pragma once

// Facts about the running system that reports carry: the user's locale and time zone
// identifiers, the operating system's version text, and the main bundle's version strings.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace TessivaneSensors::SystemInfo {

/// The platform name reports carry ("linux" here, where the original says "macos").
inline constexpr const char* platformName = "linux";

/// The current locale identifier in the platform form ("en_US", "de_DE", "sr_Latn_RS"), from
/// LC_ALL, LC_MESSAGES or LANG; "en_US_POSIX" for the C and POSIX locales or when none is set.
std::string localeIdentifier();
/// The ICU locale identifier of a POSIX locale name: the codeset goes, a modifier that names
/// a script becomes the script ("sr_RS.UTF-8@latin" → "sr_Latn_RS"), a currency modifier goes
/// ("de_DE.UTF-8@euro" → "de_DE"), any other modifier stays as a variant ("ca_ES@valencia" →
/// "ca_ES_VALENCIA"); "en_US_POSIX" for the C and POSIX locales and names that make no locale.
std::string localeIdentifier(const std::string& posixName);

/// The user's preferred languages, most preferred first, as language tags ("de_DE.UTF-8" →
/// "de-DE"): the colon-separated list of LANGUAGE, then the first of LC_ALL, LC_MESSAGES and
/// LANG that is set. The C and POSIX locales, names that do not make a tag and repeats are
/// left out; the list may be empty.
std::vector<std::string> preferredLanguages();
/// The language tag of one POSIX locale name, from its locale identifier (above):
/// "pt_BR.UTF-8@euro" → "pt-BR", "sr_RS@latin" → "sr-Latn-RS"; absent for "C", "POSIX" and
/// names that make no locale.
std::optional<std::string> languageTag(const std::string& posixName);

/// The current time-zone identifier ("Europe/Berlin"): from TZ when it is set (see below),
/// else the zone /etc/localtime links to, else /etc/timezone, else "UTC".
std::string timeZoneIdentifier();
/// The time-zone identifier of a TZ value in any form the C library reads: a zone name
/// ("Asia/Tokyo", ":Asia/Tokyo"), a zone file ("/usr/share/zoneinfo/Asia/Tokyo" →
/// "Asia/Tokyo"), or a POSIX rule, named by the database's zone where one exists ("UTC0" →
/// "UTC", "JST-9" → "Etc/GMT-9", "EST5EDT,M3.2.0,M11.1.0" → "EST5EDT") and by its standard
/// offset otherwise ("IST-5:30" → "GMT+0530"). An empty or unusable value is "UTC", as for the
/// C library.
std::string timeZoneIdentifier(const std::string& tz);

/// The human-readable operating-system version: PRETTY_NAME of /etc/os-release (or
/// /usr/lib/os-release), else NAME and VERSION_ID, else "Linux" and the kernel release.
std::string operatingSystemVersionString();
/// The same, from the text of an os-release file (absent when it names nothing).
std::optional<std::string> operatingSystemVersionString(const std::string& osRelease);

/// A string value of the main bundle's info dictionary ("CFBundleShortVersionString"): the
/// bundle is the one whose `Contents/MacOS/` holds the running executable; absent outside a
/// bundle, without the key, or when the value is not a string.
std::optional<std::string> mainBundleInfoString(const std::string& key);
/// The same for the program at `executable`: the bundle whose `Contents/MacOS/` holds it.
std::optional<std::string> bundleInfoString(const std::filesystem::path& executable, const std::string& key);

}  // namespace TessivaneSensors::SystemInfo
