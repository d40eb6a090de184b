#pragma once

// The transport of the local command server: the two private Unix sockets an application can
// offer, where they live, their address, the client connection and the one framing both use
// (a 4-byte big-endian length of 1 to 8388608, then exactly that many payload bytes; one frame
// each way per connection).
//
// The sockets live in a private folder of the per-user temporary directory:
// `$XDG_RUNTIME_DIR/<bundle id>/` when XDG_RUNTIME_DIR is absolute, the user's and private,
// else `~/.local/state/<bundle id>/`, in the user's own home, where no other user can make the
// folder first. Inside an application's own sandbox container the folder is "native-ai"
// instead. The folder is made 0700 when missing and refused, never repaired, when it is not a
// directory owned by this user and closed to everyone else; a socket path over 103 bytes (a
// long home folder) is refused before the folder is made.
//
// Every operation is synchronous, may block its thread, and throws `NativeAIError` with a fixed
// message. A read waits in the kernel until the whole length or payload is in (MSG_WAITALL), rather
// than coming back for each piece the peer's send buffer holds. Every descriptor made here is
// returned or closed before an error is thrown. Sends use MSG_NOSIGNAL, so a peer that went away
// never raises SIGPIPE. A frame read is held in page memory, given back to the system as soon as
// the frame is dropped, and a frame is written from its payload as it is, with no copy behind the
// length.

#include <sys/un.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/platform/PageMemory.h"

namespace TessivaneSensors::NativeAIChannel {

inline constexpr std::size_t maximumBytes = 8388608;
/// Seconds a client waits for the reply (receive time-out).
inline constexpr int clientReceiveTimeoutSeconds = 120;

enum class Endpoint {
    mcp,       ///< "s": MCP access by outside tool clients
    commands,  ///< "c": the application's own command line
};

/// "s" or "c": also the socket's file name.
std::string_view rawValue(Endpoint endpoint);
std::optional<Endpoint> endpoint(std::string_view rawValue);

/// The socket path of `endpoint` for the main bundle; creates the private folder when missing.
std::string socketPath(Endpoint endpoint);
/// The same for a given bundle identifier and temporary directory (tests, other callers).
std::string socketPath(Endpoint endpoint, const std::optional<std::string>& bundleIdentifier,
                       const std::string& temporaryDirectory);
/// The folder name inside `temporaryDirectory`: "native-ai" when it lies in the application's own
/// container (".../Containers/<bundle id>/..."), else the bundle identifier.
std::string folderName(const std::string& temporaryDirectory, const std::string& bundleIdentifier);
/// The per-user temporary directory described above; the user's state folder, when it is
/// the fallback, is made where missing.
std::string temporaryDirectory();

/// The zero-filled address of `path`; refused when path and its terminating zero pass 104 bytes.
sockaddr_un address(const std::string& path);
/// A connected blocking stream socket, owned by the caller, with a 120-second receive time-out.
int connect(const std::string& path);

/// A frame's payload: up to 8 MiB that come and go with every exchange.
using Payload = std::basic_string<char, std::char_traits<char>, PageMemory::Allocator<char>>;

Payload readFrame(int descriptor);

/// A payload read by the server: page memory read into as it is, with no zero-filling first
/// (8 MiB of writes, and of page faults, for nothing).
class Frame {
public:
    explicit Frame(std::uint32_t length)
        : bytes_(static_cast<char*>(PageMemory::allocate(length))), size_(length) {}
    Frame(Frame&& other) noexcept : bytes_(other.bytes_), size_(other.size_) {
        other.bytes_ = nullptr;
        other.size_ = 0;
    }
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;
    Frame& operator=(Frame&&) = delete;
    ~Frame() { PageMemory::deallocate(bytes_, size_); }

    char* data() { return bytes_; }
    std::size_t size() const { return size_; }
    operator std::string_view() const { return {bytes_, size_}; }

private:
    char* bytes_;
    std::size_t size_;
};

/// `readFrame` in two halves, as the server reads: the length (refused when 0 or over the
/// limit), then the payload into a `Frame`.
std::uint32_t readLength(int descriptor);
Frame readPayload(int descriptor, std::uint32_t length);
void writeFrame(std::string_view payload, int descriptor);
/// `writeFrame` but for the frame's last byte, which it gives back unsent once the socket has
/// room for it (waiting no longer than the socket's send time-out): the server sends that byte
/// in the step that ends the connection's bookkeeping (`sendLastByte`).
char writeFrameButLastByte(std::string_view payload, int descriptor);
/// Sends the one byte without waiting; after `writeFrameButLastByte` there is room for it.
void sendLastByte(char byte, int descriptor);
/// One request and its reply, as a client asks: `writeFrame`, then `readFrame`. A server that
/// refuses the connection (for want of a thread, say) sends its reply and closes at once, so a
/// request still being written cannot be sent in full; the reply that came first is then the
/// answer, and without one the send's failure stands.
Payload request(std::string_view payload, int descriptor);

}  // namespace TessivaneSensors::NativeAIChannel
