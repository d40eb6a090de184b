#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <nettle/eddsa.h>

#include <algorithm>
#include <system_error>

#include "TessivaneSensors/platform/Base64.h"
#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"
#include "TessivaneSensors/platform/RandomBytes.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/WriteAll.h"

namespace TessivaneSensors {

struct CodeSigningKey::Handle {
    std::uint8_t seed[32];  // the private key, as RFC 8032 names it
    std::uint8_t publicKey[publicKeyBytes];
    ~Handle() { ::explicit_bzero(seed, sizeof seed); }
};

namespace {

// A private key file is PEM around PKCS #8 (RFC 5958, RFC 8410), the form OpenSSL and other
// tools write for Ed25519: a fixed DER prefix, then the 32 bytes of the key. The second version
// of the form adds the public key after it.
constexpr std::uint8_t pkcs8Prefix[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                        0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t pkcs8WithPublicKeyPrefix[] = {0x30, 0x51, 0x02, 0x01, 0x01, 0x30, 0x05, 0x06,
                                                     0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr std::uint8_t pkcs8PublicKeyTag[] = {0x81, 0x21, 0x00};
constexpr std::string_view pemBegin = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view pemEnd = "-----END PRIVATE KEY-----";

bool startsWith(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

}  // namespace

CodeSigningKey CodeSigningKey::fromSeed(std::span<const std::uint8_t, 32> seed) {
    auto handle = std::make_shared<Handle>();
    std::copy(seed.begin(), seed.end(), handle->seed);
    ::ed25519_sha512_public_key(handle->publicKey, handle->seed);
    return CodeSigningKey(std::move(handle));
}

CodeSigningKey CodeSigningKey::generate() {
    std::uint8_t seed[32];
    try {
        RandomBytes::fill(seed);
    } catch (const std::system_error&) {
        throw std::runtime_error("Ed25519 key generation failed");
    }
    CodeSigningKey key = fromSeed(seed);
    ::explicit_bzero(seed, sizeof seed);
    return key;
}

std::optional<CodeSigningKey> CodeSigningKey::loadPrivate(const std::filesystem::path& path,
                                                          std::string* whyNot) {
    auto refuse = [&](std::string why) -> std::optional<CodeSigningKey> {
        if (whyNot) *whyNot = std::move(why);
        return std::nullopt;
    };
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return refuse("cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a regular file");
    if ((st.st_mode & 077) != 0) return refuse("private key is readable by others (mode must be 0600)");
    if (st.st_size > 64 * 1024) return refuse("key file too large");
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t used = 0;
    while (used < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return refuse("cannot read key file");
        used += static_cast<std::size_t>(n);
    }
    std::optional<CodeSigningKey> key = fromPem(text, whyNot);
    ::explicit_bzero(text.data(), text.size());
    return key;
}

std::optional<CodeSigningKey> CodeSigningKey::fromPem(std::string_view text, std::string* whyNot) {
    auto refuse = [&](std::string why) -> std::optional<CodeSigningKey> {
        if (whyNot) *whyNot = std::move(why);
        return std::nullopt;
    };
    // As PEM readers do, text before the first line that begins the key is skipped.
    std::size_t begin = text.find(pemBegin);
    while (begin != std::string_view::npos && begin != 0 && text[begin - 1] != '\n') begin = text.find(pemBegin, begin + 1);
    if (begin == std::string_view::npos) return refuse("not a PEM private key");
    begin += pemBegin.size();
    const std::size_t end = text.find(pemEnd, begin);
    if (end == std::string_view::npos) return refuse("not a PEM private key");
    auto der = base64Decoded(text.substr(begin, end - begin), Base64Alphabet::standard);
    if (!der) return refuse("not a PEM private key");
    const std::span<const std::uint8_t> bytes(*der);
    std::optional<CodeSigningKey> key;
    if (bytes.size() == sizeof pkcs8Prefix + 32 && startsWith(bytes, pkcs8Prefix)) {
        key = fromSeed(bytes.subspan<sizeof pkcs8Prefix, 32>());
    } else if (bytes.size() == sizeof pkcs8WithPublicKeyPrefix + 32 + sizeof pkcs8PublicKeyTag + publicKeyBytes &&
               startsWith(bytes, pkcs8WithPublicKeyPrefix) &&
               startsWith(bytes.subspan(sizeof pkcs8WithPublicKeyPrefix + 32), pkcs8PublicKeyTag)) {
        key = fromSeed(bytes.subspan<sizeof pkcs8WithPublicKeyPrefix, 32>());
        const auto stated = bytes.last(publicKeyBytes);
        if (!std::equal(stated.begin(), stated.end(), key->handle_->publicKey)) key.reset();
        if (!key) {
            ::explicit_bzero(der->data(), der->size());
            return refuse("the key file's public key does not belong to its private key");
        }
    }
    ::explicit_bzero(der->data(), der->size());
    if (!key) return refuse("not an Ed25519 key");
    return key;
}

CodeSigningResult CodeSigningKey::savePrivate(const std::filesystem::path& path) const {
    std::string der(reinterpret_cast<const char*>(pkcs8Prefix), sizeof pkcs8Prefix);
    der.append(reinterpret_cast<const char*>(handle_->seed), sizeof handle_->seed);
    std::string text = std::string(pemBegin) + "\n" + base64Encoded(der, Base64Alphabet::standard) + "\n" +
                       std::string(pemEnd) + "\n";
    ::explicit_bzero(der.data(), der.size());
    struct Wipe {
        std::string& text;
        ~Wipe() { ::explicit_bzero(text.data(), text.size()); }
    } wipe{text};
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return CodeSigningResult::failure(CodeSigningError::ioError,
                                          "cannot create " + path.string() + ": " + std::strerror(errno));
    if (!writeAll(fd.get(), text) || ::fsync(fd.get()) != 0)
        return CodeSigningResult::failure(CodeSigningError::ioError, "cannot write key file");
    return {};
}

std::string CodeSigningKey::publicKey() const {
    return std::string(reinterpret_cast<const char*>(handle_->publicKey), publicKeyBytes);
}

std::string CodeSigningKey::sign(std::string_view message) const {
    std::uint8_t signature[signatureBytes];
    ::ed25519_sha512_sign(handle_->publicKey, handle_->seed, message.size(),
                          reinterpret_cast<const std::uint8_t*>(message.data()), signature);
    return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
}

bool CodeSigningKey::verify(std::string_view publicKey, std::string_view message,
                            std::string_view signature) {
    if (publicKey.size() != publicKeyBytes || signature.size() != signatureBytes) return false;
    return ::ed25519_sha512_verify(reinterpret_cast<const std::uint8_t*>(publicKey.data()), message.size(),
                                   reinterpret_cast<const std::uint8_t*>(message.data()),
                                   reinterpret_cast<const std::uint8_t*>(signature.data())) == 1;
}

std::string CodeSigningKey::keyIdentifier(std::string_view publicKey) {
    return CodeSigningSupport::hex(CodeSigningSupport::sha256(publicKey));
}

}  // namespace TessivaneSensors
