#pragma once

// An incremental SHA-256 whose result is 64 lower-case hex digits.

#include <string>
#include <string_view>

#include "TessivaneSensors/platform/Sha256.h"

namespace TessivaneSensors {

class Sha256Hasher {
public:
    void update(std::string_view bytes) { digest_.update(bytes); }
    /// Finishes the digest; the hasher is spent afterwards.
    std::string finalHex() { return Sha256::lowerHex(digest_.finish()); }

private:
    Sha256 digest_;
};

}  // namespace TessivaneSensors
