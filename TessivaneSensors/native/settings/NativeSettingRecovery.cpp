/*
 * Builds the platform-style errors for file and property-list failures, and keeps a verified
 * recovery copy of a setting before the setting is replaced. `preserve` first rejects a value that
 * is not a valid property list. It then scans the real store for an equal copy under the key's
 * recovery prefix and writes a new, uniquely named copy through `saveSetting`. Outside temporary
 * mode it flushes that write to disk, and it finally reads the copy back through `getSetting` to
 * confirm it.
 */
#include "TessivaneSensors/native/settings/NativeSettingRecovery.h"

#include "TessivaneSensors/native/settings/NativeTemporarySettings.h"
#include "TessivaneSensors/native/settings/SettingStore.h"
#include "TessivaneSensors/platform/UUID.h"
#include "TessivaneSensors/platform/prefs/UserDefaults.h"

namespace TessivaneSensors {

namespace CocoaError {

// Codes other than the five named ones get the generic message. The path is added under
// `filePathKey` only when one is given, so a call without it carries only the localized
// description.
NativeError error(std::int64_t code, const std::optional<std::string>& filePath) {
    std::string message;
    switch (code) {
    case propertyListWriteInvalid: message = "The data couldn\u2019t be written because it isn\u2019t in the correct format."; break;
    case fileReadUnknown: message = "The file couldn\u2019t be opened."; break;
    case propertyListReadCorrupt: message = "The data couldn\u2019t be read because it isn\u2019t in the correct format."; break;
    case fileWriteUnknown: message = "The file couldn\u2019t be saved."; break;
    case fileWriteInvalidFileName: message = "The file couldn\u2019t be saved because the file name is invalid."; break;
    default: message = "The operation couldn\u2019t be completed."; break;
    }
    NativeDetailValue::Map userInfo{{NativeError::localizedDescriptionKey, message}};
    if (filePath) userInfo.emplace(std::string(filePathKey), *filePath);
    return NativeError(std::string(domain), code, std::move(userInfo));
}

NativeErrorException exception(std::int64_t code, const std::optional<std::string>& filePath) {
    return NativeErrorException(error(code, filePath));
}

}  // namespace CocoaError

namespace NativeSettingRecovery {

bool preserve(const PropertyList& value, const std::string& key, UserDefaults& defaults) {
    if (!value.isValid()) throw CocoaError::exception(CocoaError::propertyListWriteInvalid);

    const std::string prefix = key + ".Recovery.";
    // The scan looks at the real store, also in temporary mode.
    for (const auto& [storedKey, stored] : defaults.dictionaryRepresentation()) {
        // Copies are matched by whole-value equality. A second `preserve` of the same value
        // returns false without writing, while a different value under the same key gets another
        // copy.
        if (storedKey.starts_with(prefix) && stored == value) return false;
    }

    const std::string copyKey = prefix + UUID::random().uuidString();
    saveSetting(copyKey, value, defaults, std::nullopt);
    if (!NativeTemporarySettings::isEnabled() && !defaults.synchronize()) {
        throw CocoaError::exception(CocoaError::fileWriteUnknown);
    }
    // The read-back goes through the same store the write went to, temporary or real, so the check
    // covers whichever store was written.
    const auto readBack = getSetting(copyKey, defaults, std::nullopt);
    if (readBack && *readBack == value) return true;
    throw CocoaError::exception(CocoaError::fileWriteUnknown);
}

}  // namespace NativeSettingRecovery
}  // namespace TessivaneSensors
