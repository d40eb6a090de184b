#pragma once

// The program's one SHA-256, from nettle (it uses the processor's SHA extensions where there are
// any). Nothing to set up and nothing that can fail: a digest is a small value on the stack.

#include <nettle/sha2.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace TessivaneSensors {

class Sha256 {
public:
    static constexpr std::size_t digestBytes = SHA256_DIGEST_SIZE;

    Sha256() { sha256_init(&context_); }

    void update(const void* bytes, std::size_t size) {
        sha256_update(&context_, size, static_cast<const std::uint8_t*>(bytes));
    }
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

    /// The 32 raw bytes of the digest of everything given so far; the hasher then starts afresh.
    std::string finish();

    /// The 32 raw bytes of the digest of `bytes`.
    static std::string digest(std::string_view bytes);

    /// `bytes` as lower-case hex digits, two per byte.
    static std::string lowerHex(std::string_view bytes);

private:
    sha256_ctx context_;
};

}  // namespace TessivaneSensors
