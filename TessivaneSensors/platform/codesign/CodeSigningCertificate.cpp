/*
 * Issues, stores and checks certificates whose body is a JSON text signed by an issuer key.
 * `issue` validates a subject, builds that body, signs it and passes the wrapped result to
 * `decode`, so a new certificate goes through the same checks as a stored one. `decode` checks
 * only shape and limits; the signature is checked by `isSignedBy` against a public key the caller
 * supplies. The body text is kept byte for byte, so `encode` and `isSignedBy` work on exactly the
 * bytes that were signed.
 */
#include "TessivaneSensors/platform/codesign/CodeSigningCertificate.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"

namespace TessivaneSensors {

namespace {

// Caps both the stored wrapper and the signed body text given to the JSON parser.
constexpr std::size_t maximumCertificateBytes = 64 * 1024;
constexpr std::size_t maximumMarkers = 64;
constexpr std::size_t maximumNames = 32;

// Accepts dotted decimal text such as "1.2.840" and rejects "1..2", ".1", "1.", and any letter or
// sign.
bool isOid(std::string_view text) {
    if (text.empty() || text.size() > 128 || text.front() == '.' || text.back() == '.') return false;
    char previous = '.';
    for (char c : text) {
        if (c == '.') {
            // Starting `previous` at '.' makes a leading dot fail here too; two dots in a row
            // would mean an empty component.
            if (previous == '.') return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
        previous = c;
    }
    return true;
}

// A valid key is 1 to 64 ASCII letters, digits or underscores.
bool isNameKey(std::string_view key) {
    if (key.empty() || key.size() > 64) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

}  // namespace

std::optional<CodeSigningCertificate> CodeSigningCertificate::issue(
    const Subject& subject, std::string_view subjectPublicKey, const CodeSigningKey& issuer) {
    // These limits match the ones `decode` enforces on key size, counts, name keys and OIDs.
    if (subjectPublicKey.size() != CodeSigningKey::publicKeyBytes) return std::nullopt;
    if (subject.markers.size() > maximumMarkers || subject.names.size() > maximumNames) return std::nullopt;
    nlohmann::json names = nlohmann::json::object();
    for (const auto& [key, value] : subject.names) {
        if (!isNameKey(key)) return std::nullopt;
        names[key] = value;
    }
    nlohmann::json markers = nlohmann::json::array();
    for (const std::string& oid : subject.markers) {
        if (!isOid(oid)) return std::nullopt;
        markers.push_back(oid);
    }
    const nlohmann::json inner = {
        {"version", 1},
        {"names", names},
        {"markers", markers},
        {"authority", subject.authority},
        {"publicKey", CodeSigningSupport::hex(subjectPublicKey)},
        {"issuer", CodeSigningKey::keyIdentifier(issuer.publicKey())},
    };
    std::string text;
    try {
        text = Json::encode(inner);
    } catch (const JsonEncodeError&) {
        return std::nullopt;  // a name value that is not UTF-8
    }
    // The signature covers `text` exactly as encoded, and that string is stored unchanged as the
    // "certificate" member.
    const std::string signature = issuer.sign(text);
    // Going through `decode` makes the result nullopt if the issued text fails any of its checks.
    return decode(Json::encode(nlohmann::json{{"certificate", text},
                                              {"signature", CodeSigningSupport::hex(signature)}}));
}

std::optional<CodeSigningCertificate> CodeSigningCertificate::decode(std::string_view stored) {
    try {
        const nlohmann::json outer = Json::parseOrThrow(stored, maximumCertificateBytes);
        const Json::ObjectReader reader(outer, "certificate");
        CodeSigningCertificate cert;
        cert.signedText_ = reader.string("certificate");
        const auto signature = CodeSigningSupport::unhex(reader.string("signature"));
        if (!signature || signature->size() != CodeSigningKey::signatureBytes) return std::nullopt;
        cert.signature_ = *signature;

        // The body is parsed from the stored string while `signedText_` keeps the original bytes,
        // because reformatting them would break the signature.
        const nlohmann::json inner = Json::parseOrThrow(cert.signedText_, maximumCertificateBytes);
        const Json::ObjectReader fields(inner, "certificate body");
        if (fields.integer<int>("version") != 1) return std::nullopt;
        const Json::ObjectReader names = fields.object("names");
        if (names.json().size() > maximumNames) return std::nullopt;
        for (const auto& [key, value] : names.json().items()) {
            if (!isNameKey(key)) return std::nullopt;
            cert.names_[key] = Json::string(value, key);
        }
        cert.markers_ = Json::array<std::string>(
            fields.array("markers"), maximumMarkers,
            [](const nlohmann::json& v) { return Json::string(v, "marker"); }, "markers");
        if (!std::all_of(cert.markers_.begin(), cert.markers_.end(), isOid)) return std::nullopt;
        cert.authority_ = fields.boolean("authority");
        const auto key = CodeSigningSupport::unhex(fields.string("publicKey"));
        if (!key || key->size() != CodeSigningKey::publicKeyBytes) return std::nullopt;
        cert.publicKey_ = *key;
        cert.issuer_ = fields.string("issuer");
        const auto issuer = CodeSigningSupport::unhex(cert.issuer_);
        // The issuer identifier must decode to 32 bytes. Re-hexing gives it one lower-case
        // spelling, so "AB…" and "ab…" are stored the same way.
        if (!issuer || issuer->size() != 32) return std::nullopt;
        cert.issuer_ = CodeSigningSupport::hex(*issuer);  // one spelling: lower case
        return cert;
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

// Re-emits the kept body text and the hex signature, so a decoded certificate encodes back to a
// form whose signature still verifies.
std::string CodeSigningCertificate::encode() const {
    return Json::encode(nlohmann::json{{"certificate", signedText_},
                                       {"signature", CodeSigningSupport::hex(signature_)}});
}

// The identifier comparison short-circuits, so a key that does not match `issuer_` is rejected
// without verifying the signature.
bool CodeSigningCertificate::isSignedBy(std::string_view issuerPublicKey) const {
    return CodeSigningKey::keyIdentifier(issuerPublicKey) == issuer_ &&
           CodeSigningKey::verify(issuerPublicKey, signedText_, signature_);
}

// Matches exact strings only: "1.2" does not match a marker "1.2.0".
bool CodeSigningCertificate::hasMarker(std::string_view oid) const {
    return std::find(markers_.begin(), markers_.end(), oid) != markers_.end();
}

}  // namespace TessivaneSensors
