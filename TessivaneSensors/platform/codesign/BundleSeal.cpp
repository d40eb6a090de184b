/*
 * Writes the seal of an application bundle and staples a notarisation ticket to it. seal checks
 * its arguments, walks the bundle once with scanTree, builds a code directory from what that walk
 * found, signs the code directory's exact encoded bytes with the leaf key, and writes
 * CodeDirectory and then CodeSignature after removing any old ticket. notarize reads the stored
 * code directory back and writes a ticket signed over its SHA-256, identifier and team. Both reach
 * the seal folder through openSealFolder and write each file through writeAt, so a file is
 * replaced by a rename rather than rewritten in place.
 */
#include "TessivaneSensors/platform/codesign/BundleSeal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"

namespace TessivaneSensors {

using namespace CodeSigningSupport;

namespace {

CodeSigningResult fail(CodeSigningError error, std::string message) {
    return CodeSigningResult::failure(error, std::move(message));
}

/// Opens "<bundle>/Contents/_CodeSignature" without following a link at any of its three steps.
CodeSigningResult openSealFolder(const std::filesystem::path& bundle, bool create, UniqueFd& out) {
    UniqueFd root(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // ENOENT means the bundle path itself is missing (notFound); any other failure, such as a
    // plain file or a symbolic link at that path, is reported as notABundle.
    if (!root)
        return fail(errno == ENOENT ? CodeSigningError::notFound : CodeSigningError::notABundle,
                    "cannot open bundle " + bundle.string());
    UniqueFd contents(::openat(root.get(), "Contents", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!contents) return fail(CodeSigningError::notABundle, "bundle has no Contents folder");
    // EEXIST is accepted so that resealing reuses the folder; a file or link already under that
    // name still fails the O_DIRECTORY | O_NOFOLLOW open below.
    if (create && ::mkdirat(contents.get(), "_CodeSignature", 0755) != 0 && errno != EEXIST)
        return fail(CodeSigningError::ioError, std::string("cannot create seal folder: ") + std::strerror(errno));
    out = UniqueFd(::openat(contents.get(), "_CodeSignature", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Without create, a missing folder means the bundle was never sealed; with create, the folder
    // was just made or already existed, so failing to open it is an I/O error.
    if (!out)
        return fail(create ? CodeSigningError::ioError : CodeSigningError::unsealed,
                    "bundle has no usable seal folder");
    return {};
}

/// Writes `bytes` to `name` in `dirfd` through a temporary file and a rename, so a reader
/// never sees a half-written seal file.
CodeSigningResult writeAt(int dirfd, const std::string& name, std::string_view bytes) {
    // The temporary sits in the same folder so that renameat replaces the target in one step; a
    // leftover from an interrupted write is unlinked first because the open uses O_EXCL.
    const std::string temporary = name + ".new";
    ::unlinkat(dirfd, temporary.c_str(), 0);
    UniqueFd fd(::openat(dirfd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail(CodeSigningError::ioError, "cannot write " + name + ": " + std::strerror(errno));
    std::size_t written = 0;
    // write may store fewer bytes than asked, so the loop resumes where it stopped; EINTR retries,
    // while a zero or negative count removes the temporary and fails.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::unlinkat(dirfd, temporary.c_str(), 0);
            return fail(CodeSigningError::ioError, "cannot write " + name);
        }
        written += static_cast<std::size_t>(n);
    }
    // The bytes are flushed before the new name replaces the old one; on failure the temporary is
    // removed and any earlier file under that name stays as it was.
    if (::fsync(fd.get()) != 0 || ::renameat(dirfd, temporary.c_str(), dirfd, name.c_str()) != 0) {
        ::unlinkat(dirfd, temporary.c_str(), 0);
        return fail(CodeSigningError::ioError, "cannot write " + name);
    }
    return {};
}

std::optional<std::string> readAt(int dirfd, const std::string& name, std::size_t limit) {
    // O_NONBLOCK keeps the open from waiting on a FIFO; fstat then refuses anything that is not a
    // regular file, and O_NOFOLLOW refuses a link.
    UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > limit)
        return std::nullopt;
    // The buffer is sized from fstat, so a file that shrinks afterwards makes read return 0 early
    // and is refused instead of being returned short.
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t used = 0;
    while (used < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        used += static_cast<std::size_t>(n);
    }
    return bytes;
}

}  // namespace

CodeSigningResult BundleSeal::seal(const std::filesystem::path& bundle, std::string_view identifier,
                                   const CodeSigningKey& leafKey,
                                   const std::vector<CodeSigningCertificate>& chain,
                                   std::vector<std::string> entitlements) {
    if (identifier.empty() || identifier.size() > 255)
        return fail(CodeSigningError::invalidArgument, "the signing identifier must be 1 to 255 bytes");
    if (chain.empty() || chain.size() > 8)
        return fail(CodeSigningError::invalidArgument, "the certificate chain must hold 1 to 8 certificates");
    // verifyBundle checks the code directory signature against chain.front(), so a leaf
    // certificate carrying another key would make the seal fail every check.
    if (chain.front().publicKey() != leafKey.publicKey())
        return fail(CodeSigningError::invalidArgument, "the first certificate is not the signing key's");
    // Sorting and then std::unique removes duplicates, so {"b", "a", "b"} becomes {"a", "b"};
    // after the sort, an empty name can only come first, so testing front() is enough to find one.
    std::sort(entitlements.begin(), entitlements.end());
    entitlements.erase(std::unique(entitlements.begin(), entitlements.end()), entitlements.end());
    if (entitlements.size() > 256 || (!entitlements.empty() && entitlements.front().empty()))
        return fail(CodeSigningError::invalidArgument, "entitlements must be 1 to 256 non-empty names");
    // verifyBundle later requires this subject OU to equal the code directory's teamIdentifier.
    const auto team = chain.front().names().find("OU");
    if (team == chain.front().names().end() || team->second.empty())
        return fail(CodeSigningError::invalidArgument, "the signing certificate names no team (subject OU)");

    TreeScan scan;
    // With hashing on, this single walk supplies the members with their digests, the Info.plist
    // bytes, and the heads that architectureOf reads; everything sealed comes from it.
    if (CodeSigningResult r = scanTree(bundle, true, scan); !r) return r;
    const auto executable = scan.infoPlist ? bundleExecutable(*scan.infoPlist) : std::nullopt;
    if (!executable)
        return fail(CodeSigningError::notABundle, "Contents/Info.plist names no main executable");
    const std::string executablePath = "Contents/MacOS/" + *executable;
    const auto head = scan.heads.find(executablePath);
    if (head == scan.heads.end())
        return fail(CodeSigningError::notABundle, "the main executable is not a file: " + executablePath);

    CodeDirectory cd;
    cd.identifier = std::string(identifier);
    cd.teamIdentifier = team->second;
    cd.architecture = architectureOf(head->second);
    cd.executable = *executable;
    cd.members = std::move(scan.members);
    cd.entitlements = std::move(entitlements);
    std::string cdBytes, signatureBytes;
    // Encoding throws JsonEncodeError on a string that is not UTF-8. Each certificate is parsed
    // back into JSON so that the signature file nests certificates as objects rather than strings.
    try {
        cdBytes = cd.encode();
        nlohmann::json certificates = nlohmann::json::array();
        for (const CodeSigningCertificate& cert : chain)
            certificates.push_back(nlohmann::json::parse(cert.encode()));
        signatureBytes = Json::encode(nlohmann::json{
            {"certificates", certificates}, {"signature", hex(leafKey.sign(cdBytes))}});
    } catch (const JsonEncodeError&) {
        return fail(CodeSigningError::unsupportedMember, "a member name or the identifier is not UTF-8");
    }

    UniqueFd folder;
    if (CodeSigningResult r = openSealFolder(bundle, true, folder); !r) return r;
    // The ticket names the old code directory's hash, which the new directory replaces; ENOENT
    // only means there was no ticket.
    if (::unlinkat(folder.get(), std::string(ticketFile).c_str(), 0) != 0 && errno != ENOENT)
        return fail(CodeSigningError::ioError, "cannot remove the old ticket");
    if (CodeSigningResult r = writeAt(folder.get(), std::string(codeDirectoryFile), cdBytes); !r) return r;
    return writeAt(folder.get(), std::string(signatureFile), signatureBytes);
}

CodeSigningResult BundleSeal::notarize(const std::filesystem::path& bundle,
                                       const CodeSigningKey& notaryKey) {
    UniqueFd folder;
    if (CodeSigningResult r = openSealFolder(bundle, false, folder); !r) return r;
    // The ticket is built from the bytes actually stored, not from a fresh encoding, because
    // ticketIsValid compares it with the SHA-256 of the file as read.
    const auto cdBytes = readAt(folder.get(), std::string(codeDirectoryFile), maximumSealFileBytes);
    if (!cdBytes) return fail(CodeSigningError::unsealed, "the bundle is not sealed");
    const auto cd = CodeDirectory::decode(*cdBytes);
    if (!cd) return fail(CodeSigningError::malformedSeal, "the code directory is malformed");
    // The signature covers these exact ticket bytes. The stored file keeps the ticket as a string,
    // so a check parses that string and verifies it as is, with no re-encoding.
    const std::string ticket = Json::encode(nlohmann::json{
        {"version", 1},
        {"codeDirectoryHash", hex(sha256(*cdBytes))},
        {"identifier", cd->identifier},
        {"teamIdentifier", cd->teamIdentifier},
        {"notary", CodeSigningKey::keyIdentifier(notaryKey.publicKey())},
    });
    const std::string stored = Json::encode(
        nlohmann::json{{"ticket", ticket}, {"signature", hex(notaryKey.sign(ticket))}});
    return writeAt(folder.get(), std::string(ticketFile), stored);
}

}  // namespace TessivaneSensors
