#pragma once

// Ed25519 signing keys of the code-signing layer: the keys of certificate authorities, of
// signing leaves and of the notary. Private keys live only in files the signing tool writes
// (mode 0600); the program itself only ever verifies with public keys.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "TessivaneSensors/platform/codesign/CodeSigningResult.h"

namespace TessivaneSensors {

class CodeSigningKey {
public:
    static constexpr std::size_t publicKeyBytes = 32;
    static constexpr std::size_t signatureBytes = 64;

    /// A fresh key pair from the system's random source.
    static CodeSigningKey generate();

    /// Reads a PEM (PKCS #8) Ed25519 private key, as this layer and OpenSSL write it (with or
    /// without the public key). Absent when the file cannot be read, is not a private Ed25519
    /// key, or is readable by group or others.
    static std::optional<CodeSigningKey> loadPrivate(const std::filesystem::path& path,
                                                     std::string* whyNot = nullptr);

    /// Writes the private key as PEM to a new file of mode 0600; never replaces a file.
    CodeSigningResult savePrivate(const std::filesystem::path& path) const;

    /// The 32 raw bytes of the public key.
    std::string publicKey() const;

    /// The 64-byte Ed25519 signature of `message`.
    std::string sign(std::string_view message) const;

    /// True only when `signature` is a valid Ed25519 signature of `message` by `publicKey`
    /// (32 raw bytes). Malformed keys or signatures give false.
    static bool verify(std::string_view publicKey, std::string_view message,
                       std::string_view signature);

    /// The identifier of a public key: the lower-case hex SHA-256 of its 32 raw bytes.
    /// Certificates name their issuer by it and the trust store looks keys up by it.
    static std::string keyIdentifier(std::string_view publicKey);

private:
    struct Handle;
    static CodeSigningKey fromSeed(std::span<const std::uint8_t, 32> seed);
    static std::optional<CodeSigningKey> fromPem(std::string_view text, std::string* whyNot);
    explicit CodeSigningKey(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
    std::shared_ptr<Handle> handle_;
};

}  // namespace TessivaneSensors
