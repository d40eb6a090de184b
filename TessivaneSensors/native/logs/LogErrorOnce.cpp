/*
 * Keeps a process-wide set of report keys, touched only through its own serial queue, so that a
 * once-only report reaches `logError` just the first time its key is inserted. The helpers below
 * fall back to a usable value (an empty settings dictionary, a clamped integer) and report the
 * fallback. Every report they make names "TessivaneSensors/utils" as its filename.
 */
#include "TessivaneSensors/native/logs/LogErrorOnce.h"

#include <cmath>
#include <limits>
#include <set>

#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/errors/NativeDebugText.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/prefs/SettingPreferences.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"

namespace TessivaneSensors {

namespace {

constexpr const char* utilsFile = "TessivaneSensors/utils";

struct NativeReportedOnce {
    SerialQueue queue{"native-reported-once"};
    std::set<std::string> keys;  // only ever grows outside tests; touched only on `queue`

    static NativeReportedOnce& shared() {
        static NeverDestroyed<NativeReportedOnce> instance;
        return *instance;
    }

    bool insert(std::string key) {
        // The set's insert answers true only when the key was absent, so of several callers racing
        // with one key exactly one gets true.
        return queue.sync([&] { return keys.insert(std::move(key)).second; });
    }

    void clear() {
        queue.sync([&] { keys.clear(); });
    }
};

// The number's text as the platform prints a double ("1e+20", "nan", "inf", "-inf").
std::string numberText(double value) { return NativeDebugText::number(value); }

}  // namespace

bool nativeLogErrorOnce(std::string_view domain, std::string_view message, std::string_view location,
                        std::optional<std::map<std::string, std::string>> data) {
    // Same message at two locations gives two keys, so each location reports once.
    bool isNew = NativeReportedOnce::shared().insert(std::string(location) + "|" + std::string(message));
    if (isNew)
        logError(NativeError(std::string(domain), 1, std::string(message)), location, utilsFile, std::nullopt,
                 std::move(data));
    return isNew;
}

bool logErrorOnce(const NativeError& error, std::string_view key, std::string_view location,
                  std::optional<std::map<std::string, std::string>> data) {
    bool isNew = NativeReportedOnce::shared().insert(std::string(location) + "|" + std::string(key));
    if (isNew) logError(error, location, utilsFile, std::nullopt, std::move(data));
    return isNew;
}

void LogErrorOnce::resetForTesting() { NativeReportedOnce::shared().clear(); }

NativeURLSessionConfiguration nativeCopiedConfiguration(const NativeURLSessionConfiguration& configuration,
                                                        std::string_view) {
    // A value copy is always a configuration of its own here; the fallback of the original
    // platform (a copy of the wrong kind) cannot happen.
    return configuration;
}

PropertyList::Dictionary nativeAllSettings(SettingPreferences& defaults) {
    try {
        return defaults.dictionaryRepresentation();
    } catch (const std::exception&) {
        // Not once-only: every failed read is reported again.
        logError(NativeError("NativeSession", 2, "The complete settings dictionary was not readable; using an empty one."),
                 "nativeAllSettings", utilsFile);
        return {};
    }
}

std::int64_t nativeInt64(double value, std::string_view location) {
    // 2^63 is exactly representable as a double while Int64.max is not, so the upper test uses >=.
    // -2^63 converts exactly, so only values below it clamp.
    constexpr double twoTo63 = 9223372036854775808.0;
    // NaN fails every comparison below, so it must be caught first; the infinities fall into the
    // clamps.
    if (std::isnan(value)) {
        nativeLogErrorOnce("NativeNumber", "NaN cannot become an integer; using 0.", location,
                           std::map<std::string, std::string>{{"value", numberText(value)}});
        return 0;
    }
    // For example, 1e20 gives Int64.max, with a first report at this location carrying "1e+20".
    if (value >= twoTo63) {
        nativeLogErrorOnce("NativeNumber", "Number is too large for Int64; using Int64.max.", location,
                           std::map<std::string, std::string>{{"value", numberText(value)}});
        return std::numeric_limits<std::int64_t>::max();
    }
    if (value < -twoTo63) {
        nativeLogErrorOnce("NativeNumber", "Number is too small for Int64; using Int64.min.", location,
                           std::map<std::string, std::string>{{"value", numberText(value)}});
        return std::numeric_limits<std::int64_t>::min();
    }
    return static_cast<std::int64_t>(value);
}

long nativeInt(double value, std::string_view location) {
    std::int64_t wide = nativeInt64(value, location);
    // Where long is narrower than 64 bits, 3e9 clamps to the long maximum without any report.
    if (wide > std::numeric_limits<long>::max()) return std::numeric_limits<long>::max();
    if (wide < std::numeric_limits<long>::min()) return std::numeric_limits<long>::min();
    return static_cast<long>(wide);
}

}  // namespace TessivaneSensors
