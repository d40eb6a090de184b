#pragma once

// Recovery copies: before a caller replaces a stored value it cannot use, it keeps a verified
// copy under the key followed by ".Recovery." and a new upper-case UUID. Copies are never
// removed here; they live in the same private (0600) preferences file as the value itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"

namespace TessivaneSensors {

class UserDefaults;

/// The platform's file and property-list errors that the shared layer throws, as
/// `NativeErrorException`s of the domain "NSCocoaErrorDomain".
namespace CocoaError {

inline constexpr std::string_view domain = "NSCocoaErrorDomain";
inline constexpr std::int64_t fileReadUnknown = 256;
inline constexpr std::int64_t fileWriteUnknown = 512;
inline constexpr std::int64_t fileWriteInvalidFileName = 642;
inline constexpr std::int64_t propertyListReadCorrupt = 3840;
inline constexpr std::int64_t propertyListWriteInvalid = 3852;
/// The user-information key of the file path a file error concerns.
inline constexpr std::string_view filePathKey = "NSFilePath";

/// The error of `code` with the platform's message, and the file path when one is given.
NativeError error(std::int64_t code, const std::optional<std::string>& filePath = std::nullopt);
/// The exception carrying that error.
NativeErrorException exception(std::int64_t code, const std::optional<std::string>& filePath = std::nullopt);

}  // namespace CocoaError

namespace NativeSettingRecovery {

/// Keeps a verified recovery copy of `value` for `key` in `defaults` (in the temporary store
/// when the run uses temporary settings). Returns true when a new copy was written and read
/// back equal, false when the real store already holds an equal copy under the key's recovery
/// prefix. Throws `propertyListWriteInvalid` (3852) for a value that is no valid property list
/// (nothing is written) and `fileWriteUnknown` (512) when the copy could not be stored or
/// verified (a copy already written stays).
bool preserve(const PropertyList& value, const std::string& key, UserDefaults& defaults);

}  // namespace NativeSettingRecovery
}  // namespace TessivaneSensors
