#include "TessivaneSensors/platform/codesign/CodeSigningKey.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "TessivaneSensors/platform/codesign/CodeSigningSupport.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/OpenSslLibrary.h"

namespace TessivaneSensors {

struct CodeSigningKey::Handle {
    EVP_PKEY* key = nullptr;
    ~Handle() { EVP_PKEY_free(key); }
};

namespace {

using Context = std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)>;
using Bio = std::unique_ptr<BIO, int (*)(BIO*)>;

}  // namespace

CodeSigningKey CodeSigningKey::generate() {
    OpenSslLibrary::initialize();
    auto handle = std::make_shared<Handle>();
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> ctx(
        EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &handle->key) != 1)
        throw std::runtime_error("Ed25519 key generation failed");
    return CodeSigningKey(std::move(handle));
}

std::optional<CodeSigningKey> CodeSigningKey::loadPrivate(const std::filesystem::path& path,
                                                          std::string* whyNot) {
    OpenSslLibrary::initialize();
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
    Bio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    auto handle = std::make_shared<Handle>();
    if (!bio || !(handle->key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)))
        return refuse("not a PEM private key");
    if (EVP_PKEY_get_id(handle->key) != EVP_PKEY_ED25519) return refuse("not an Ed25519 key");
    return CodeSigningKey(std::move(handle));
}

CodeSigningResult CodeSigningKey::savePrivate(const std::filesystem::path& path) const {
    Bio bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), handle_->key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return CodeSigningResult::failure(CodeSigningError::invalidArgument, "cannot encode key");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return CodeSigningResult::failure(CodeSigningError::ioError,
                                          "cannot create " + path.string() + ": " + std::strerror(errno));
    long written = 0;
    while (written < length) {
        const ssize_t n = ::write(fd.get(), data + written, static_cast<std::size_t>(length - written));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return CodeSigningResult::failure(CodeSigningError::ioError, "cannot write key file");
        written += n;
    }
    if (::fsync(fd.get()) != 0)
        return CodeSigningResult::failure(CodeSigningError::ioError, "cannot write key file");
    return {};
}

std::string CodeSigningKey::publicKey() const {
    unsigned char raw[publicKeyBytes];
    std::size_t length = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(handle_->key, raw, &length) != 1 || length != publicKeyBytes)
        throw std::runtime_error("cannot read Ed25519 public key");
    return std::string(reinterpret_cast<const char*>(raw), length);
}

std::string CodeSigningKey::sign(std::string_view message) const {
    Context ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[signatureBytes];
    std::size_t length = sizeof signature;
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, handle_->key) != 1 ||
        EVP_DigestSign(ctx.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        throw std::runtime_error("Ed25519 signing failed");
    return std::string(reinterpret_cast<const char*>(signature), length);
}

bool CodeSigningKey::verify(std::string_view publicKey, std::string_view message,
                            std::string_view signature) {
    OpenSslLibrary::initialize();
    if (publicKey.size() != publicKeyBytes || signature.size() != signatureBytes) return false;
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(publicKey.data()),
                                    publicKey.size()),
        EVP_PKEY_free);
    Context ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

std::string CodeSigningKey::keyIdentifier(std::string_view publicKey) {
    return CodeSigningSupport::hex(CodeSigningSupport::sha256(publicKey));
}

}  // namespace TessivaneSensors
