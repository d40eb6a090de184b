#pragma once

// The keys this machine trusts for code signing: certificate anchors (the roots a signing chain
// must end at, what a requirement's "anchor apple generic" tests) and notary keys (the signers of
// notarisation tickets, what "notarized" tests). Only public keys are held.
//
// File form (JSON): {"anchors":["<64 hex digits>",...],"notaries":["<64 hex digits>",...]}.
// The default file is $TESSIVANE_TRUST_STORE when that is set and not empty, else
// ${XDG_CONFIG_HOME:-~/.config}/tessivane/trust-store.json. It must be a regular file (not a
// symbolic link) owned by the user or by root and not writable by group or others; otherwise, and
// when it is missing, nothing is trusted and every signature check refuses.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace TessivaneSensors {

class TrustStore {
public:
    /// Trusts nothing.
    TrustStore() = default;

    /// A store of the given raw 32-byte public keys. Keys of the wrong length are refused (absent).
    static std::optional<TrustStore> fromKeys(const std::vector<std::string>& anchors,
                                              const std::vector<std::string>& notaries);

    /// Reads a trust-store file with the ownership and permission rules above. Absent, with the
    /// reason in `whyNot`, when the file is missing, unsafe or malformed.
    static std::optional<TrustStore> load(const std::filesystem::path& path,
                                          std::string* whyNot = nullptr);

    /// The default location described above; empty when no home folder can be found.
    static std::filesystem::path defaultPath();

    /// The process-wide store, read once from `defaultPath()` on first use; an empty store
    /// (trusting nothing) when that file is missing or refused.
    static const TrustStore& processDefault();

    /// The file form, for writing with the signing tool.
    std::string encode() const;

    /// The raw anchor / notary public key with this key identifier, if trusted.
    std::optional<std::string> anchor(std::string_view keyIdentifier) const;
    std::optional<std::string> notary(std::string_view keyIdentifier) const;

    bool empty() const { return anchors_.empty() && notaries_.empty(); }

    /// A digest of the whole store: verification results are only reused under the same store.
    const std::string& fingerprint() const { return fingerprint_; }

private:
    std::vector<std::string> anchors_;   // raw keys, sorted, unique
    std::vector<std::string> notaries_;  // raw keys, sorted, unique
    std::string fingerprint_;
};

}  // namespace TessivaneSensors
