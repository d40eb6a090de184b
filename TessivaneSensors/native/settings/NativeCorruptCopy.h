#pragma once

// Protection for stored data that is about to be overwritten or given up:
// - `nativeKeepCorruptData` keeps a verified copy of bytes that could not be decoded (in a
//   recovery folder, as a settings recovery copy, or not at all) and reports the damage once
//   per location and content, with a fingerprint of the bytes;
// - `nativePreserveRecoveryCopy` is the folder form of that copy: one verified copy per
//   distinct content, `<recovery root>/<UUID>/<name>`, private to the user (folders 0700,
//   files 0600), never removed here;
// - `saveFileWithBackup` replaces a file after keeping a verified copy of its old contents
//   beside it ("<name>.bak"), then verifies the new contents.
// All run synchronously on the caller's thread and take no locks.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "TessivaneSensors/native/errors/NativeError.h"
#include "TessivaneSensors/platform/prefs/PropertyList.h"

namespace TessivaneSensors {

class UserDefaults;

/// Where `nativeKeepCorruptData` keeps its copy.
struct NativeCorruptCopy {
    /// A new folder under `recoveryRoot` holding the bytes under `name` (a relative path;
    /// slashes make nested folders; "..", "." and empty parts are refused).
    struct File {
        std::string name;
        std::filesystem::path recoveryRoot;
    };
    /// A settings recovery copy of `value` (the stored value; the bytes only give the
    /// fingerprint) under `key` + ".Recovery." + a UUID in `defaults`.
    struct Setting {
        std::string key;
        PropertyList value;
        UserDefaults* defaults;
    };
    struct NoCopy {};

    std::variant<File, Setting, NoCopy> kind;

    static NativeCorruptCopy file(std::string name, std::filesystem::path recoveryRoot) {
        return {File{std::move(name), std::move(recoveryRoot)}};
    }
    static NativeCorruptCopy setting(std::string key, PropertyList value, UserDefaults& defaults) {
        return {Setting{std::move(key), std::move(value), &defaults}};
    }
    static NativeCorruptCopy noCopy() { return {NoCopy{}}; }
};

/// Keeps the copy `copy` asks for, then reports `decodeError` once per `location` and SHA-256
/// of `bytes` through `logErrorOnce`, with the data "source", "bytes" (the count), "sha256",
/// "firstBytesHex" (at most the first 64 bytes), "decodeError" and either "copy" or
/// "copyError". An identical copy already present means no report. Returns true when the bytes
/// are safe (a copy exists or none was asked for), false when making the copy failed. Never
/// throws.
bool nativeKeepCorruptData(const NativeError& decodeError, std::string_view bytes, const NativeCorruptCopy& copy,
                           std::string_view location, std::string_view source);

/// The report data of `nativeKeepCorruptData` before the copy: "source", "bytes", "sha256",
/// "firstBytesHex" and "decodeError".
std::map<std::string, std::string> nativeCorruptDataReport(const NativeError& decodeError, std::string_view bytes,
                                                           std::string_view source);

/// Writes and verifies a new copy of `bytes` at `<recoveryRoot>/<new UUID>/<name>` unless a
/// folder directly under the root already holds `name` with identical contents. Returns true
/// for a new copy, false when an identical one existed. Throws the failure of creating,
/// writing or reading back (a `std::system_error`), `fileWriteUnknown` when the read-back
/// differs, and `fileWriteInvalidFileName` for a name that would leave its folder.
bool nativePreserveRecoveryCopy(std::string_view bytes, const std::string& name,
                                const std::filesystem::path& recoveryRoot);

/// Replaces the contents of `destination` with `bytes`. When a file is there, its contents are
/// first written atomically to `<destination>.bak` (keeping the file's permissions) and read
/// back; only a verified backup lets the destination be touched. The new contents are written
/// atomically and read back. Throws the first failure; a read-back that differs throws
/// `fileWriteUnknown` with the path concerned.
void saveFileWithBackup(std::string_view bytes, const std::filesystem::path& destination);

}  // namespace TessivaneSensors
