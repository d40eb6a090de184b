#pragma once

// An incremental SHA-256 (OpenSSL's EVP interface) whose result is 64 lower-case hex digits.

#include <memory>
#include <string>
#include <string_view>

namespace TessivaneSensors {

class Sha256Hasher {
public:
    /// Throws `std::runtime_error` when the digest cannot be set up.
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;

    void update(std::string_view bytes);
    /// Finishes the digest; the hasher is spent afterwards.
    std::string finalHex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace TessivaneSensors
