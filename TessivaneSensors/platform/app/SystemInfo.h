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

/// The current locale identifier in the platform form ("en_US", "de_DE"), from LC_ALL,
/// LC_MESSAGES or LANG; "en_US_POSIX" for the C and POSIX locales or when none is set.
std::string localeIdentifier();
/// A locale identifier from a POSIX locale name ("de_DE.UTF-8@euro" → "de_DE").
std::string localeIdentifier(const std::string& posixName);

/// The user's preferred languages, most preferred first, as language tags ("de_DE.UTF-8" →
/// "de-DE"): the colon-separated list of LANGUAGE, then the first of LC_ALL, LC_MESSAGES and
/// LANG that is set. The C and POSIX locales, names that do not make a tag and repeats are
/// left out; the list may be empty.
std::vector<std::string> preferredLanguages();
/// The tag of one POSIX locale name ("pt_BR.UTF-8@euro" → "pt-BR"); absent for "C", "POSIX"
/// or anything but letters, digits, "_" and "-" before the codeset.
std::optional<std::string> languageTag(const std::string& posixName);

/// The current time-zone identifier ("Europe/Berlin"): TZ when it names a zone, else the zone
/// /etc/localtime links to, else /etc/timezone, else "UTC".
std::string timeZoneIdentifier();

/// The human-readable operating-system version: PRETTY_NAME of /etc/os-release (or
/// /usr/lib/os-release), else NAME and VERSION_ID, else "Linux" and the kernel release.
std::string operatingSystemVersionString();
/// The same, from the text of an os-release file (absent when it names nothing).
std::optional<std::string> operatingSystemVersionString(const std::string& osRelease);

/// A string value of the main bundle's info dictionary ("CFBundleShortVersionString"): the
/// bundle is the one whose `Contents/MacOS/` holds the running executable; absent outside a
/// bundle, without the key, or when the value is not a string.
std::optional<std::string> mainBundleInfoString(const std::string& key);
/// Reads the info dictionary from `infoPlist` instead (tests); empty restores the default.
void setMainBundleInfoPlistForTesting(std::optional<std::filesystem::path> infoPlist);

}  // namespace TessivaneSensors::SystemInfo
