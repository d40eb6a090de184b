#pragma once

// Writing a whole buffer to a descriptor, however the kernel splits it.

#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace TessivaneSensors {

/// Writes every byte of `bytes` to `fd`, retrying interrupted and partial writes. False when a
/// write fails, with `errno` telling why (EIO when the descriptor accepts no byte at all).
inline bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace TessivaneSensors
