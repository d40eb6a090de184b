#pragma once

// Certificates of the code-signing layer. Not X.509: a small signed JSON document that carries
// what requirement texts test (subject fields such as "OU" and "CN", and marker OIDs such as the
// Developer ID markers), the subject's Ed25519 public key, whether the subject may issue
// certificates, and the key identifier of its issuer.
//
// Stored form: {"certificate":"<the signed JSON text>","signature":"<hex>"}. The signature covers
// exactly the bytes of the inner text, so re-encoding the outer object never breaks it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"

namespace TessivaneSensors {

class CodeSigningCertificate {
public:
    /// What a new certificate says about its subject.
    struct Subject {
        std::map<std::string, std::string> names;  ///< e.g. {"CN": "...", "OU": "Q7M2VX9KLT"}
        std::vector<std::string> markers;           ///< OIDs such as "1.2.840.113635.100.6.1.13"
        bool authority = false;                     ///< may sign other certificates
    };

    /// Issues a certificate for `subjectPublicKey` signed by `issuer`. Marker texts that are not
    /// dotted decimal OIDs and empty name keys are refused (absent).
    static std::optional<CodeSigningCertificate> issue(const Subject& subject,
                                                       std::string_view subjectPublicKey,
                                                       const CodeSigningKey& issuer);

    /// Reads the stored form. Absent for anything malformed (bad JSON, wrong types, a key or
    /// signature of the wrong length, an OID that is not dotted decimal).
    static std::optional<CodeSigningCertificate> decode(std::string_view stored);

    /// The stored form.
    std::string encode() const;

    /// True when this certificate's signature verifies with `issuerPublicKey` and that key is
    /// the one the certificate names as its issuer.
    bool isSignedBy(std::string_view issuerPublicKey) const;

    const std::map<std::string, std::string>& names() const { return names_; }
    const std::vector<std::string>& markers() const { return markers_; }
    bool hasMarker(std::string_view oid) const;
    bool isAuthority() const { return authority_; }
    const std::string& publicKey() const { return publicKey_; }    ///< 32 raw bytes
    const std::string& issuer() const { return issuer_; }          ///< issuer key identifier

private:
    std::string signedText_;
    std::string signature_;
    std::map<std::string, std::string> names_;
    std::vector<std::string> markers_;
    bool authority_ = false;
    std::string publicKey_;
    std::string issuer_;
};

}  // namespace TessivaneSensors
