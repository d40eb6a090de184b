/*
 * Reads a small kernel file whole through one descriptor, which UniqueFd closes on every return.
 * The entry points choose between opening by path and openat against a directory (refusing a
 * symbolic link in the last component). They also choose between reading to end of file and
 * reading one record, and all of them end in `readAll`.
 */
#include "TessivaneSensors/platform/process/ProcFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors::ProcFile {
namespace {

// Reads 4096-byte chunks until read returns 0. A file over `limit` is absent, not cut: with a
// 65536 limit, the chunk that would pass 65536 bytes returns nullopt.
std::optional<std::string> readAll(int fd, std::size_t limit, bool oneRecord = false) {
    std::string out;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        // An empty file gives empty text, not absence.
        if (n == 0) return out;
        if (out.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        out.append(buffer, static_cast<std::size_t>(n));
        // A short read ends a one-record file, sparing the read that would return 0; a record of
        // exactly 4096 bytes reads on.
        if (oneRecord && static_cast<std::size_t>(n) < sizeof buffer) return out;
    }
}

}  // namespace

std::optional<std::string> read(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    return readAll(fd.get(), limit);
}

std::optional<std::string> readAt(int directory, const char* name, std::size_t limit) {
    UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    return readAll(fd.get(), limit);
}

std::optional<std::string> readRecordAt(int directory, const char* name, std::size_t limit) {
    UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    return readAll(fd.get(), limit, true);
}

std::optional<std::string> readRecord(const std::string& path, std::size_t limit) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::nullopt;
    return readAll(fd.get(), limit, true);
}

}  // namespace TessivaneSensors::ProcFile
