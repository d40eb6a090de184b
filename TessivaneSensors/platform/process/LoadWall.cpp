// The load wall (SealedProgramStart.h): this program's own dlopen, dlmopen and dlerror, which
// every library's calls reach in a sealed program, since it exports them. dlopen and dlmopen ask
// `judgeLoad` first: until the first step has run, for a name without a "/" and for a query
// (RTLD_NOLOAD) they hand over to the C library's as asked; from then on a path is loaded only by
// the path it leads to, when that is a library only root can change in a system library folder,
// and nothing is loaded where its own calls of dlopen would not come back here (a namespace of its
// own, RTLD_DEEPBIND). The library is then opened as if this program had asked for it: the loader
// reads the caller's run path, and this program has none. A refusal sets errno to EACCES, and the
// calling thread's next dlerror() names it, as the C library names its own failures, unless a call
// of the C library's (dlsym, dlvsym, dlclose, dlinfo) fails in between: dlerror() tells the newer
// message, once, and is the C library's for every call but a refusal.
//
// These run wherever a library calls them: in any thread, with the caller's locks held, in a
// process short of memory or descriptors, in a child forked while another thread was inside one
// of them. So they start no static that needs a guard, throw nothing, and take no lock that
// another thread may hold across a fork. A refusal takes:
//  - the C library's dlerror() once, to drop a message it holds from before the refusal: that
//    frees the message, formatting it first (memory from malloc, which the C library's fork
//    leaves usable in the child);
//  - for every refusal but two, a line (`judgeLoad`): in the process that took the first step,
//    in the system log, which takes SystemLog's capture mutex, syslog(3)'s lock, the socket that
//    syslog(3) opens at its first line and keeps, and memory for the line (the line lost, the
//    refusal standing, when there is none); in a child that fork() made since the step and that
//    has not executed another program, where a lock another thread held at the fork stays held,
//    on standard error instead, with one write(2) and no lock, memory or descriptor. That child
//    is known by a pthread_atfork child handler, which only fork() runs (SealedProgramStart.cpp,
//    `forkedSinceStep`): a child of clone, _Fork or vfork, and a library's own child handler
//    registered before the step (child handlers run in the order registered), log as the parent
//    does. The two refusals without a line: a path that leads to no file (a library probing for a
//    module it may lack), unless the load is refused for its namespace or RTLD_DEEPBIND, which is
//    logged whatever the path leads to; and a load refused because the wall found no loader of
//    the C library to hand it to, which dlerror() alone names.
//
// Linked only into the sealed programs (the CMake target TessivaneLoadWall), never archived with
// the rest of the library: an archive member that defines dlopen would be linked into every
// program that calls it.

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "TessivaneSensors/platform/AddressSanitizer.h"
#include "TessivaneSensors/platform/process/SealedProgramStart.h"

#if defined(TESSIVANE_ADDRESS_SANITIZER)
// AddressSanitizer's own dlopen, which the definition below replaces; it calls the C library's.
extern "C" void* __interceptor_dlopen(const char* file, int mode) __attribute__((weak));
#endif

namespace {

using Open = void* (*)(const char*, int);
using OpenIn = void* (*)(Lmid_t, const char*, int);
using Error = char* (*)();

/// The entries this wall stands in front of. Found at the program's start, or by the first call
/// that comes before it (a library's constructor); threads that race to find them find the same.
std::atomic<Open> nextOpen{nullptr};
std::atomic<OpenIn> nextOpenIn{nullptr};
std::atomic<Error> nextError{nullptr};

void findNext() noexcept {
    if (nextError.load(std::memory_order_acquire)) return;
    Open open = nullptr;
#if defined(TESSIVANE_ADDRESS_SANITIZER)
    if (&__interceptor_dlopen) open = &__interceptor_dlopen;
#endif
    if (!open) open = reinterpret_cast<Open>(::dlsym(RTLD_NEXT, "dlopen"));
    nextOpen.store(open, std::memory_order_relaxed);
    nextOpenIn.store(reinterpret_cast<OpenIn>(::dlsym(RTLD_NEXT, "dlmopen")), std::memory_order_relaxed);
    nextError.store(reinterpret_cast<Error>(::dlsym(RTLD_NEXT, "dlerror")), std::memory_order_release);
}

// Found before main, so that no dlerror() has to look them up (a look-up of its own would clear
// the C library's message that it is asked for).
[[gnu::constructor]] void findAtStart() { findNext(); }

/// The refusal that this thread's next dlerror() reports, when one is pending. Its own text per
/// thread, as the C library keeps its message: no memory to take, nothing shared.
thread_local bool refusalPending = false;
thread_local char refusalText[512];

/// Refuses `file` for `why`: the thread's next dlerror() says so, unless a call of the C
/// library's fails before it, and errno is EACCES.
void* refuse(const char* file, const char* why) noexcept {
    // A message the C library holds from before is older than this refusal: it is taken and
    // dropped, so that a message it holds later is newer (dlerror() below).
    if (const Error error = nextError.load(std::memory_order_acquire)) (void)error();
    if (!file) file = "(the program itself)";
    // The reason comes whole; a long path gives way to it.
    constexpr int pathRoom = static_cast<int>(sizeof refusalText) - 200;
    const int length = static_cast<int>(std::strlen(file));
    std::snprintf(refusalText, sizeof refusalText, "%.*s%s: %s", length > pathRoom ? pathRoom : length, file,
                  length > pathRoom ? "..." : "", why);
    refusalPending = true;
    errno = EACCES;
    return nullptr;
}

/// Calls `open` with the library as the load rule has it (as named, or by the path it leads to),
/// or refuses it (null) when the rule refuses it or there is no loader to call.
template <class Call>
void* judged(const char* file, int mode, Lmid_t space, bool loaderFound, Call open) noexcept {
    using namespace TessivaneSensors::SealedProgramStart;
    // This call's outcome replaces an earlier refusal, as each of the C library's calls clears its
    // older message.
    refusalPending = false;
    if (!loaderFound) return refuse(file, "the load wall found no loader of the C library to hand it to");
    char resolved[PATH_MAX];
    switch (judgeLoad(file, mode, space, loadWallIsUp(), resolved)) {
        case Load::asGiven: return open(file);
        case Load::resolved: return open(resolved);
        case Load::refused:
            return refuse(file, "refused by the load wall: a sealed program loads a library by a path only when it "
                                "leads to a file only root can change, in a system library folder");
        case Load::outOfReach:
            return refuse(file, "refused by the load wall: a sealed program loads no library into a namespace of "
                                "its own, nor with RTLD_DEEPBIND");
    }
    return refuse(file, "refused by the load wall");
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* dlopen(const char* file, int mode) noexcept {
    findNext();
    const Open open = nextOpen.load(std::memory_order_relaxed);
    return judged(file, mode, LM_ID_BASE, open != nullptr, [&](const char* path) { return open(path, mode); });
}

__attribute__((visibility("default"))) void* dlmopen(Lmid_t space, const char* file, int mode) noexcept {
    findNext();
    const OpenIn open = nextOpenIn.load(std::memory_order_relaxed);
    return judged(file, mode, space, open != nullptr, [&](const char* path) { return open(space, path, mode); });
}

__attribute__((visibility("default"))) char* dlerror() noexcept {
    // The C library's message first: it names a failure since the last refusal (dlsym, dlvsym,
    // dlclose, dlinfo), which is newer; either is told once.
    findNext();
    const Error error = nextError.load(std::memory_order_acquire);
    char* const message = error ? error() : nullptr;
    const bool refused = refusalPending;
    refusalPending = false;
    return message || !refused ? message : refusalText;
}

}  // extern "C"

namespace TessivaneSensors::SealedProgramStart {

LoadWallEntries loadWallEntries() noexcept {
    return {reinterpret_cast<void*>(&::dlopen), reinterpret_cast<void*>(&::dlmopen),
            reinterpret_cast<void*>(&::dlerror)};
}

}  // namespace TessivaneSensors::SealedProgramStart
