#include "TessivaneSensors/commands/NativeAIChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/platform/HomeFolder.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/app/ApplicationSupport.h"

namespace TessivaneSensors::NativeAIChannel {
namespace {

constexpr std::size_t pathFieldBytes = 104;

/// Makes `path` 0700 when it is missing (another process making it meanwhile is fine), then
/// requires it to be private.
void preparePrivateFolder(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno != ENOENT) throw NativeAIError("Could not create the private MCP directory.");
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
            throw NativeAIError("Could not create the private MCP directory.");
    }
    if (!HomeFolder::isPrivateFolder(path)) throw NativeAIError("The MCP connection directory is not private.");
}

std::string withTrailingSlash(std::string path) {
    if (path.empty() || path.back() != '/') path += '/';
    return path;
}

/// Reads `count` bytes. One call waits in the kernel for all of them (MSG_WAITALL), rather than
/// coming back for each piece the peer's send buffer holds; it ends early only for a signal, a
/// receive time-out, a shutdown or the peer's end, and then the loop takes what came.
void readExactly(int descriptor, char* buffer, std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        ssize_t got = ::recv(descriptor, buffer + done, count - done, MSG_WAITALL);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw NativeAIError("The MCP connection closed or timed out.");
        done += static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string_view rawValue(Endpoint endpoint) { return endpoint == Endpoint::mcp ? "s" : "c"; }

std::optional<Endpoint> endpoint(std::string_view raw) {
    if (raw == "s") return Endpoint::mcp;
    if (raw == "c") return Endpoint::commands;
    return std::nullopt;
}

std::string folderName(const std::string& temporaryDirectory, const std::string& bundleIdentifier) {
    if (temporaryDirectory.find("/Containers/" + bundleIdentifier + "/") != std::string::npos) return "native-ai";
    return bundleIdentifier;
}

std::string temporaryDirectory() {
    // The user's private runtime folder, else the state folder in the user's home, where no
    // other user can make the socket folder first (as anyone can with a name in /tmp, and so keep
    // the server from ever starting): the group container's base too.
    const std::optional<std::filesystem::path> base = HomeFolder::rendezvousBase();
    if (!base) throw NativeAIError("Could not create the private MCP directory.");
    return withTrailingSlash(base->string());
}

std::string socketPath(Endpoint endpoint) {
    std::optional<std::string> identifier = ApplicationSupport::mainBundleIdentifier();
    if (!identifier || identifier->empty()) throw NativeAIError("The installed app bundle is required for MCP.");
    return socketPath(endpoint, identifier, temporaryDirectory());
}

std::string socketPath(Endpoint endpoint, const std::optional<std::string>& bundleIdentifier,
                       const std::string& temporaryDirectory) {
    if (!bundleIdentifier || bundleIdentifier->empty())
        throw NativeAIError("The installed app bundle is required for MCP.");
    const std::string base = withTrailingSlash(temporaryDirectory);
    const std::string folder = base + folderName(base, *bundleIdentifier);
    std::string path = folder + "/" + std::string(rawValue(endpoint));
    if (path.size() > pathFieldBytes - 1) throw NativeAIError("The private MCP socket path is too long.");
    preparePrivateFolder(folder);
    return path;
}

sockaddr_un address(const std::string& path) {
    if (path.size() + 1 > pathFieldBytes) throw NativeAIError("MCP socket path is too long.");
    sockaddr_un result{};
    result.sun_family = AF_UNIX;
    std::memcpy(result.sun_path, path.data(), path.size());
    return result;
}

int connect(const std::string& path) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) throw NativeAIError("Could not create the MCP connection.");
    const sockaddr_un target = address(path);
    int result;
    do {
        result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
    } while (result != 0 && errno == EINTR);
    if (result != 0) throw NativeAIError("Open the app before using commands. Enable MCP access for --mcp.");
    timeval timeout{clientReceiveTimeoutSeconds, 0};
    (void)::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return socket.release();
}

std::uint32_t readLength(int descriptor) {
    unsigned char prefix[4];
    readExactly(descriptor, reinterpret_cast<char*>(prefix), sizeof prefix);
    const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                                 (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
    if (length == 0 || length > maximumBytes) throw NativeAIError("MCP message exceeds the size limit.");
    return length;
}

Frame readPayload(int descriptor, std::uint32_t length) {
    Frame frame(length);
    readExactly(descriptor, frame.data(), frame.size());
    return frame;
}

Payload readFrame(int descriptor) {
    Payload payload(readLength(descriptor), '\0');
    readExactly(descriptor, payload.data(), payload.size());
    return payload;
}

namespace {

/// Sends the frame of `payload` up to (not including) byte `end` of it, counting the 4-byte
/// length: the length and the payload go out as one stream of bytes, gathered from where they are.
void sendFrameUpTo(std::string_view payload, int descriptor, std::size_t end) {
    if (payload.empty() || payload.size() > maximumBytes) throw NativeAIError("MCP message exceeds the size limit.");
    const auto length = static_cast<std::uint32_t>(payload.size());
    const char prefix[4] = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                            static_cast<char>(length >> 8), static_cast<char>(length)};
    std::size_t sent = 0;
    while (sent < end) {
        iovec parts[2];
        msghdr message{};
        message.msg_iov = parts;
        if (sent < sizeof prefix) {
            parts[0] = {const_cast<char*>(prefix) + sent, sizeof prefix - sent};
            parts[1] = {const_cast<char*>(payload.data()), end - sizeof prefix};
            message.msg_iovlen = 2;
        } else {
            parts[0] = {const_cast<char*>(payload.data()) + (sent - sizeof prefix), end - sent};
            message.msg_iovlen = 1;
        }
        ssize_t result = ::sendmsg(descriptor, &message, MSG_NOSIGNAL);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) throw NativeAIError("MCP message could not be sent.");
        sent += static_cast<std::size_t>(result);
    }
}

}  // namespace

void writeFrame(std::string_view payload, int descriptor) {
    sendFrameUpTo(payload, descriptor, sizeof(std::uint32_t) + payload.size());
}

char writeFrameButLastByte(std::string_view payload, int descriptor) {
    sendFrameUpTo(payload, descriptor, sizeof(std::uint32_t) + payload.size() - 1);
    // Room for one more byte, waited for as long as a blocking send would wait (the socket's
    // send time-out; none: until the peer reads or the socket is shut down).
    timeval timeout{};
    socklen_t size = sizeof timeout;
    int milliseconds = -1;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &timeout, &size) == 0 && (timeout.tv_sec || timeout.tv_usec))
        milliseconds = static_cast<int>(timeout.tv_sec * 1000 + (timeout.tv_usec + 999) / 1000);
    pollfd room{descriptor, POLLOUT, 0};
    int ready;
    while ((ready = ::poll(&room, 1, milliseconds)) < 0 && errno == EINTR) {
    }
    if (ready != 1 || !(room.revents & POLLOUT) || (room.revents & (POLLERR | POLLHUP)))
        throw NativeAIError("MCP message could not be sent.");
    return payload.back();
}

void sendLastByte(char byte, int descriptor) {
    ssize_t result;
    while ((result = ::send(descriptor, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (result != 1) throw NativeAIError("MCP message could not be sent.");
}

Payload request(std::string_view payload, int descriptor) {
    try {
        writeFrame(payload, descriptor);
    } catch (const NativeAIError&) {
        char first;
        ssize_t waiting;
        while ((waiting = ::recv(descriptor, &first, 1, MSG_PEEK | MSG_DONTWAIT)) < 0 && errno == EINTR) {
        }
        if (waiting != 1) throw;
    }
    return readFrame(descriptor);
}

}  // namespace TessivaneSensors::NativeAIChannel
