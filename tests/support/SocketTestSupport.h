#pragma once

// Helpers for tests that talk over real Unix-domain sockets: connected pairs, listening sockets
// in short temp folders and small blocking read/write helpers.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors::Testing {

/// A connected pair of Unix-domain stream sockets (blocking, as socketpair makes them).
std::pair<UniqueFd, UniqueFd> socketPair();

/// A blocking Unix-domain stream socket bound at `path` (which must not exist yet), listening
/// with `backlog` unless `backlog` is negative.
UniqueFd listenAt(const std::filesystem::path& path, int backlog = 4);

/// Writes all of `bytes` to a blocking descriptor; throws on failure.
void writeAll(int fd, std::string_view bytes);

/// Everything a blocking descriptor yields until end of file (or an error).
std::string readToEnd(int fd);

/// The bytes waiting in a socket right now, without blocking and without consuming them.
std::string peekAvailable(int fd);

/// Sends `line` to the socket peer program (tools/tessivane-socket-peer) at the other end of
/// `connection` and waits for its answer, "done" when it did what the line asks ("unsent" or
/// "no answer" when the exchange itself failed).
std::string askPeer(int connection, const std::string& line);

}  // namespace TessivaneSensors::Testing
