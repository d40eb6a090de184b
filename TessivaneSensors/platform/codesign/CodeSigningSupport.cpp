#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/platform/codesign/BundleSeal.h"
#include "TessivaneSensors/platform/Ascii.h"
#include "TessivaneSensors/platform/DescriptorExhaustion.h"
#include "TessivaneSensors/platform/Sha256.h"

namespace TessivaneSensors::CodeSigningSupport {

std::string hex(std::string_view bytes) { return Sha256::lowerHex(bytes); }

std::optional<std::string> unhex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = Ascii::hexDigitValue(text[i]), low = Ascii::hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
    }
    return out;
}

std::string sha256(std::string_view bytes) { return Sha256::digest(bytes); }

std::string_view memberTypeName(SealedMember::Type type) {
    switch (type) {
        case SealedMember::Type::file: return "file";
        case SealedMember::Type::directory: return "directory";
        case SealedMember::Type::symlink: return "symlink";
    }
    return "file";
}

std::optional<SealedMember::Type> memberTypeFromName(std::string_view name) {
    if (name == "file") return SealedMember::Type::file;
    if (name == "directory") return SealedMember::Type::directory;
    if (name == "symlink") return SealedMember::Type::symlink;
    return std::nullopt;
}

CodeSigningResult systemFailure(CodeSigningError error, const std::string& what, int systemError) {
    return CodeSigningResult::failure(error, what + ": " + std::strerror(systemError), systemError);
}

MemberStatus statusOf(const struct stat& st) {
    MemberStatus status;
    status.device = st.st_dev;
    status.inode = st.st_ino;
    status.mode = st.st_mode;
    status.uid = st.st_uid;
    status.gid = st.st_gid;
    status.links = st.st_nlink;
    status.times = FileTimes::of(st);
    return status;
}

namespace {

constexpr std::string_view sealFolder = BundleSeal::directory;
constexpr std::string_view infoPlistPath = "Contents/Info.plist";
constexpr std::size_t headBytes = 64;


bool sameObject(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode;
}

CodeSigningResult fail(CodeSigningError error, std::string message) {
    return CodeSigningResult::failure(error, std::move(message));
}

CodeSigningResult changed(const std::string& path) {
    return fail(CodeSigningError::sealBroken, "member changed while it was read: " + path);
}

/// Whether the failure `error` of a system call on a member says nothing of the bundle: no
/// permission, or a passing want of descriptors or memory (DescriptorExhaustion.h).
bool saysNothingOfTheBundle(int error) { return error == EACCES || isResourceExhaustion(error); }

/// The failure of a look at the member at `path` (opening or examining it: `doing`) that failed
/// with `error`: an ioError naming the cause when that says nothing of the bundle, otherwise a
/// broken seal, `broken` followed by the path (the member changed or vanished while it was read).
CodeSigningResult failedLook(int error, const char* doing, const std::string& path,
                             const char* broken = "member changed while it was read: ") {
    if (saysNothingOfTheBundle(error))
        return systemFailure(CodeSigningError::ioError, std::string("cannot ") + doing + " " + path, error);
    return fail(CodeSigningError::sealBroken, broken + path);
}

std::atomic<std::uint64_t> hashed{0};

/// What stopped a listing early.
enum class Listing { complete, unreadable, refused, tooMany };

/// The names in the folder open at `dirfd` but "." and "..", sorted by bytes. Stops, without
/// reading further, at the first name `keep` refuses (it is then in `refused`) or once the
/// folder holds more than `limit` names.
///
/// The entries are read straight from the kernel, from the start of the folder, a few dozen at a
/// time into a buffer on the stack: no directory stream is set up (which takes a descriptor of
/// its own and four more system calls per folder), and only the folder's read position moves,
/// which nothing else reads (every member is looked up by name relative to the folder).
Listing listFolder(int dirfd, std::vector<std::string>& names, const std::function<bool(const std::string&)>& keep,
                   std::string& refused, std::size_t limit) {
    if (::lseek(dirfd, 0, SEEK_SET) != 0) return Listing::unreadable;
    alignas(dirent64) char entries[4096];
    for (;;) {
        const ssize_t got = ::getdents64(dirfd, entries, sizeof entries);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Listing::unreadable;
        if (got == 0) break;
        for (std::size_t offset = 0; offset < static_cast<std::size_t>(got);) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            if (entry->d_reclen == 0 || offset + entry->d_reclen > static_cast<std::size_t>(got)) {
                errno = EIO;
                return Listing::unreadable;
            }
            offset += entry->d_reclen;
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (keep && !keep(name)) {
                refused = std::move(name);
                return Listing::refused;
            }
            if (names.size() >= limit) return Listing::tooMany;
            names.push_back(std::move(name));
        }
    }
    std::sort(names.begin(), names.end());
    return Listing::complete;
}

/// The names in the folder open at `dirfd` but "." and "..", sorted by bytes.
bool listFolder(int dirfd, std::vector<std::string>& names) {
    std::string refused;
    return listFolder(dirfd, names, nullptr, refused, SIZE_MAX) == Listing::complete;
}

/// The whole regular file `name` in `dirfd` when it holds at most `limit` bytes.
CodeSigningResult readWhole(int dirfd, const std::string& name, const std::string& path,
                            std::size_t limit, std::string& out) {
    UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0)
        return failedLook(errno, "read", path, "cannot read ");
    if (!S_ISREG(st.st_mode))
        return fail(CodeSigningError::unsupportedMember, "unexpected entry in the seal folder: " + path);
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return fail(CodeSigningError::limitExceeded, path + " is larger than a seal file may be");
    out.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t used = 0;
    while (used < out.size()) {
        const ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return systemFailure(CodeSigningError::ioError, "cannot read " + path, errno);
        if (n == 0) return changed(path);
        used += static_cast<std::size_t>(n);
    }
    char extra;
    if (::read(fd.get(), &extra, 1) != 0) return changed(path);
    return {};
}

class Walker {
public:
    Walker(bool readContents, TreeScan& out, const std::vector<SealedMember>* sealed)
        : readContents_(readContents), out_(out), sealed_(sealed) {}

    void note(const MemberIdentity& id) { out_.identities.push_back(id); }

    CodeSigningResult walk(int dirfd, const std::string& relative, std::size_t depth) {
        // Everything below the seal folder belongs to the seal, not to the sealed members; only
        // its direct regular files can be seal files.
        const bool inSeal = relative == sealFolder || relative.rfind(std::string(sealFolder) + "/", 0) == 0;
        const bool sealFileLevel = relative == sealFolder;
        auto pathOf = [&](const std::string& name) { return relative.empty() ? name : relative + "/" + name; };
        // Checked against a code directory, the walk stops at the first name it does not list,
        // as it is read: a bundle padded with members the seal never covered costs nothing more.
        std::function<bool(const std::string&)> listed;
        if (sealed_ && !inSeal)
            listed = [&](const std::string& name) {
                const std::string path = pathOf(name);
                return path == sealFolder || sealedMember(path) != nullptr;
            };
        std::vector<std::string> names;
        std::string unlisted;
        switch (listFolder(dirfd, names, listed, unlisted, maximumMembers)) {
            case Listing::complete: break;
            case Listing::unreadable:
                return systemFailure(CodeSigningError::ioError, "cannot read folder " + relative, errno);
            case Listing::refused:
                return fail(CodeSigningError::sealBroken, "member added after sealing: " + pathOf(unlisted));
            case Listing::tooMany: return fail(CodeSigningError::limitExceeded, "too many members in the bundle");
        }
        for (const std::string& name : names) {
            const std::string path = pathOf(name);
            if (++count_ > maximumMembers)
                return fail(CodeSigningError::limitExceeded, "too many members in the bundle");
            if (depth + 1 > maximumDepth)
                return fail(CodeSigningError::limitExceeded, "bundle too deep at: " + path);
            struct stat st {};
            if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return failedLook(errno, "examine", path, "member vanished while it was read: ");
            if (const SealedMember* member = sealed_ && !inSeal ? sealedMember(path) : nullptr) {
                const bool sameType = member->type == SealedMember::Type::directory ? S_ISDIR(st.st_mode)
                                      : member->type == SealedMember::Type::file    ? S_ISREG(st.st_mode)
                                                                                    : S_ISLNK(st.st_mode);
                if (!sameType) return fail(CodeSigningError::sealBroken, "member changed after sealing: " + path);
            }
            CodeSigningResult r;
            if (S_ISDIR(st.st_mode)) {
                r = directory(dirfd, name, path, st, depth, inSeal);
            } else if (S_ISREG(st.st_mode)) {
                r = file(dirfd, name, path, st, inSeal, sealFileLevel);
            } else if (S_ISLNK(st.st_mode)) {
                r = link(dirfd, name, path, st, inSeal);
            } else {
                return fail(CodeSigningError::unsupportedMember,
                            "member is not a file, folder or link: " + path);
            }
            if (!r) return r;
        }
        return {};
    }

    CodeSigningResult directory(int dirfd, const std::string& name, const std::string& path,
                                const struct stat& st, std::size_t depth, bool inSeal) {
        UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat now {};
        if (!fd || ::fstat(fd.get(), &now) != 0) return failedLook(errno, "open folder", path);
        if (!sameObject(st, now)) return changed(path);
        // The folder's own stamps are taken before its entries are listed: an entry added
        // after the listing changes them, so a stored result cannot outlive the change.
        note(identityOf(path, now));
        if (inSeal) {
            out_.sealOthers.push_back(path);
        } else if (path != sealFolder) {
            out_.members.push_back({path, SealedMember::Type::directory, now.st_mode & 07777u, 0, {}, {}});
        } else {
            out_.hasSealFolder = true;
        }
        return walk(fd.get(), path, depth + 1);
    }

    CodeSigningResult file(int dirfd, const std::string& name, const std::string& path,
                           const struct stat& st, bool inSeal, bool sealFileLevel) {
        if (!readContents_) {
            note(identityOf(path, st));
            if (inSeal) {
                if (!sealFileLevel) out_.sealOthers.push_back(path);
            } else {
                out_.members.push_back({path, SealedMember::Type::file, st.st_mode & 07777u,
                                        static_cast<std::uint64_t>(st.st_size), {}, {}});
            }
            return {};
        }
        if (sealed_ && !inSeal) {
            // What the seal says of this file decides whether it is worth reading at all.
            const auto it = std::lower_bound(sealed_->begin(), sealed_->end(), path,
                                             [](const SealedMember& m, const std::string& p) { return m.path < p; });
            if (it == sealed_->end() || it->path != path)
                return fail(CodeSigningError::sealBroken, "member added after sealing: " + path);
            if (it->type != SealedMember::Type::file || it->size != static_cast<std::uint64_t>(st.st_size))
                return fail(CodeSigningError::sealBroken, "member changed after sealing: " + path);
        }
        totalBytes_ += static_cast<std::uint64_t>(st.st_size);
        if (totalBytes_ > maximumTotalBytes)
            return fail(CodeSigningError::limitExceeded, "the bundle holds more bytes than a seal may cover");
        UniqueFd fd(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) return failedLook(errno, "open member", path);
        struct stat before {};
        if (::fstat(fd.get(), &before) != 0) return failedLook(errno, "examine member", path);
        if (!sameObject(st, before) || FileTimes::of(st) != FileTimes::of(before)) return changed(path);
        const bool keep = inSeal ? sealFileLevel && before.st_size <= static_cast<off_t>(maximumSealFileBytes)
                                 : path == infoPlistPath &&
                                       before.st_size <= static_cast<off_t>(maximumInfoPlistBytes);
        std::string kept, head;
        Sha256 md;
        if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(readBufferBytes);
        char* const buffer = buffer_.get();
        std::uint64_t total = 0;
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, readBufferBytes);
            if (n < 0) {
                if (errno == EINTR) continue;
                return systemFailure(CodeSigningError::ioError, "cannot read member " + path, errno);
            }
            if (n == 0) break;
            total += static_cast<std::uint64_t>(n);
            if (total > static_cast<std::uint64_t>(before.st_size)) return changed(path);
            md.update(buffer, static_cast<std::size_t>(n));
            hashed.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            if (head.size() < headBytes)
                head.append(buffer, std::min(headBytes - head.size(), static_cast<std::size_t>(n)));
            if (keep) kept.append(buffer, static_cast<std::size_t>(n));
        }
        struct stat after {};
        if (::fstat(fd.get(), &after) != 0) return failedLook(errno, "examine member", path);
        if (total != static_cast<std::uint64_t>(before.st_size) || FileTimes::of(before) != FileTimes::of(after))
            return changed(path);
        const std::string digest = md.finish();
        note(identityOf(path, after));
        out_.fileIds[path] = {after.st_dev, after.st_ino};
        if (inSeal) {
            if (keep) out_.sealFiles[name] = std::move(kept);
            else out_.sealOthers.push_back(path);
            return {};
        }
        if (keep) out_.infoPlist = std::move(kept);
        out_.heads[path] = std::move(head);
        out_.members.push_back({path, SealedMember::Type::file, after.st_mode & 07777u, total,
                                hex(digest),
                                {}});
        return {};
    }

    CodeSigningResult link(int dirfd, const std::string& name, const std::string& path,
                           const struct stat& st, bool inSeal) {
        note(identityOf(path, st));
        if (inSeal) {
            out_.sealOthers.push_back(path);
            return {};
        }
        char target[4097];
        const ssize_t n = ::readlinkat(dirfd, name.c_str(), target, sizeof target);
        if (n < 0) return failedLook(errno, "read link", path);
        if (n >= static_cast<ssize_t>(sizeof target)) return changed(path);
        out_.members.push_back({path, SealedMember::Type::symlink, 0, 0, {}, std::string(target, static_cast<std::size_t>(n))});
        return {};
    }

private:
    /// The sealed member at `path`, when the code directory lists one.
    const SealedMember* sealedMember(const std::string& path) const {
        const auto it = std::lower_bound(sealed_->begin(), sealed_->end(), path,
                                         [](const SealedMember& m, const std::string& p) { return m.path < p; });
        return it != sealed_->end() && it->path == path ? &*it : nullptr;
    }

    bool readContents_;
    TreeScan& out_;
    // One read buffer for every member of the walk, left uninitialised: each read fills what
    // is used of it.
    static constexpr std::size_t readBufferBytes = 1 << 16;
    std::unique_ptr<char[]> buffer_;
    const std::vector<SealedMember>* sealed_;
    std::size_t count_ = 0;
    std::uint64_t totalBytes_ = 0;
};

/// Opens the bundle folder itself, never through a link; the failure names what is wrong.
CodeSigningResult openBundle(const std::filesystem::path& root, UniqueFd& out) {
    out = UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out) return CodeSigningResult::success();
    if (errno == ENOENT) return fail(CodeSigningError::notFound, "no bundle at " + root.string());
    if (errno == ENOTDIR || errno == ELOOP)
        return fail(CodeSigningError::notABundle, "not a bundle folder: " + root.string());
    return systemFailure(CodeSigningError::ioError, "cannot open bundle " + root.string(), errno);
}

}  // namespace

CodeSigningResult scanTree(const std::filesystem::path& root, bool readContents, TreeScan& out,
                           const std::vector<SealedMember>* sealed) {
    out = TreeScan{};
    UniqueFd fd;
    if (CodeSigningResult opened = openBundle(root, fd); !opened) return opened;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return systemFailure(CodeSigningError::ioError, "cannot examine bundle " + root.string(), errno);
    Walker walker(readContents, out, sealed);
    walker.note(identityOf("", st));
    CodeSigningResult r = walker.walk(fd.get(), "", 0);
    if (!r) return r;
    std::sort(out.members.begin(), out.members.end(),
              [](const SealedMember& a, const SealedMember& b) { return a.path < b.path; });
    return r;
}

std::uint64_t hashedBytes() { return hashed.load(std::memory_order_relaxed); }

namespace {

/// Opens the seal folder of the bundle at `root`, never through a link.
CodeSigningResult openSealFolder(const std::filesystem::path& root, UniqueFd& seal) {
    UniqueFd bundle;
    if (CodeSigningResult opened = openBundle(root, bundle); !opened) return opened;
    auto open = [](int dirfd, const char* name) {
        return UniqueFd(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    auto missing = [&] {
        if (saysNothingOfTheBundle(errno))
            return systemFailure(CodeSigningError::ioError, "cannot open the seal folder of " + root.string(), errno);
        return fail(CodeSigningError::unsealed, "the bundle is not sealed: " + root.string());
    };
    const UniqueFd contents = open(bundle.get(), "Contents");
    if (!contents) return missing();
    seal = open(contents.get(), "_CodeSignature");
    if (!seal) return missing();
    return {};
}

}  // namespace

CodeSigningResult readCodeDirectory(const std::filesystem::path& root, std::string& out) {
    out.clear();
    UniqueFd seal;
    if (CodeSigningResult opened = openSealFolder(root, seal); !opened) return opened;
    const std::string name(BundleSeal::codeDirectoryFile);
    return readWhole(seal.get(), name, std::string(sealFolder) + "/" + name, maximumSealFileBytes, out);
}

CodeSigningResult readSealFiles(const std::filesystem::path& root, SealFiles& out) {
    out = SealFiles{};
    UniqueFd seal;
    if (CodeSigningResult opened = openSealFolder(root, seal); !opened) return opened;

    std::vector<std::string> names;
    if (!listFolder(seal.get(), names))
        return systemFailure(CodeSigningError::ioError, "cannot read the seal folder of " + root.string(), errno);
    const std::string folder(sealFolder);
    bool codeDirectory = false, signature = false;
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        if (name == BundleSeal::codeDirectoryFile) {
            if (CodeSigningResult r = readWhole(seal.get(), name, path, maximumSealFileBytes, out.codeDirectory); !r)
                return r;
            codeDirectory = true;
        } else if (name == BundleSeal::signatureFile) {
            if (CodeSigningResult r = readWhole(seal.get(), name, path, maximumSignatureFileBytes, out.signature); !r) {
                if (r.error == CodeSigningError::limitExceeded)
                    return fail(CodeSigningError::malformedSeal, "the signature file is malformed");
                return r;
            }
            signature = true;
        } else {
            // The ticket is read with the members; anything else has no place here.
            struct stat st {};
            const bool looked = ::fstatat(seal.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (!looked && isResourceExhaustion(errno))
                return systemFailure(CodeSigningError::ioError, "cannot examine " + path, errno);
            const bool file = looked && S_ISREG(st.st_mode);
            if (file && name == BundleSeal::ticketFile) continue;
            return fail(CodeSigningError::unsupportedMember,
                        file ? "unexpected file in the seal folder: " + name : "unexpected entry in the seal folder: " + path);
        }
    }
    if (!codeDirectory || !signature)
        return fail(CodeSigningError::unsealed, "the bundle is not sealed: " + root.string());
    return {};
}

std::string architectureOf(std::string_view head) {
    if (head.size() < 20 || head.substr(0, 4) != std::string_view("\x7f" "ELF", 4)) return "none";
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(head[i])); };
    const unsigned machine = byte(5) == 2 ? (byte(18) << 8 | byte(19)) : (byte(19) << 8 | byte(18));
    switch (machine) {
        case 3: return "i386";
        case 8: return "mips";
        case 20: return "ppc";
        case 21: return "ppc64";
        case 22: return "s390x";
        case 40: return "arm";
        case 62: return "x86_64";
        case 183: return "arm64";
        case 243: return "riscv64";
        case 258: return "loongarch64";
        default: return "elf-" + std::to_string(machine);
    }
}

}  // namespace TessivaneSensors::CodeSigningSupport

namespace TessivaneSensors::CodeSigningSupport {

// ---- code directory and Info.plist -------------------------------------------------------

std::string CodeDirectory::encode() const {
    nlohmann::json list = nlohmann::json::array();
    for (const SealedMember& m : members) {
        nlohmann::json entry = {{"path", m.path}, {"type", memberTypeName(m.type)}};
        if (m.type == SealedMember::Type::symlink) {
            entry["target"] = m.target;
        } else {
            entry["mode"] = m.mode;
        }
        if (m.type == SealedMember::Type::file) {
            entry["size"] = m.size;
            entry["sha256"] = m.sha256;
        }
        list.push_back(std::move(entry));
    }
    return Json::encode(nlohmann::json{{"version", 1},
                                       {"identifier", identifier},
                                       {"teamIdentifier", teamIdentifier},
                                       {"architecture", architecture},
                                       {"executable", executable},
                                       {"entitlements", entitlements},
                                       {"members", list}});
}

std::optional<CodeDirectory> CodeDirectory::decode(std::string_view bytes) {
    try {
        const nlohmann::json document = Json::parseOrThrow(bytes, maximumSealFileBytes);
        const Json::ObjectReader reader(document, "code directory");
        if (reader.integer<int>("version") != 1) return std::nullopt;
        CodeDirectory cd;
        cd.identifier = reader.string("identifier");
        cd.teamIdentifier = reader.string("teamIdentifier");
        cd.architecture = reader.string("architecture");
        cd.executable = reader.string("executable");
        cd.members = Json::array<SealedMember>(
            reader.array("members"), maximumMembers, [](const nlohmann::json& value) {
                const Json::ObjectReader entry(value, "member");
                SealedMember m;
                m.path = entry.string("path");
                m.type = entry.enumeration<SealedMember::Type>("type", memberTypeFromName);
                if (m.type == SealedMember::Type::symlink) {
                    m.target = entry.string("target");
                } else {
                    m.mode = entry.integer<std::uint32_t>("mode");
                    if (m.mode > 07777) throw JsonDecodeError("mode out of range");
                }
                if (m.type == SealedMember::Type::file) {
                    m.size = entry.integer<std::uint64_t>("size");
                    m.sha256 = entry.string("sha256");
                    const auto digest = unhex(m.sha256);
                    if (!digest || digest->size() != 32 || hex(*digest) != m.sha256)
                        throw JsonDecodeError("bad digest");
                }
                return m;
            },
            "members");
        for (std::size_t i = 1; i < cd.members.size(); ++i)
            if (!(cd.members[i - 1].path < cd.members[i].path)) return std::nullopt;
        if (const nlohmann::json* list = reader.optional("entitlements")) {
            cd.entitlements = Json::array<std::string>(
                *list, 256, [](const nlohmann::json& v) { return Json::string(v, "entitlement"); },
                "entitlements");
            for (std::size_t i = 0; i < cd.entitlements.size(); ++i)
                if (cd.entitlements[i].empty() || (i > 0 && !(cd.entitlements[i - 1] < cd.entitlements[i])))
                    return std::nullopt;
        }
        if (cd.identifier.empty() || cd.teamIdentifier.empty() || cd.executable.empty())
            return std::nullopt;
        return cd;
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

std::optional<std::filesystem::path> bundleOfExecutable(const std::filesystem::path& executable) {
    const std::filesystem::path macos = executable.parent_path();
    const std::filesystem::path contents = macos.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    if (executable.is_relative() || macos.filename() != "MacOS" || contents.filename() != "Contents" ||
        bundle.extension() != ".app" || bundle.filename() == ".app")
        return std::nullopt;
    return bundle;
}

BundleKeys bundleKeys(std::string_view infoPlist) {
    BundleKeys keys;
    const std::optional<PropertyList> value = InfoPlist::decode(infoPlist);
    const PropertyList::Dictionary* info = value ? value->dictionary() : nullptr;
    if (!info) return keys;
    const std::string* name = InfoPlist::text(*info, "CFBundleExecutable");
    if (name && !name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos &&
        name->find('\0') == std::string::npos)
        keys.executable = *name;
    if (const std::string* version = InfoPlist::text(*info, "CFBundleShortVersionString")) keys.version = *version;
    if (const std::string* build = InfoPlist::text(*info, "CFBundleVersion")) keys.build = *build;
    return keys;
}

std::optional<std::string> bundleExecutable(std::string_view infoPlist) { return bundleKeys(infoPlist).executable; }

}  // namespace TessivaneSensors::CodeSigningSupport
