#pragma once

// The keys this machine trusts for code signing: certificate anchors (the roots a signing chain
// must end at, what a requirement's "anchor apple generic" tests) and notary keys (the signers of
// notarisation tickets, what "notarized" tests). Only public keys are held. With them, for some
// bundle identifiers, the lowest release trusted (its "minimum build"): a seal of an older release
// stays valid, but the peer checks and the check of a downloaded update refuse it, so that an
// older release whose holes a later one closed cannot stand in for the current one.
//
// File form (JSON): {"anchors":["<64 hex digits>",...],"notaries":["<64 hex digits>",...],
// "minimumBuilds":{"<bundle identifier>":{"version":"1.1.0","build":"1"},...}}; "minimumBuilds"
// is optional, and a version or build must be a dotted decimal ("1", "1.1.0"). A release is at
// or above its minimum when its version, or with an equal version its build, is not lower, as
// `compareVersions` orders them.
//
// The store in force for the process (`processDefault`) is one the user's own code cannot change:
// the maker's keys and minimum builds built into the program, plus the optional system store
// "/etc/tessivane/trust-store.json", which must be owned by root and not writable by group or
// others, below folders that only root can change. Only a development build (the CMake option
// TESSIVANE_DEVELOPMENT_BUILD, which scripts/test and scripts/run switch on) adds the user's
// store: $TESSIVANE_TRUST_STORE when that is set and not empty, else
// ${XDG_CONFIG_HOME:-~/.config}/tessivane/trust-store.json, a regular file (not a symbolic link)
// owned by the user or by root and not writable by group or others. A file that is missing or
// refused adds nothing; with no key at all every signature check refuses. Where several sources
// name a minimum build for one identifier, the highest holds: a source can raise it, never
// lower it. A development build takes the system store's keys but not its minimum builds, which
// name the maker's releases and would refuse the builds a developer makes and tests: its
// minimum builds are those of the store it is given.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TessivaneSensors {

class TrustStore {
public:
    /// Trusts nothing.
    TrustStore() = default;

    /// The lowest release of a bundle identifier that is trusted.
    struct MinimumBuild {
        std::string version;  ///< "CFBundleShortVersionString", a dotted decimal
        std::string build;    ///< "CFBundleVersion", a dotted decimal
        friend bool operator==(const MinimumBuild&, const MinimumBuild&) = default;

        /// Whether the release `version` (`build`) is at or above this minimum: its version, or
        /// with an equal version its build, is not lower, as `compareVersions` orders them.
        bool admits(std::string_view version, std::string_view build) const;
    };
    using MinimumBuilds = std::map<std::string, MinimumBuild, std::less<>>;

    /// A store of the given raw 32-byte public keys and minimum builds. Keys of the wrong length,
    /// an empty identifier or one of more than 255 bytes or with a byte outside 33 to 126, and a
    /// version or build that is not a dotted decimal of at most 64 bytes are refused (absent).
    static std::optional<TrustStore> fromKeys(const std::vector<std::string>& anchors,
                                              const std::vector<std::string>& notaries,
                                              const MinimumBuilds& minimumBuilds = {});

    /// The store a build's settings describe: comma-separated hex keys of anchors and notaries,
    /// and comma-separated minimum builds, each "IDENTIFIER:VERSION:BUILD". Absent when any of
    /// them is malformed; empty texts give an empty store.
    static std::optional<TrustStore> fromBuildSettings(std::string_view anchors, std::string_view notaries,
                                                       std::string_view minimumBuilds);

    /// Whether `text` is a version or build a minimum build may name: one or more runs of ASCII
    /// digits separated by single dots, at most 64 bytes.
    static bool isReleaseNumber(std::string_view text);

    /// Reads a trust-store file with the ownership and permission rules above. Absent, with the
    /// reason in `whyNot`, when the file is missing, unsafe or malformed.
    static std::optional<TrustStore> load(const std::filesystem::path& path,
                                          std::string* whyNot = nullptr);

    /// Reads a system store: `load`, and the file must be owned by root, and so must every
    /// folder above it, none of them writable by group or others (a sticky folder, such as
    /// /tmp, may be writable by others when the entry in it belongs to root).
    static std::optional<TrustStore> loadSystem(const std::filesystem::path& path,
                                                std::string* whyNot = nullptr);

    /// The user's store described above (honoured only in a development build); empty when no
    /// home folder can be found.
    static std::filesystem::path defaultPath();

    /// The system store's location.
    static std::filesystem::path systemPath();

    /// Whether this program is a development build, which honours the user's store.
    static bool developmentBuild();

    /// The maker's keys and minimum builds built into the program.
    static TrustStore builtIn();

    /// Every key of this store and of `other`, and for each identifier the higher of the two
    /// minimum builds.
    TrustStore merged(const TrustStore& other) const;

    /// The keys of this store, without its minimum builds.
    TrustStore keysOnly() const;

    /// The store made of the built-in keys, the system store at `systemFile` and, only when
    /// `development`, the user's store at `userFile`. `description` (when given) receives one
    /// line naming what each source gave, and `problem` (when given) the store that the program
    /// was meant to use and cannot: in a development build the user's store (or that there is no
    /// home folder to find it in), otherwise the system store when no key is built in; it stays
    /// empty when there is none such.
    static TrustStore compose(bool development, const std::filesystem::path& systemFile,
                              const std::filesystem::path& userFile,
                              std::string* description = nullptr, std::string* problem = nullptr);

    /// The process-wide store, composed once on first use from `developmentBuild()`,
    /// `systemPath()` and `defaultPath()`; it trusts nothing when no source gives a key.
    static const TrustStore& processDefault();

    /// The line that names the sources of `processDefault()`, for the system log.
    static const std::string& processDefaultDescription();

    /// The `problem` of `processDefault()`'s composition ("cannot use the trust store PATH:
    /// WHY", ...), for the line a person reads when a peer is refused; absent when there is none.
    static std::optional<std::string> processDefaultProblem();

    /// Which source of `processDefault()` sets the minimum build it holds for `identifier`, for
    /// a person: "the store built into this program", "the system trust store PATH" or "the
    /// user's trust store PATH"; absent when it sets none.
    static std::optional<std::string> processDefaultMinimumBuildSource(std::string_view identifier);

    /// The file form, for writing with the signing tool.
    std::string encode() const;

    std::size_t anchorCount() const { return anchors_.size(); }
    std::size_t notaryCount() const { return notaries_.size(); }

    /// The lowest release of `identifier` that is trusted; absent when the store names none (every
    /// release of it is then acceptable).
    std::optional<MinimumBuild> minimumBuild(std::string_view identifier) const;
    const MinimumBuilds& minimumBuilds() const { return minimumBuilds_; }

    /// The raw anchor / notary public key with this key identifier, if trusted.
    std::optional<std::string> anchor(std::string_view keyIdentifier) const;
    std::optional<std::string> notary(std::string_view keyIdentifier) const;

    bool empty() const { return anchors_.empty() && notaries_.empty(); }

    /// A digest of the whole store, minimum builds included: verification results are only
    /// reused under the same store.
    const std::string& fingerprint() const { return fingerprint_; }

private:
    std::vector<std::string> anchors_;   // raw keys, sorted, unique
    std::vector<std::string> notaries_;  // raw keys, sorted, unique
    MinimumBuilds minimumBuilds_;
    std::string fingerprint_;
};

}  // namespace TessivaneSensors
