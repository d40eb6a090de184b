#pragma once

// Running out of descriptors (EMFILE: this process has as many open as its limit allows;
// ENFILE: the whole system has) is a state of the machine, not a fault of what was being read,
// verified or connected to. Code that turns failures into refusals ("untrusted", "not the
// user's own", "could not connect") passes this one on as itself, as a `std::system_error` with
// its errno, so that it is reported for what it is and nothing is taken for hostile.
//
// Running out of memory (ENOMEM from a system call that opens, examines or maps a file) is the
// same kind of passing state; code that reads it so too asks `isResourceExhaustion`.

#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>

namespace TessivaneSensors {

/// Whether `error` (an errno value) says that no descriptor is left.
inline bool isDescriptorExhaustion(int error) { return error == EMFILE || error == ENFILE; }

/// Whether `error` (an errno value) says that no descriptor or no memory is left: a failure
/// that passes, which says nothing of what was being read, and which is never remembered.
inline bool isResourceExhaustion(int error) { return isDescriptorExhaustion(error) || error == ENOMEM; }

/// Why a check (or what `forWhat` names) could not be made for want of descriptors (`error`
/// EMFILE or ENFILE), in words that name the limit: "the system has none left", or "this <who>
/// may have N open at once (ulimit -n), too few for the check".
inline std::string whyDescriptorsShort(int error, std::string_view who, std::string_view forWhat = "for the check") {
    if (error == ENFILE) return "the system has none left";
    rlimit limit{};
    const bool known = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
    return "this " + std::string(who) + " may have " + (known ? std::to_string(limit.rlim_cur) : "too few") +
           " open at once (ulimit -n), too few " + std::string(forWhat);
}

/// Throws `std::system_error(error, generic, what)` when `error` says that no descriptor is left.
inline void throwIfDescriptorsExhausted(int error, const std::string& what) {
    if (isDescriptorExhaustion(error)) throw std::system_error(error, std::generic_category(), what);
}

}  // namespace TessivaneSensors
