#pragma once

// Internals shared by the code-signing files: hex and SHA-256 helpers, an owned descriptor, the
// walk of a bundle tree and the code directory. Not for use outside platform/
// and its tests.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/platform/codesign/CodeSignature.h"
#include "TessivaneSensors/platform/codesign/CodeSigningResult.h"
#include "TessivaneSensors/platform/codesign/SigningRequirement.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"
#include "TessivaneSensors/platform/FileTimes.h"
#include "TessivaneSensors/platform/prefs/InfoPlist.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors::CodeSigningSupport {

std::string hex(std::string_view bytes);
/// Lower-case or upper-case hex of even length; absent otherwise.
std::optional<std::string> unhex(std::string_view text);
/// The raw 32-byte SHA-256 of `bytes`.
std::string sha256(std::string_view bytes);

/// The part of an entry's file-system status the cache compares.
struct MemberStatus {
    std::uint64_t device = 0, inode = 0;
    std::uint32_t mode = 0, uid = 0, gid = 0;
    std::uint64_t links = 0;
    FileTimes times;  ///< size, modification and status-change times
    bool operator==(const MemberStatus&) const = default;
};

/// The compared part of `st`.
MemberStatus statusOf(const struct stat& st);

/// The file-system identity of one entry of a bundle, as the cache compares it.
struct MemberIdentity {
    std::string path;  ///< relative to the bundle; "" for the bundle folder itself
    MemberStatus status;
    bool operator==(const MemberIdentity&) const = default;
};

/// The identity of the entry at `path` whose status is `st`.
inline MemberIdentity identityOf(std::string path, const struct stat& st) { return {std::move(path), statusOf(st)}; }

/// One sealed member of a bundle (everything but the seal folder).
struct SealedMember {
    enum class Type { file, directory, symlink };
    std::string path;       ///< relative, components joined with "/"
    Type type = Type::file;
    std::uint32_t mode = 0; ///< permission bits with set-id and sticky bits (st_mode & 07777)
    std::uint64_t size = 0; ///< files only
    std::string sha256;     ///< files only, lower-case hex
    std::string target;     ///< symbolic links only
    bool operator==(const SealedMember&) const = default;
};

std::string_view memberTypeName(SealedMember::Type type);
std::optional<SealedMember::Type> memberTypeFromName(std::string_view name);

/// The result of one walk of a bundle.
struct TreeScan {
    std::vector<SealedMember> members;                  ///< sorted by path bytes
    std::map<std::string, std::string> sealFiles;       ///< regular files in the seal folder
    std::vector<std::string> sealOthers;                ///< anything else in the seal folder
    bool hasSealFolder = false;
    std::optional<std::string> infoPlist;               ///< "Contents/Info.plist" bytes
    std::map<std::string, std::string> heads;           ///< first bytes of every regular file
    std::vector<MemberIdentity> identities;             ///< every entry, in walk order
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> fileIds;  ///< path -> dev, inode
};

/// Bounds of one walk.
inline constexpr std::size_t maximumMembers = 65536;
inline constexpr std::size_t maximumDepth = 64;
/// Sum of the sizes of all regular files: bounds the time one cold check can take.
inline constexpr std::uint64_t maximumTotalBytes = 1ull << 30;
inline constexpr std::size_t maximumSealFileBytes = 64ull << 20;
inline constexpr std::size_t maximumSignatureFileBytes = 1 << 20;
inline constexpr std::size_t maximumInfoPlistBytes = InfoPlist::maximumBytes;

/// Walks the bundle at `root` without following any symbolic link (the root included).
/// With `readContents` every regular file is hashed, checked against its own status before and
/// after reading, and the seal files and Info.plist are kept; without it no file is opened:
/// members carry their type, permission bits, size and link target but no digest. With
/// `sealed` (the members of a code directory), a file that is not a sealed file of the same
/// size is refused before a byte of it is read. Devices, sockets and pipes are refused.
CodeSigningResult scanTree(const std::filesystem::path& root, bool readContents, TreeScan& out,
                           const std::vector<SealedMember>* sealed = nullptr);

/// `error`, with the message "`what`: <the text of `systemError`>" and that errno kept.
CodeSigningResult systemFailure(CodeSigningError error, const std::string& what, int systemError);

/// Bytes of member contents the walks of this process have read and hashed so far.
std::uint64_t hashedBytes();

/// The seal files as found in "Contents/_CodeSignature", read before any member is.
struct SealFiles {
    std::string codeDirectory, signature;
};
/// Reads the code directory and the signature of the bundle at `root`, refusing anything in
/// the seal folder but the seal's own regular files, and any link on the way there.
CodeSigningResult readSealFiles(const std::filesystem::path& root, SealFiles& out);
/// Reads the code directory of the bundle at `root` alone, as `readSealFiles` reads it (no link
/// on the way, a regular file within its bound), whatever else the seal folder holds.
CodeSigningResult readCodeDirectory(const std::filesystem::path& root, std::string& out);

/// The sealed description of a bundle: the bytes of "CodeDirectory" are its `encode()`.
struct CodeDirectory {
    std::string identifier;
    std::string teamIdentifier;
    std::string architecture;
    std::string executable;
    std::vector<SealedMember> members;  ///< sorted by path bytes, no duplicates
    std::vector<std::string> entitlements;  ///< sorted, no duplicates

    std::string encode() const;
    /// Absent for anything that is not a well-formed code directory of format 1.
    static std::optional<CodeDirectory> decode(std::string_view bytes);
};

/// The bundle that holds a running main executable: "<X>.app" for ".../<X>.app/Contents/MacOS/<exe>".
std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable);

/// What a seal check reads of an Info.plist (XML or binary, read by `InfoPlist`).
struct BundleKeys {
    /// "CFBundleExecutable" when it is a plain file name.
    std::optional<std::string> executable;
    /// "CFBundleShortVersionString" and "CFBundleVersion" when they are text.
    std::optional<std::string> version, build;
};
BundleKeys bundleKeys(std::string_view infoPlist);

/// "CFBundleExecutable" of an Info.plist when it is a plain file name.
std::optional<std::string> bundleExecutable(std::string_view infoPlist);

/// One full verification, with what the cache needs: the identities of every entry walked.
struct Verification {
    std::optional<CodeSignature> signature;
    CodeSigningResult result;
    std::vector<MemberIdentity> identities;
};
/// With `requirement`, a seal whose signed facts cannot meet it (even granting a valid ticket)
/// is refused as `requirementUnsatisfied` before any member is walked or hashed; a result that
/// passes still needs the requirement tested against its signature.
Verification verifyBundle(const std::filesystem::path& bundle, std::uint32_t flags,
                          const TrustStore& trust, const SigningRequirement* requirement = nullptr);

/// "x86_64", "arm64", ... from the first bytes of an ELF file; "none" when not ELF.
std::string architectureOf(std::string_view head);

}  // namespace TessivaneSensors::CodeSigningSupport
