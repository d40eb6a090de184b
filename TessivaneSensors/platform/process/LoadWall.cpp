// The load wall (SealedProgramStart.h): this program's own dlopen and dlmopen, which every
// library's calls reach in a sealed program, since it exports them. Each asks `judgeLoad` first:
// until the first step has run, and for a name without a "/", it hands over to the C library's
// as asked; from then on a path is loaded only by the path it leads to, when that is a library
// only root can change in a system library folder. The library is then opened as if this
// program had asked for it: the loader reads the caller's run path, and this program has none.
//
// Linked only into the sealed programs (the CMake target TessivaneLoadWall), never archived with
// the rest of the library: an archive member that defines dlopen would be linked into every
// program that calls it.

#include <dlfcn.h>

#include <string>

#include "TessivaneSensors/platform/AddressSanitizer.h"
#include "TessivaneSensors/platform/process/SealedProgramStart.h"

#if defined(TESSIVANE_ADDRESS_SANITIZER)
// AddressSanitizer's own dlopen, which the definition below replaces; it calls the C library's.
extern "C" void* __interceptor_dlopen(const char* file, int mode) __attribute__((weak));
#endif

namespace {

using Open = void* (*)(const char*, int);
using OpenIn = void* (*)(Lmid_t, const char*, int);

/// The dlopen this one stands in front of.
Open systemOpen() {
#if defined(TESSIVANE_ADDRESS_SANITIZER)
    if (&__interceptor_dlopen) return &__interceptor_dlopen;
#endif
    static const auto next = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dlopen"));
    return next;
}

OpenIn systemOpenIn() {
    static const auto next = reinterpret_cast<OpenIn>(::dlsym(RTLD_NEXT, "dlmopen"));
    return next;
}

/// Calls `open` with the library as the load rule has it (as named, or by the path it leads
/// to), or refuses it (null) when the rule refuses it or there is no loader to call.
template <class Call>
void* judged(const char* file, bool loaderFound, Call open) {
    using TessivaneSensors::SealedProgramStart::Load;
    std::string resolved;
    switch (loaderFound ? TessivaneSensors::SealedProgramStart::judgeLoad(file, resolved) : Load::refused) {
        case Load::asGiven: return open(file);
        case Load::resolved: return open(resolved.c_str());
        case Load::refused: break;
    }
    return nullptr;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* dlopen(const char* file, int mode) noexcept {
    const Open open = systemOpen();
    return judged(file, open != nullptr, [&](const char* path) { return open(path, mode); });
}

__attribute__((visibility("default"))) void* dlmopen(Lmid_t space, const char* file, int mode) noexcept {
    const OpenIn open = systemOpenIn();
    return judged(file, open != nullptr, [&](const char* path) { return open(space, path, mode); });
}

}  // extern "C"
