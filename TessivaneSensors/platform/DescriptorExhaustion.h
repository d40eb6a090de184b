#pragma once

// Running out of descriptors (EMFILE: this process has as many open as its limit allows;
// ENFILE: the whole system has) is a state of the machine, not a fault of what was being read,
// verified or connected to. Code that turns failures into refusals ("untrusted", "not the
// user's own", "could not connect") passes this one on as itself, as a `std::system_error` with
// its errno, so that it is reported for what it is and nothing is taken for hostile.

#include <cerrno>
#include <string>
#include <system_error>

namespace TessivaneSensors {

/// Whether `error` (an errno value) says that no descriptor is left.
inline bool isDescriptorExhaustion(int error) { return error == EMFILE || error == ENFILE; }

/// Throws `std::system_error(error, generic, what)` when `error` says that no descriptor is left.
inline void throwIfDescriptorsExhausted(int error, const std::string& what) {
    if (isDescriptorExhaustion(error)) throw std::system_error(error, std::generic_category(), what);
}

}  // namespace TessivaneSensors
