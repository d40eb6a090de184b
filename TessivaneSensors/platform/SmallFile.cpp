#include "TessivaneSensors/platform/SmallFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors::SmallFile {
namespace {

// Reads into `out`, whose size on return is the length read. On failure `*error`, when given, is
// the read's error, or EFBIG for a file over `limit`.
bool readInto(int fd, std::size_t limit, Reads reads, std::string& out, int* error = nullptr) {
    const auto fail = [&](int why) {
        if (error) *error = why;
        return false;
    };
    // Room for one byte beyond the limit, so that an oversized file is recognised in the same
    // reads; attribute files report a size of 4096 whatever they hold, so st_size is no guide.
    // (`resize` within the string's capacity allocates nothing, so a kept buffer is reused.)
    out.resize(std::min<std::size_t>(limit + 1, std::max<std::size_t>(out.capacity(), 4096)));
    std::size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (out.size() > limit) return fail(EFBIG);
            out.resize(std::min(limit + 1, out.size() * 2));
        }
        const std::size_t asked = out.size() - used;
        const ssize_t got = ::read(fd, out.data() + used, asked);
        if (got < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
        if (used > limit) return fail(EFBIG);
        if (reads == Reads::oneRecord && static_cast<std::size_t>(got) < asked) break;
    }
    out.resize(used);
    return true;
}

std::optional<std::string> readAll(int fd, std::size_t limit, Reads reads, int* error = nullptr) {
    std::string out;
    if (!readInto(fd, limit, reads, out, error)) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> read(const char* path, std::size_t limit, int& error, Reads reads) {
    int why = 0;
    std::optional<std::string> bytes;
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat info {};
    if (!fd || ::fstat(fd.get(), &info) != 0)
        why = errno;
    else if (!S_ISREG(info.st_mode))
        why = EINVAL;
    else
        bytes = readAll(fd.get(), limit, reads, &why);
    error = bytes ? 0 : why;
    return bytes;
}

std::optional<std::string> read(const char* path, std::size_t limit, Reads reads) {
    int ignored = 0;
    return read(path, limit, ignored, reads);
}

std::optional<std::string> readOpen(int fd, std::size_t limit, Reads reads) { return readAll(fd, limit, reads); }

std::optional<std::string> readOpen(int fd, std::size_t limit, std::error_code& error, Reads reads) {
    int why = 0;
    std::optional<std::string> bytes = readAll(fd, limit, reads, &why);
    error = bytes ? std::error_code() : std::error_code(why, std::generic_category());
    return bytes;
}

std::optional<std::string> readAt(int directory, const char* name, std::size_t limit, Reads reads) {
    UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    return readAll(fd.get(), limit, reads);
}

std::optional<std::string_view> readOpen(int fd, std::size_t limit, Reads reads, std::string& buffer) {
    if (!readInto(fd, limit, reads, buffer)) return std::nullopt;
    return std::string_view(buffer);
}

std::optional<std::string_view> readAt(int directory, const char* name, std::size_t limit, Reads reads,
                                       std::string& buffer) {
    UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    return readOpen(fd.get(), limit, reads, buffer);
}

}  // namespace TessivaneSensors::SmallFile
