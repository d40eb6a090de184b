#pragma once

// Whether a failure was a want of threads, descriptors or memory: a state of the machine that
// passes, which a server reports in words a person can act on ("try again", "raise the limit")
// rather than in the text of the C++ exception that carried it.

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/error.hpp>

#include "TessivaneSensors/platform/DescriptorExhaustion.h"

namespace TessivaneSensors {

enum class ResourceShortage { threads, descriptors, memory };

/// The shortage `failure` stands for: `std::bad_alloc` and ENOMEM are memory, EMFILE and ENFILE
/// descriptors, and EAGAIN (what `std::thread` and the thread pool throw when no thread can be
/// made) threads; none for anything else.
inline std::optional<ResourceShortage> resourceShortage(const std::exception_ptr& failure) {
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const std::bad_alloc&) {
        return ResourceShortage::memory;
    } catch (const std::system_error& error) {
        // Errno values, as the C++ library gives them or as the event loop's (asio's) own does.
        const std::error_code code = error.code();
        if (code.category() != std::generic_category() && code.category() != std::system_category() &&
            code.category() != asio::error::get_system_category())
            return std::nullopt;
        if (isDescriptorExhaustion(code.value())) return ResourceShortage::descriptors;
        if (code.value() == ENOMEM) return ResourceShortage::memory;
        if (code.value() == EAGAIN) return ResourceShortage::threads;
    } catch (...) {
    }
    return std::nullopt;
}

/// "threads", "descriptors" or "memory".
inline std::string_view resourceShortageName(ResourceShortage shortage) {
    switch (shortage) {
    case ResourceShortage::threads:
        return "threads";
    case ResourceShortage::descriptors:
        return "descriptors";
    case ResourceShortage::memory:
        break;
    }
    return "memory";
}

/// Why something could not be had for want of `shortage`, in words a person can act on.
inline std::string resourceShortageText(ResourceShortage shortage) {
    if (shortage == ResourceShortage::threads)
        return "no thread could be made (this user, or the service it runs in, runs as many processes and threads "
               "as its limit allows: ulimit -u, or a pids limit)";
    return "for want of " + std::string(resourceShortageName(shortage));
}

}  // namespace TessivaneSensors
