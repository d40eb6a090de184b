#include "TessivaneSensors/platform/OpenSslLibrary.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <mutex>

namespace TessivaneSensors::OpenSslLibrary {

void initialize() {
    static std::once_flag once;
    // Only the first initialisation of OpenSSL decides whether its exit handler is registered
    // and whether its own start reads the configuration file; later ones (libcurl's, OpenSSL's
    // own implicit ones) keep those choices.
    std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
}

void loadConfiguration() {
    initialize();
    static std::once_flag once;
    std::call_once(once, [] {
        // What OpenSSL's own start would have done: the default file, its default section.
        (void)CONF_modules_load_file(nullptr, nullptr,
                                     CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE);
        ERR_clear_error();
    });
}

const EVP_MD* sha256() {
    initialize();
    // Kept for the life of the process, like OpenSSL itself (see above).
    static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return digest;
}

namespace {
// Before `main`, so that code using OpenSSL directly (not through this library) is covered too.
[[maybe_unused]] const bool initializedAtStart = (initialize(), true);
}  // namespace

}  // namespace TessivaneSensors::OpenSslLibrary
