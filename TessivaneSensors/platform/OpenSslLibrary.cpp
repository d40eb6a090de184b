#include "TessivaneSensors/platform/OpenSslLibrary.h"

#include <dlfcn.h>
#include <openssl/conf.h>
#include <openssl/crypto.h>
#include <openssl/err.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include "TessivaneSensors/platform/LateLibrary.h"
#include "TessivaneSensors/platform/LateLibraryFunctions.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/SystemLibrary.h"

namespace TessivaneSensors::OpenSslLibrary {
namespace {

// The folder is the one the build found libcrypto in.
constexpr const char* path = TESSIVANE_CRYPTO_FOLDER "/libcrypto.so.3";

// Every libcrypto function the program calls itself (libcurl calls the rest).
#define TESSIVANE_CRYPTO_FUNCTIONS(X) \
    X(OPENSSL_init_crypto) X(CONF_modules_load_file) X(ERR_clear_error) X(OpenSSL_version)

TESSIVANE_LATE_LIBRARY_TABLE(TESSIVANE_CRYPTO_FUNCTIONS);

LateLibrary& library() {
    static NeverDestroyed<LateLibrary> crypto(path, names);
    return *crypto;
}

}  // namespace

#define TESSIVANE_ENTRY(name) TESSIVANE_LATE_LIBRARY_ENTRY(TessivaneSensors::OpenSslLibrary, name)

namespace {

/// The system's configuration file, every link resolved, when it is root's; else empty.
std::string systemConfiguration() {
    // "OPENSSLDIR: \"/usr/lib/ssl\"": the folder is the text between the quotes.
    const char* text = TESSIVANE_ENTRY(OpenSSL_version)(OPENSSL_DIR);
    const std::string_view line = text ? text : "";
    const std::size_t open = line.find('"'), close = line.rfind('"');
    if (open == std::string_view::npos || close <= open + 1 || line[open + 1] != '/') return {};
    const std::string file = std::string(line.substr(open + 1, close - open - 1)) + "/openssl.cnf";
    char resolved[PATH_MAX];
    if (!::realpath(file.c_str(), resolved) || !SystemLibrary::isRootsFile(resolved)) return {};
    return resolved;
}

}  // namespace

bool initialize() {
    static NeverDestroyed<std::mutex> starting;
    static bool tried = false;
    static bool started = false;
    // Only the first initialisation of OpenSSL decides whether its exit handler is registered
    // and whether its own start reads the configuration file; later ones (libcurl's, OpenSSL's
    // own implicit ones) keep those choices. A library that could not be opened for the moment
    // (LateLibrary.h) is asked for again at the next call.
    std::lock_guard guard(*starting);
    if (!tried) {
        if (auto* start = TESSIVANE_ENTRY(OPENSSL_init_crypto)) {
            tried = true;
            started = start(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
        }
    }
    return started;
}

void loadConfiguration() {
    if (!initialize()) return;
    static std::once_flag once;
    std::call_once(once, [] {
        // What OpenSSL's own start would have done with the system's file: its default section.
        // Named by its resolved path, which only root can change.
        const std::string file = systemConfiguration();
        if (file.empty()) return;
        (void)TESSIVANE_ENTRY(CONF_modules_load_file)(file.c_str(), nullptr,
                                                      CONF_MFLAGS_DEFAULT_SECTION | CONF_MFLAGS_IGNORE_MISSING_FILE);
        TESSIVANE_ENTRY(ERR_clear_error)();
    });
}

bool isLoaded() { return library().isLoaded(); }

namespace {
// Before `main`, only in a program that has OpenSSL mapped already (linked in), so that its own
// uses of OpenSSL start it the same way; any other program opens it only with libcurl.
[[maybe_unused]] const bool initializedAtStart = [] {
    void* mapped = ::dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (!mapped) return false;
    ::dlclose(mapped);
    return initialize();
}();
}  // namespace

}  // namespace TessivaneSensors::OpenSslLibrary
