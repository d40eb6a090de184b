#include "TessivaneSensors/platform/OpenSslLibrary.h"

#include <openssl/crypto.h>

#include <mutex>

namespace TessivaneSensors::OpenSslLibrary {

void initialize() {
    static std::once_flag once;
    // Only the first initialisation of OpenSSL decides whether its exit handler is registered;
    // later ones (libcurl's, OpenSSL's own implicit ones) keep that choice.
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

namespace {
// Before `main`, so that code using OpenSSL directly (not through this library) is covered too.
[[maybe_unused]] const bool initializedAtStart = (initialize(), true);
}  // namespace

}  // namespace TessivaneSensors::OpenSslLibrary
