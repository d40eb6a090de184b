/*
 * Computes SHA-256 through OpenSSL's EVP digest interface. The context is kept behind a private
 * struct, so it is freed with the hasher.
 */
#include "TessivaneSensors/update/Sha256Hasher.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "TessivaneSensors/platform/OpenSslLibrary.h"

namespace TessivaneSensors {

struct Sha256Hasher::Context {
    EVP_MD_CTX* digest = nullptr;
    // `EVP_MD_CTX_free` accepts null, so a Context whose allocation failed can still be destroyed.
    ~Context() { EVP_MD_CTX_free(digest); }
};

Sha256Hasher::Sha256Hasher() : context_(std::make_unique<Context>()) {
    OpenSslLibrary::initialize();
    context_->digest = EVP_MD_CTX_new();
    if (!context_->digest || EVP_DigestInit_ex(context_->digest, OpenSslLibrary::sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
}

Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::update(std::string_view bytes) {
    // Empty input skips the library call, since it would add nothing to the digest.
    if (bytes.empty()) return;
    if (EVP_DigestUpdate(context_->digest, bytes.data(), bytes.size()) != 1) throw std::runtime_error("SHA-256 failed");
}

std::string Sha256Hasher::finalHex() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // A length other than 32 bytes is treated as failure, which keeps the text at exactly 64 hex
    // digits.
    if (EVP_DigestFinal_ex(context_->digest, value, &length) != 1 || length != 32)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (unsigned int i = 0; i < length; ++i) {
        // The high nibble comes first: a byte 0xa7 becomes "a7".
        text.push_back(digits[value[i] >> 4]);
        text.push_back(digits[value[i] & 0x0f]);
    }
    return text;
}

}  // namespace TessivaneSensors
