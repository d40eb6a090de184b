// tessivane-test-load-wall [--without-step] REQUEST...: takes the first step of a sealed program
// (SealedProgramStart.h; "--without-step": not), then makes each request in turn and writes one
// line for each: "loaded", or "not loaded: " and what dlerror() says ("[EACCES]" after it when
// errno says so).
//
//   open PATH            dlopen(PATH, RTLD_NOW)
//   quietly PATH         the same, but dlerror() is not asked: the line says "not loaded" alone
//   query PATH           dlopen(PATH, RTLD_NOW | RTLD_NOLOAD)
//   deep PATH            dlopen(PATH, RTLD_NOW | RTLD_DEEPBIND)
//   base PATH            dlmopen(LM_ID_BASE, PATH, RTLD_NOW)
//   namespace PATH       dlmopen(LM_ID_NEWLM, PATH, RTLD_NOW)
//   error                what dlerror() says now, or "(nothing)"
//   namespace-provider CRYPTO MODULE, deep-provider CRYPTO MODULE
//                        opens libcrypto at CRYPTO in a namespace of its own (dlmopen), or with
//                        RTLD_DEEPBIND, and has it load MODULE as a provider: libcrypto's own call
//                        of dlopen ("loaded" only when both loads were)
//
// Built three ways (tests/CMakeLists.txt): with the load wall, as every program that takes the
// step must be; without it; and holding the wall without exporting it. The last two must refuse
// to start.

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "TessivaneSensors/platform/process/SealedProgramStart.h"

namespace {

std::string outcome(void* handle) {
    if (handle) return "loaded";
    const int error = errno;
    const char* message = ::dlerror();
    return std::string("not loaded: ") + (message ? message : "(dlerror() says nothing)") +
           (error == EACCES ? " [EACCES]" : "");
}

/// libcrypto, opened by `open`, loads `module` as a provider.
template <class Open>
std::string loadsProvider(Open open, const char* module) {
    void* crypto = open();
    if (!crypto) return outcome(crypto);
    using Load = void* (*)(void*, const char*);
    const auto load = reinterpret_cast<Load>(::dlsym(crypto, "OSSL_PROVIDER_load"));
    if (!load) return "not loaded: no OSSL_PROVIDER_load";
    return load(nullptr, module) ? "loaded" : "not loaded: OpenSSL refused the provider";
}

}  // namespace

int main(int argc, char** argv) {
    int at = 1;
    if (argc > 1 && std::strcmp(argv[1], "--without-step") == 0)
        ++at;
    else
        TessivaneSensors::SealedProgramStart::begin(argv);
    std::string lines;
    while (at < argc) {
        const std::string request = argv[at++];
        errno = 0;
        const bool withModule = request == "namespace-provider" || request == "deep-provider";
        if (request != "error" && at + (withModule ? 1 : 0) >= argc) {
            lines += "the request " + request + " lacks its path\n";
            break;
        }
        const char* path = request == "error" ? nullptr : argv[at++];
        if (request == "open") {
            lines += outcome(::dlopen(path, RTLD_NOW));
        } else if (request == "quietly") {
            lines += ::dlopen(path, RTLD_NOW) ? "loaded" : "not loaded";
        } else if (request == "query") {
            lines += outcome(::dlopen(path, RTLD_NOW | RTLD_NOLOAD));
        } else if (request == "deep") {
            lines += outcome(::dlopen(path, RTLD_NOW | RTLD_DEEPBIND));
        } else if (request == "base") {
            lines += outcome(::dlmopen(LM_ID_BASE, path, RTLD_NOW));
        } else if (request == "namespace") {
            lines += outcome(::dlmopen(LM_ID_NEWLM, path, RTLD_NOW));
        } else if (request == "error") {
            const char* message = ::dlerror();
            lines += message ? message : "(nothing)";
        } else if (request == "namespace-provider") {
            lines += loadsProvider([path] { return ::dlmopen(LM_ID_NEWLM, path, RTLD_NOW); }, argv[at++]);
        } else if (request == "deep-provider") {
            lines += loadsProvider([path] { return ::dlopen(path, RTLD_NOW | RTLD_DEEPBIND); }, argv[at++]);
        } else {
            lines += "unknown request " + request;
        }
        lines += '\n';
    }
    return ::write(STDOUT_FILENO, lines.data(), lines.size()) == static_cast<ssize_t>(lines.size()) ? 0 : 3;
}
