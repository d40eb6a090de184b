#include "TessivaneSensors/platform/codesign/CodeCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/platform/codesign/BundleSeal.h"
#include "TessivaneSensors/platform/codesign/ConnectionEnd.h"
#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"
#include "TessivaneSensors/platform/codesign/RunningCode.h"
#include "TessivaneSensors/platform/SmallFile.h"
#include "TessivaneSensors/platform/process/ProcessStat.h"
#include "TessivaneSensors/platform/process/ProcessStatus.h"
#include "TessivaneSensors/platform/process/SystemCallFilters.h"
#include "TessivaneSensors/platform/codesign/VerifiedBundleCache.h"
#include "TessivaneSensors/platform/DescriptorExhaustion.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace TessivaneSensors {

std::string_view codeSigningErrorName(CodeSigningError error) {
    switch (error) {
        case CodeSigningError::none: return "none";
        case CodeSigningError::invalidArgument: return "invalidArgument";
        case CodeSigningError::ioError: return "ioError";
        case CodeSigningError::notFound: return "notFound";
        case CodeSigningError::notABundle: return "notABundle";
        case CodeSigningError::unsealed: return "unsealed";
        case CodeSigningError::malformedSeal: return "malformedSeal";
        case CodeSigningError::unsupportedMember: return "unsupportedMember";
        case CodeSigningError::limitExceeded: return "limitExceeded";
        case CodeSigningError::sealBroken: return "sealBroken";
        case CodeSigningError::architectureMismatch: return "architectureMismatch";
        case CodeSigningError::invalidSignature: return "invalidSignature";
        case CodeSigningError::untrustedAnchor: return "untrustedAnchor";
        case CodeSigningError::nestedCodeInvalid: return "nestedCodeInvalid";
        case CodeSigningError::requirementUnsatisfied: return "requirementUnsatisfied";
        case CodeSigningError::peerUnavailable: return "peerUnavailable";
        case CodeSigningError::peerUserMismatch: return "peerUserMismatch";
        case CodeSigningError::peerChanged: return "peerChanged";
        case CodeSigningError::peerNamespaceMismatch: return "peerNamespaceMismatch";
        case CodeSigningError::peerTraced: return "peerTraced";
        case CodeSigningError::peerForeignCode: return "peerForeignCode";
        case CodeSigningError::peerConnectionNotHeld: return "peerConnectionNotHeld";
        case CodeSigningError::peerFiltered: return "peerFiltered";
        case CodeSigningError::peerNotAccepted: return "peerNotAccepted";
        case CodeSigningError::belowMinimumBuild: return "belowMinimumBuild";
    }
    return "unknown";
}

namespace CodeSigningSupport {

namespace {

constexpr std::size_t maximumChain = 8;

CodeSigningResult fail(CodeSigningError error, std::string message) {
    return CodeSigningResult::failure(error, std::move(message));
}

bool isNestedBundleName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    for (std::string_view extension : {".app", ".appex", ".xpc", ".framework", ".bundle", ".plugin"})
        if (name.size() > extension.size() && name.substr(name.size() - extension.size()) == extension)
            return true;
    return false;
}

/// Compares the walked members with the sealed ones and names the first difference.
CodeSigningResult compareMembers(const std::vector<SealedMember>& sealed,
                                 const std::vector<SealedMember>& found) {
    std::size_t i = 0, j = 0;
    while (i < sealed.size() || j < found.size()) {
        if (j == found.size() || (i < sealed.size() && sealed[i].path < found[j].path))
            return fail(CodeSigningError::sealBroken, "sealed member removed: " + sealed[i].path);
        if (i == sealed.size() || found[j].path < sealed[i].path)
            return fail(CodeSigningError::sealBroken, "member added after sealing: " + found[j].path);
        if (!(sealed[i] == found[j]))
            return fail(CodeSigningError::sealBroken, "member changed after sealing: " + found[j].path);
        ++i;
        ++j;
    }
    return {};
}

/// A stapled ticket counts only when a trusted notary signed it for exactly this code
/// directory, identifier and team.
bool ticketIsValid(std::string_view stored, std::string_view cdHash, const CodeDirectory& cd,
                   const TrustStore& trust) {
    try {
        const nlohmann::json outer = Json::parseOrThrow(stored, 64 * 1024);
        const Json::ObjectReader reader(outer, "ticket");
        const std::string ticket = reader.string("ticket");
        const auto signature = unhex(reader.string("signature"));
        const nlohmann::json inner = Json::parseOrThrow(ticket, 64 * 1024);
        const Json::ObjectReader fields(inner, "ticket body");
        if (!signature || fields.integer<int>("version") != 1) return false;
        if (fields.string("codeDirectoryHash") != cdHash || fields.string("identifier") != cd.identifier ||
            fields.string("teamIdentifier") != cd.teamIdentifier)
            return false;
        const auto notary = trust.notary(fields.string("notary"));
        return notary && CodeSigningKey::verify(*notary, ticket, *signature);
    } catch (const JsonDecodeError&) {
        return false;
    }
}

}  // namespace

Verification verifyBundle(const std::filesystem::path& bundle, std::uint32_t flags,
                          const TrustStore& trust, const SigningRequirement* requirement) {
    Verification out;
    auto refuse = [&](CodeSigningResult r) {
        out.result = std::move(r);
        return out;
    };
    // The cheap steps come first, so that a bogus bundle is refused before any of its members
    // is read: the seal's signature and chain, then the members' names, types, permission
    // bits and sizes against the code directory. Only then is every file hashed.
    SealFiles seal;
    if (CodeSigningResult r = readSealFiles(bundle, seal); !r) return refuse(std::move(r));
    std::vector<CodeSigningCertificate> chain;
    std::string leafSignature;
    try {
        const nlohmann::json document = Json::parseOrThrow(seal.signature, maximumSignatureFileBytes);
        const Json::ObjectReader reader(document, "signature");
        const nlohmann::json& certificates = reader.array("certificates");
        if (certificates.empty() || certificates.size() > maximumChain)
            throw JsonDecodeError("chain length");
        for (const nlohmann::json& item : certificates) {
            auto cert = CodeSigningCertificate::decode(Json::encode(item));
            if (!cert) throw JsonDecodeError("certificate");
            chain.push_back(std::move(*cert));
        }
        leafSignature = unhex(reader.string("signature")).value_or("");
    } catch (const JsonDecodeError&) {
        return refuse(fail(CodeSigningError::malformedSeal, "the signature file is malformed"));
    } catch (const JsonEncodeError&) {
        return refuse(fail(CodeSigningError::malformedSeal, "the signature file is malformed"));
    }

    if (!CodeSigningKey::verify(chain.front().publicKey(), seal.codeDirectory, leafSignature))
        return refuse(fail(CodeSigningError::invalidSignature, "the code directory signature does not verify"));
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        if (!chain[i + 1].isAuthority() || !chain[i].isSignedBy(chain[i + 1].publicKey()))
            return refuse(fail(CodeSigningError::invalidSignature,
                               "certificate " + std::to_string(i) + " is not signed by its issuer"));
    }
    const auto anchor = trust.anchor(chain.back().issuer());
    if (!anchor)
        return refuse(fail(CodeSigningError::untrustedAnchor, "the certificate chain does not end at a trusted anchor"));
    if (!chain.back().isSignedBy(*anchor))
        return refuse(fail(CodeSigningError::invalidSignature, "the top certificate is not signed by its anchor"));
    const auto cd = CodeDirectory::decode(seal.codeDirectory);
    if (!cd) return refuse(fail(CodeSigningError::malformedSeal, "the code directory is malformed"));
    const auto team = chain.front().names().find("OU");
    if (team == chain.front().names().end() || team->second != cd->teamIdentifier)
        return refuse(fail(CodeSigningError::invalidSignature, "the team identifier is not the signing certificate's"));

    // The signed facts alone decide whether the seal could ever meet the requirement: a seal
    // made for other code is refused before its bundle is walked. A ticket is granted here
    // (requirements only ever ask for one, never for its absence); it is checked with the rest.
    if (requirement) {
        CodeSignature claimed;
        claimed.identifier = cd->identifier;
        claimed.teamIdentifier = cd->teamIdentifier;
        claimed.architecture = cd->architecture;
        claimed.executable = cd->executable;
        claimed.certificates = chain;
        claimed.anchored = true;
        claimed.notarized = true;
        claimed.entitlements = cd->entitlements;
        if (!requirement->isSatisfiedBy(claimed))
            return refuse(fail(CodeSigningError::requirementUnsatisfied, "the code does not satisfy its requirement"));
    }

    // What the seal folder holds and, without reading a file, whether the members are the
    // sealed ones.
    auto checkEntries = [&](const TreeScan& scan) {
        if (!scan.sealOthers.empty())
            return fail(CodeSigningError::unsupportedMember, "unexpected entry in the seal folder: " + scan.sealOthers.front());
        for (const auto& [name, bytes] : scan.sealFiles)
            if (name != BundleSeal::codeDirectoryFile && name != BundleSeal::signatureFile && name != BundleSeal::ticketFile)
                return fail(CodeSigningError::unsupportedMember, "unexpected file in the seal folder: " + name);
        if (flags & CodeCheckFlags::strictValidate) {
            for (const SealedMember& m : scan.members)
                if (m.type == SealedMember::Type::symlink)
                    return fail(CodeSigningError::unsupportedMember, "symbolic link in the bundle: " + m.path);
        }
        return CodeSigningResult{};
    };
    {
        TreeScan shape;
        if (CodeSigningResult r = scanTree(bundle, false, shape, &cd->members); !r) return refuse(std::move(r));
        if (CodeSigningResult r = checkEntries(shape); !r) return refuse(std::move(r));
        const bool hasInfoPlist = std::any_of(shape.members.begin(), shape.members.end(), [](const SealedMember& m) {
            return m.path == "Contents/Info.plist" && m.type == SealedMember::Type::file;
        });
        if (!hasInfoPlist)
            return refuse(fail(CodeSigningError::notABundle, "Contents/Info.plist names no main executable"));
        std::vector<SealedMember> sealedShape = cd->members;
        for (SealedMember& m : sealedShape) m.sha256.clear();
        if (CodeSigningResult r = compareMembers(sealedShape, shape.members); !r) return refuse(std::move(r));
    }

    TreeScan scan;
    if (CodeSigningResult r = scanTree(bundle, true, scan, &cd->members); !r) return refuse(std::move(r));
    if (CodeSigningResult r = checkEntries(scan); !r) return refuse(std::move(r));
    const auto cdBytes = scan.sealFiles.find(std::string(BundleSeal::codeDirectoryFile));
    const auto signatureBytes = scan.sealFiles.find(std::string(BundleSeal::signatureFile));
    if (!scan.hasSealFolder || cdBytes == scan.sealFiles.end() || signatureBytes == scan.sealFiles.end() ||
        cdBytes->second != seal.codeDirectory || signatureBytes->second != seal.signature)
        return refuse(fail(CodeSigningError::sealBroken, "the seal changed while the bundle was read"));
    // The keys of the Info.plist as it was read and hashed in this walk: the version and build a
    // seal answers for are these bytes', never the file's at some later read.
    BundleKeys keys = scan.infoPlist ? bundleKeys(*scan.infoPlist) : BundleKeys{};
    const std::optional<std::string>& executable = keys.executable;
    if (!executable)
        return refuse(fail(CodeSigningError::notABundle, "Contents/Info.plist names no main executable"));
    const std::string executablePath = "Contents/MacOS/" + *executable;
    const auto head = scan.heads.find(executablePath);
    if (head == scan.heads.end())
        return refuse(fail(CodeSigningError::notABundle, "the main executable is not a file: " + executablePath));

    if (cd->executable != *executable)
        return refuse(fail(CodeSigningError::sealBroken, "Info.plist names another main executable than the seal"));
    if (CodeSigningResult r = compareMembers(cd->members, scan.members); !r) return refuse(std::move(r));
    if (architectureOf(head->second) != cd->architecture)
        return refuse(fail(CodeSigningError::architectureMismatch, "the main executable is not " + cd->architecture));

    if (flags & CodeCheckFlags::checkNestedCode) {
        std::string outer;  // the nested bundle being covered; its own members are its business
        for (const SealedMember& m : scan.members) {
            if (!outer.empty() && m.path.rfind(outer + "/", 0) == 0) continue;
            if (m.type != SealedMember::Type::directory || !isNestedBundleName(m.path)) continue;
            outer = m.path;
            Verification nested = verifyBundle(bundle / m.path, flags, trust);
            // A passing want of descriptors or memory says nothing of the nested code either.
            if (!nested.signature)
                return refuse(CodeSigningResult::failure(
                    nested.result.passing() ? nested.result.error : CodeSigningError::nestedCodeInvalid,
                    "nested code " + m.path + ": " + nested.result.message, nested.result.systemError));
        }
    }

    CodeSignature signature;
    signature.identifier = cd->identifier;
    signature.teamIdentifier = cd->teamIdentifier;
    signature.architecture = cd->architecture;
    signature.executable = cd->executable;
    signature.codeDirectoryHash = hex(sha256(seal.codeDirectory));
    signature.anchored = true;
    const auto ticket = scan.sealFiles.find(std::string(BundleSeal::ticketFile));
    signature.notarized = ticket != scan.sealFiles.end() &&
                          ticketIsValid(ticket->second, signature.codeDirectoryHash, *cd, trust);
    signature.certificates = std::move(chain);
    signature.entitlements = cd->entitlements;
    signature.version = std::move(keys.version);
    signature.build = std::move(keys.build);
    const auto ids = scan.fileIds.at(executablePath);
    signature.executableDevice = ids.first;
    signature.executableInode = ids.second;

    out.signature = std::move(signature);
    out.result = {};
    out.identities = std::move(scan.identities);
    return out;
}

}  // namespace CodeSigningSupport

using namespace CodeSigningSupport;

std::optional<CodeSignature> CodeCheck::verify(const std::filesystem::path& bundle, std::uint32_t flags,
                                               const TrustStore& trust, CodeSigningResult* result) {
    Verification v = verifyBundle(bundle, flags, trust);
    if (result) *result = v.result;
    return std::move(v.signature);
}

CodeSigningResult CodeCheck::checkStaticCode(const std::filesystem::path& bundle,
                                             const SigningRequirement& requirement,
                                             std::uint32_t flags, const TrustStore& trust,
                                             MinimumBuildRule minimumBuild) {
    Verification v = verifyBundle(bundle, flags, trust, &requirement);
    if (!v.signature) return v.result;
    const auto& signature = v.signature;
    if (!requirement.isSatisfiedBy(*signature))
        return CodeSigningResult::failure(CodeSigningError::requirementUnsatisfied,
                                          "the code does not satisfy its requirement");
    if (minimumBuild == MinimumBuildRule::enforced) return checkMinimumBuild(*signature, trust);
    return {};
}

CodeSigningResult CodeCheck::checkMinimumBuild(const CodeSignature& signature, const TrustStore& trust) {
    const std::optional<TrustStore::MinimumBuild> minimum = trust.minimumBuild(signature.identifier);
    if (!minimum) return {};
    // A release that does not say which it is cannot show it is recent enough.
    if (signature.version && signature.build && minimum->admits(*signature.version, *signature.build)) return {};
    auto shown = [](const std::optional<std::string>& text) { return text ? *text : std::string("(none)"); };
    return CodeSigningResult::failure(
        CodeSigningError::belowMinimumBuild,
        signature.identifier + " version " + shown(signature.version) + " build " + shown(signature.build) +
            " is below the minimum build the trust store sets for it, version " + minimum->version + " build " +
            minimum->build);
}

CodeSigningResult CodeCheck::checkPeer(int socket, const SigningRequirement& requirement) {
    return checkPeer(socket, requirement, TrustStore::processDefault(), VerifiedBundleCache::shared());
}

CodeSigningResult CodeCheck::checkPeer(int socket, const SigningRequirement& requirement,
                                       const PeerIdentity& recorded) {
    return checkPeer(socket, requirement, TrustStore::processDefault(), VerifiedBundleCache::shared(), recorded);
}

CodeSigningResult CodeCheck::checkPeer(int socket, const SigningRequirement& requirement,
                                       const TrustStore& trust, VerifiedBundleCache& cache,
                                       std::uint32_t flags) {
    return checkPeerRecorded(socket, requirement, trust, cache, nullptr, flags, nullptr);
}

CodeSigningResult CodeCheck::checkPeer(int socket, const SigningRequirement& requirement,
                                       const TrustStore& trust, VerifiedBundleCache& cache,
                                       const PeerIdentity& recorded, std::uint32_t flags) {
    return checkPeerRecorded(socket, requirement, trust, cache, &recorded, flags, nullptr);
}

CodeSigningResult CodeCheck::checkPeerRecording(int socket, const SigningRequirement& requirement,
                                                const TrustStore& trust, VerifiedBundleCache& cache,
                                                PeerIdentity& recorded, std::uint32_t flags) {
    return checkPeerRecorded(socket, requirement, trust, cache, nullptr, flags, &recorded);
}

CodeSigningResult CodeCheck::checkPeerRecording(int socket, const SigningRequirement& requirement,
                                                PeerIdentity& recorded) {
    return checkPeerRecording(socket, requirement, TrustStore::processDefault(), VerifiedBundleCache::shared(),
                              recorded);
}

namespace {

/// `peerUnavailable` with `message`, followed by the cause when `error` (the errno of the step
/// that failed) is a passing want of descriptors or memory.
CodeSigningResult unavailable(const std::string& message, int error) {
    if (isResourceExhaustion(error)) return systemFailure(CodeSigningError::peerUnavailable, message, error);
    return fail(CodeSigningError::peerUnavailable, message);
}

/// The peer process could not be held or its folder opened (the step failed with `error`): it is
/// gone, unless that was a passing want of descriptors or memory, which says nothing of it.
CodeSigningResult peerGone(int error) {
    if (isResourceExhaustion(error)) return unavailable("the peer process cannot be examined", error);
    return fail(CodeSigningError::peerChanged, "the peer process is gone");
}

/// A fact about this process, read at its first use and kept; unless the read failed for a
/// passing want of descriptors or memory, which is not kept: the next use reads it again.
template <typename T>
class OwnFact {
public:
    explicit OwnFact(std::optional<T> (*read)()) : read_(read) {}
    /// The fact, or absent with the errno of the failed read in `error` (0 once one is kept).
    std::optional<T> get(int& error) {
        std::lock_guard lock(mutex_);
        error = 0;
        if (kept_) return *kept_;
        errno = 0;
        std::optional<T> value = read_();
        if (!value && isResourceExhaustion(errno)) {
            error = errno;
            return std::nullopt;
        }
        kept_ = value;
        return value;
    }

private:
    std::optional<T> (*read_)();
    std::mutex mutex_;
    std::optional<std::optional<T>> kept_;
};

/// This process's own user namespace, taken once: only this process could change it.
std::optional<std::pair<dev_t, ino_t>> ownUserNamespace(int& error) {
    static NeverDestroyed<OwnFact<std::pair<dev_t, ino_t>>> own(+[]() -> std::optional<std::pair<dev_t, ino_t>> {
        struct stat st {};
        if (::stat("/proc/self/ns/user", &st) != 0) return std::nullopt;
        return std::make_pair(st.st_dev, st.st_ino);
    });
    return own->get(error);
}

/// Whether a peer under `peer` filters may be trusted. Filters survive an exec, and the supervisor
/// of a user-notification filter set before it can answer the program's socket() with a socket
/// the supervisor keeps, or plant in it, close-on-exec, a connection the supervisor accepted: the
/// program then seems to hold it as its own. Only filters provably this process's own could be
/// let pass, and nothing shows whose filters a process runs under (/proc gives their mode and
/// count; reading one takes CAP_SYS_ADMIN); a count proves nothing, since whoever starts a
/// checking program can start it under as many. So a peer under any filter is refused, whatever
/// this process runs under. Strict mode has no supervisor and passes.
CodeSigningResult filtersAcceptable(const SystemCallFilters& peer) {
    if (peer.mode != 2 && peer.count.value_or(0) == 0) return {};
    return fail(CodeSigningError::peerFiltered,
                "the peer runs under system-call filters (seccomp), whose supervisor could plant descriptors in it");
}

/// Whether the process whose folder is open at `proc` is still `expected`, the same process
/// running the same program in the same address space: `peerChanged` with `changed` when it is
/// not, `peerUnavailable` when that cannot be told for a passing want of descriptors or memory.
CodeSigningResult stillTheSame(int proc, const PeerIdentity& expected, const char* changed) {
    errno = 0;
    const auto now = PeerIdentity::ofProcessDirectory(proc);
    if (!now && isResourceExhaustion(errno)) return unavailable("the peer process cannot be examined", errno);
    if (!now || *now != expected) return fail(CodeSigningError::peerChanged, changed);
    return {};
}

// The steps both looks at a peer take: its folder, its tracer, its executable and its code.

/// Opens the /proc folder of process `pid` into `proc`.
CodeSigningResult openProcessFolder(pid_t pid, UniqueFd& proc) {
    proc = UniqueFd(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return proc ? CodeSigningResult::success() : peerGone(errno);
}

/// The status text of the process whose folder is open at `proc`, read into `text`, provided
/// it has no tracer: a tracer can make a process run any code it likes.
CodeSigningResult untracedStatus(int proc, std::string& text) {
    errno = 0;
    std::optional<std::string> read = SmallFile::readAt(proc, "status", 64 * 1024, SmallFile::Reads::oneRecord);
    if (!read) return unavailable("the peer's status cannot be read", errno);
    const auto status = ProcessStatus::parse(*read);
    if (!status || !status->tracerPid) return fail(CodeSigningError::peerUnavailable, "the peer's status cannot be read");
    if (*status->tracerPid != 0) return fail(CodeSigningError::peerTraced, "the peer is being traced");
    text = std::move(*read);
    return {};
}

/// The path of the program the process whose folder is open at `proc` runs, read into `target`
/// from its exe link.
CodeSigningResult runningExecutable(int proc, std::string& target) {
    target.assign(4096, '\0');
    const ssize_t n = ::readlinkat(proc, "exe", target.data(), target.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
        return unavailable("the peer's executable cannot be examined", n < 0 ? errno : 0);
    target.resize(static_cast<std::size_t>(n));
    return {};
}

/// Whether process `pid` has exited or is exiting, or its id now names another process than
/// the one started at `startTicks` (when given).
bool processEnded(pid_t pid, std::optional<std::uint64_t> startTicks = std::nullopt) {
    if (pid <= 0) return false;
    int error = 0;
    const std::optional<ProcessStat> stat = ProcessStat::read(pid, error);
    // Only a process that is not there has ended: a stat this process could not read (for want
    // of descriptors, say) tells nothing.
    if (!stat) return error == ENOENT || error == ESRCH;
    return stat->exited() || stat->exiting() || (startTicks && stat->startTicks != *startTicks);
}

/// Whether a peer that goes away during a look at it can cause `error` by going: it is gone or
/// exiting, no longer the same process, or no longer holds (or never accepted) the connection.
/// Every other failure is a rule's verdict.
bool causedByVanishing(CodeSigningError error) {
    return error == CodeSigningError::peerUnavailable || error == CodeSigningError::peerChanged ||
           error == CodeSigningError::peerConnectionNotHeld || error == CodeSigningError::peerNotAccepted;
}

/// `result`, marked `peerLost` when it is a failure that a vanishing peer causes and the peer has
/// indeed gone: the connection `socket` (when not -1) reports a reset or hang-up, or the process
/// `pid` has ended.
CodeSigningResult markedWhenLost(CodeSigningResult result, int socket, pid_t pid,
                                 std::optional<std::uint64_t> startTicks = std::nullopt) {
    if (result.ok() || !causedByVanishing(result.error)) return result;
    pollfd entry {socket, 0, 0};
    const bool broken = socket >= 0 && ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLHUP | POLLERR)) != 0;
    result.peerLost = broken || processEnded(pid, startTicks);
    return result;
}

/// Whether the running code of the process whose folder is open at `proc`, which runs
/// `executable`, passes the rules of the check (`RunningCode`) against the program file and code
/// range `identity` records.
CodeSigningResult runsItsOwnCode(int proc, const std::string& executable, const PeerIdentity& identity) {
    return RunningCode::checkProcess(proc, executable, identity.executableDevice, identity.executableInode,
                                     identity.startCode, identity.endCode);
}

}  // namespace

CodeSigningResult CodeCheck::checkPeerRecorded(int socket, const SigningRequirement& requirement,
                                               const TrustStore& trust, VerifiedBundleCache& cache,
                                               const PeerIdentity* recorded, std::uint32_t flags,
                                               PeerIdentity* observed) {
    ucred credentials {};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials || credentials.pid <= 0)
        return fail(CodeSigningError::peerUnavailable, "the socket has no peer process");
    if (credentials.uid != ::geteuid())
        return fail(CodeSigningError::peerUserMismatch, "the peer runs as another user");
    const pid_t pid = credentials.pid;
    if (recorded && recorded->pid != pid)
        return fail(CodeSigningError::peerChanged, "the peer is not the process recorded for the connection");

    // A descriptor for the peer process itself, from the socket when the kernel offers it, so
    // that it names the very process that connected. While it reports that process alive, its
    // process id cannot belong to another process, so /proc/<pid> is the peer's own folder.
    int rawPidfd = -1;
    length = sizeof rawPidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &rawPidfd, &length) != 0) {
        if (errno != ENOPROTOOPT && errno != EINVAL) return peerGone(errno);
        rawPidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // older kernels
    }
    UniqueFd pidfd(rawPidfd);
    if (!pidfd) return peerGone(errno);
    UniqueFd proc;
    if (CodeSigningResult r = openProcessFolder(pid, proc); !r) return r;

    // Exec detection: the process, its program and its address space now, compared with the
    // record made when the connection began and again once the verdict is reached.
    struct stat runningStat {};
    errno = 0;
    const auto first = PeerIdentity::ofProcessDirectory(proc.get(), runningStat);
    if (!first) return unavailable("the peer process cannot be examined", errno);
    if (recorded && *first != *recorded)
        return fail(CodeSigningError::peerChanged, "the peer started another program after it connected");

    // A process in a user namespace of its own can hold capabilities there (enough to point its
    // exe link at any file) while still looking like this user from outside.
    int ownError = 0;
    const auto ownNamespace = ownUserNamespace(ownError);
    if (!ownNamespace) return unavailable("this process's own user namespace cannot be examined", ownError);
    struct stat peerNamespace {};
    if (::fstatat(proc.get(), "ns/user", &peerNamespace, 0) != 0)
        return unavailable("the peer's user namespace cannot be examined", errno);
    if (ownNamespace->first != peerNamespace.st_dev || ownNamespace->second != peerNamespace.st_ino)
        return fail(CodeSigningError::peerNamespaceMismatch, "the peer lives in another user namespace");

    std::string statusText;
    if (CodeSigningResult r = untracedStatus(proc.get(), statusText); !r) return r;
    const auto filters = SystemCallFilters::parse(statusText);
    if (!filters) return fail(CodeSigningError::peerUnavailable, "the peer's status cannot be read");
    if (CodeSigningResult r = filtersAcceptable(*filters); !r) return r;


    // The executable's status was taken with the identity above; the link read now is checked
    // against it at the end, when the identity is taken again.
    std::string target;
    if (CodeSigningResult r = runningExecutable(proc.get(), target); !r) return r;
    const std::filesystem::path executable(target);
    const auto bundle = bundleOfExecutable(executable);
    if (!bundle) return fail(CodeSigningError::notABundle, "the peer does not run from an application bundle");

    // A bundle refused a moment ago is refused again at once: a bogus bundle costs its
    // verification once, not on every connection.
    // The key (the hash of the code directory) is taken only when some refusal of this bundle
    // is remembered to look it up in, or by the cache before a verification it has to make, so
    // that a refusal is remembered under the seal it was made for.
    std::optional<VerifiedBundleCache::RefusalKey> refusalKey;
    if (cache.remembersRefusals(*bundle, flags, trust)) {
        refusalKey = VerifiedBundleCache::RefusalKey::of(*bundle, flags, trust);
        if (auto refused = cache.recentRefusal(*refusalKey)) return std::move(*refused);
    }
    VerifiedBundleCache::RefusalKey keyBeforeVerifying;
    CodeSigningResult result;
    const auto signature =
        cache.verify(*bundle, flags, trust, &result, &requirement, refusalKey ? nullptr : &keyBeforeVerifying);
    if (!signature) {
        // A seal made for other code is refused before any walk, at no cost worth remembering,
        // and may well meet the requirement of another check.
        if (result.error != CodeSigningError::requirementUnsatisfied)
            cache.rememberRefusal(refusalKey ? *refusalKey : keyBeforeVerifying, result);
        return result;
    }
    if (signature->executable != executable.filename().string() ||
        signature->executableDevice != runningStat.st_dev || signature->executableInode != runningStat.st_ino)
        return fail(CodeSigningError::sealBroken, "the peer does not run the bundle's sealed executable");
    if (!requirement.isSatisfiedBy(*signature))
        return fail(CodeSigningError::requirementUnsatisfied, "the peer does not satisfy its requirement");
    if (CodeSigningResult r = checkMinimumBuild(*signature, trust); !r) return r;

    // The running code: the sealed executable and the system's libraries, as their files hold
    // them, nothing else.
    if (CodeSigningResult r = runsItsOwnCode(proc.get(), target, *first); !r) return r;

    // The process named by the credentials must hold the other end of this very connection,
    // opened by its present program: not a forked child that accepted it, nor a helper it was
    // handed to, nor a descriptor kept across an exec.
    const auto peerSocket = ConnectionEnd::peerSocketInode(socket);
    if (!peerSocket) return fail(CodeSigningError::peerUnavailable, "the socket's other end cannot be found");
    if (*peerSocket == 0)
        return fail(CodeSigningError::peerNotAccepted, "the other end of this connection is not accepted yet, or closed");
    switch (ConnectionEnd::holding(proc.get(), *peerSocket)) {
        case ConnectionEnd::Holding::heldCloseOnExec: break;
        case ConnectionEnd::Holding::notHeld:
            return fail(CodeSigningError::peerConnectionNotHeld, "the peer process does not hold this connection");
        case ConnectionEnd::Holding::heldAcrossExec:
            return fail(CodeSigningError::peerConnectionNotHeld, "the peer holds this connection open across exec");
        case ConnectionEnd::Holding::unavailable:
            return fail(CodeSigningError::peerUnavailable, "the peer's descriptors cannot be examined");
    }

    if (CodeSigningResult r = stillTheSame(proc.get(), *first, "the peer process changed during the check"); !r)
        return r;
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0)
        return fail(CodeSigningError::peerChanged, "the peer process changed during the check");
    if (observed) *observed = *first;
    return {};
}

CodeSigningResult CodeCheck::checkPeerAgain(const PeerIdentity& recorded) {
    if (recorded.pid <= 0) return fail(CodeSigningError::peerUnavailable, "no peer was recorded");
    const auto look = [&recorded]() -> CodeSigningResult {
        UniqueFd proc;
        if (CodeSigningResult r = openProcessFolder(recorded.pid, proc); !r) return r;
        // The tracer first, then the code, then the identity from the same folder, read once when
        // everything else has been: a process id taken over in between cannot answer for the peer,
        // and an exec at any point before shows there.
        std::string status;
        if (CodeSigningResult r = untracedStatus(proc.get(), status); !r) return r;

        // Its code, judged again as at the check, against the code range recorded then: anything
        // mapped since (a library it opened late) must pass the same rules.
        std::string target;
        if (CodeSigningResult r = runningExecutable(proc.get(), target); !r) return r;
        if (CodeSigningResult r = runsItsOwnCode(proc.get(), target, recorded); !r) return r;
        return stillTheSame(proc.get(), recorded, "the peer process changed since it was checked");
    };
    return markedWhenLost(look(), -1, recorded.pid, recorded.startTicks);
}

CodeSigningResult CodeCheck::checkServerRecording(int socket, const SigningRequirement& requirement,
                                                  const TrustStore& trust, VerifiedBundleCache& cache,
                                                  double secondsToAccept, PeerIdentity& recorded,
                                                  bool* acceptTimedOut) {
    if (acceptTimedOut) *acceptTimedOut = false;
    // The time to accept runs from the start of the check: a caller's deadline holds for the
    // check and the wait together.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(
                           secondsToAccept > 0 ? std::min(secondsToAccept, 3600.0) : 0.0));
    CodeSigningResult result = checkPeerRecording(socket, requirement, trust, cache, recorded);
    // The connection-end step comes after every rule on who the peer is: a server refused for
    // not holding the connection passed all of them, and may simply not have accepted it yet.
    if (result.error == CodeSigningError::peerNotAccepted || result.error == CodeSigningError::peerConnectionNotHeld) {
        const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
        const ConnectionEnd::Await await = ConnectionEnd::awaitHolder(socket, left);
        if (await != ConnectionEnd::Await::look) {
            result.peerLost = true;  // not accepted in time, or the connection broke first
            if (acceptTimedOut) *acceptTimedOut = await == ConnectionEnd::Await::notAccepted && left > 0;
            return result;
        }
        result = checkPeerRecording(socket, requirement, trust, cache, recorded);
    }
    if (result.ok()) return result;
    ucred credentials {};
    socklen_t length = sizeof credentials;
    const bool named = ::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
                       length == sizeof credentials;
    return markedWhenLost(std::move(result), socket, named ? credentials.pid : 0);
}

CodeSigningResult CodeCheck::checkServerRecording(int socket, const SigningRequirement& requirement,
                                                  double secondsToAccept, PeerIdentity& recorded,
                                                  bool* acceptTimedOut) {
    return checkServerRecording(socket, requirement, TrustStore::processDefault(), VerifiedBundleCache::shared(),
                                secondsToAccept, recorded, acceptTimedOut);
}

bool CodeCheck::ownEntitlement(std::string_view name, const TrustStore& trust) {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return false;
    const auto bundle = bundleOfExecutable(executable);
    if (!bundle) return false;
    struct stat running {};
    if (::stat("/proc/self/exe", &running) != 0) return false;
    const auto signature = VerifiedBundleCache::shared().verify(*bundle, CodeCheckFlags::noNetworkAccess, trust);
    return signature && signature->executable == executable.filename().string() &&
           signature->executableDevice == running.st_dev && signature->executableInode == running.st_ino &&
           signature->hasEntitlement(name);
}

bool CodeCheck::ownEntitlement(std::string_view name) {
    return ownEntitlement(name, TrustStore::processDefault());
}

}  // namespace TessivaneSensors
