#pragma once

// Once-only reports, and small helpers that fall back to a usable value and report the
// fallback. A once-only report is made the first time its key — the location, "|", then the
// message (or the caller's key) — is seen in the life of the process; domain, data and the
// error itself are not part of the key. All of these may be called from any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/native/http/NativeHTTP.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"

namespace TessivaneSensors {

/// Reports an error of `domain`, code 1 and `message` at `location` the first time; answers
/// whether this call made the report.
bool nativeLogErrorOnce(std::string_view domain, std::string_view message, std::string_view location,
                        std::optional<std::map<std::string, std::string>> data = std::nullopt);

/// Reports `error` unchanged at `location` the first time `key` is seen there.
bool logErrorOnce(const NativeError& error, std::string_view key, std::string_view location,
                  std::optional<std::map<std::string, std::string>> data = std::nullopt);

namespace LogErrorOnce {
/// Forgets every report made once so far, so that a test sees its own first report whatever
/// ran before it in the process (platform/TestHooks.h).
void resetForTesting();
}  // namespace LogErrorOnce

/// An independent copy of a session configuration (later changes to either leave the other
/// untouched).
NativeURLSessionConfiguration nativeCopiedConfiguration(const NativeURLSessionConfiguration& configuration,
                                                        std::string_view location);

class SettingPreferences;

/// Every setting of `defaults` with its value; an empty map, reported, when the store cannot
/// give its whole dictionary.
PropertyList::Dictionary nativeAllSettings(SettingPreferences& defaults);

/// The double truncated toward zero, or 0 for NaN, the largest integer from 2^63 up, the
/// smallest below -2^63; each fallback reported once per location ("NativeNumber", with the
/// number's text as "value").
std::int64_t nativeInt64(double value, std::string_view location);
/// The same, clamped into the platform's native integer.
long nativeInt(double value, std::string_view location);

}  // namespace TessivaneSensors
