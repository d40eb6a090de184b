#include "TessivaneSensors/platform/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace TessivaneSensors::RandomBytes {

void fill(std::span<std::uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        // Requests of up to 256 bytes are answered whole once the generator is seeded; longer
        // ones may come back short, and a signal may cut any of them.
        const ssize_t n = ::getrandom(out.data() + filled, out.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::system_category(), "no random bytes");
        }
        filled += static_cast<std::size_t>(n);
    }
}

}  // namespace TessivaneSensors::RandomBytes
