#pragma once

// Helpers for tests that talk over real Unix-domain sockets: owned descriptors, connected pairs
// and listening sockets in short temp folders.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace TessivaneSensors::Testing {

/// One owned file descriptor, closed when the object goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

/// A connected pair of Unix-domain stream sockets (blocking, as socketpair makes them).
std::pair<UniqueFd, UniqueFd> socketPair();

/// A blocking Unix-domain stream socket listening at `path` (which must not exist yet).
UniqueFd listenAt(const std::filesystem::path& path, int backlog = 4);

/// Writes all of `bytes` to a blocking descriptor; throws on failure.
void writeAll(int fd, std::string_view bytes);

/// Everything a blocking descriptor yields until end of file (or an error).
std::string readToEnd(int fd);

/// The bytes waiting in a socket right now, without blocking and without consuming them.
std::string peekAvailable(int fd);

}  // namespace TessivaneSensors::Testing
