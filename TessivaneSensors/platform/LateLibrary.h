#pragma once

// A shared library opened on first use. The program calls the library's own C functions, but is
// not linked against it: a file of forwarding definitions (CurlLibrary.cpp, IcuLibrary.cpp, each
// with its table of functions from LateLibraryFunctions.h) defines those names, and the first
// call opens the library with dlopen and resolves every function the program uses, all or
// nothing. A process that never needs the library never maps it, nor its dependencies, nor pays
// for their relocations at start.
//
// The library is opened by its absolute path in the system library folder the build found it in,
// and only when the peer check would accept it there (a file only root can change, in folders
// only root can change; see SystemLibrary.h); so is every library it needs that is not
// loaded yet, found beside the library that needs it (or in the same folder below the other of
// /lib and /usr/lib) and opened before it. Such a library must name itself (DT_SONAME) by the
// name it is needed by, the only name under which the loader takes it for the needed one without
// a search; whether one is loaded already is read from what is loaded, never asked of the loader
// by name. Nothing is ever looked up by file name alone, which LD_LIBRARY_PATH would steer: a
// sealed program started with it must not map, nor even open, a user's file late, after its peer
// has checked it.
//
// A library that cannot be opened, or lacks one of the functions, is reported once to the system
// log with the loader's reason; from then on every forwarded call fails the way the library
// reports failures of its own (an error status, a null result), so callers need nothing extra.
// A library that could not be opened for want of descriptors or memory fails only the calls made
// meanwhile: the next use tries again, so a process that ran short for a moment gets it back.
//
// An instance lives as long as the process (a `NeverDestroyed`), since a pool thread may still
// call through it while `main` returns and static objects are torn down.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace TessivaneSensors {

class LateLibrary {
public:
    /// Nothing is opened yet. `path` is the library's absolute path (a folder of the system's and
    /// its file name, such as "/usr/lib/x86_64-linux-gnu/libcurl.so.4"); `names` lists every
    /// function the program calls, as exported.
    LateLibrary(const char* path, std::span<const char* const> names);
    LateLibrary(const LateLibrary&) = delete;
    LateLibrary& operator=(const LateLibrary&) = delete;

    /// The entry points in the order of `names`, opening the library on the first call; null
    /// when the library is unavailable. Thread-safe; the library stays open for the whole process.
    void* const* entries();

    /// The entry point at `index` of `names`, as a pointer to `Function`; null when the library
    /// is unavailable.
    template <class Function>
    Function* entry(std::size_t index) {
        void* const* all = entries();
        return all ? reinterpret_cast<Function*>(all[index]) : nullptr;
    }

    /// Whether the library has been opened (by a call made so far).
    bool isLoaded() const;

    /// Why the library is unavailable ("libicuuc.so.72: cannot open shared object file: ..."),
    /// after a failed use; empty otherwise.
    std::string error() const;

private:
    enum State { untried, loaded, failed, failedForNow };
    State open();

    const char* path_;
    std::span<const char* const> names_;
    mutable std::mutex opening_;
    std::atomic<State> state_{untried};
    // Written once, before `state_` becomes `loaded`; read only after it has.
    std::vector<void*> entries_;
    std::string error_;  // guarded by `opening_`
};

}  // namespace TessivaneSensors
