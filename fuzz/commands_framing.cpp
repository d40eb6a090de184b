// The command sockets' framing (a 4-byte big-endian length of 1 to 8388608, then exactly that
// many bytes), over a real Unix socket pair, with any bytes the other end may send before it
// goes away: a reader gets exactly the framed payload or the channel's own error, never more or
// fewer bytes, never a crash; a frame written with any payload reads back byte for byte; a
// reply's payload is JSON the command line can read or a clean refusal.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/commands/NativeAIChannel.h"
#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/platform/UniqueFd.h"

using namespace TessivaneSensors;

namespace {

struct Pair {
    UniqueFd writer;
    UniqueFd reader;
};

Pair socketPair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    // Room for the largest input and its prefix, so that writing never waits for the reader.
    const int bytes = 1 << 20;
    (void)::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    (void)::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    return Pair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

void sendAll(int descriptor, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) std::abort();
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// The payload a well-behaved reader takes from `bytes`, or absent when they hold no whole frame.
std::optional<std::string_view> framed(std::string_view bytes) {
    if (bytes.size() < 4) return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    if (length == 0 || length > NativeAIChannel::maximumBytes || bytes.size() - 4 < length) return std::nullopt;
    return bytes.substr(4, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // Raw bytes from a peer that then closes its end.
    {
        Pair pair = socketPair();
        sendAll(pair.writer.get(), bytes);
        ::shutdown(pair.writer.get(), SHUT_WR);
        std::optional<std::string> payload;
        try {
            payload = std::string(NativeAIChannel::readFrame(pair.reader.get()));
        } catch (const NativeAIError&) {
        }
        if (payload != framed(bytes)) std::abort();
        if (payload) {
            try {
                // The JSON form writes a whole double as an integer (1.0 and 3e7 as 1 and
                // 30000000), so the kind of such a number does not survive the text; the text
                // itself must: what is written reads back as a value written the same way.
                const std::string text = NativeAIValue::parse(*payload).encode();
                if (NativeAIValue::parse(text).encode() != text) std::abort();
            } catch (const JsonDecodeError&) {
            }
        }
    }

    // The same bytes as a payload, written and read back.
    {
        Pair pair = socketPair();
        bool written = true;
        try {
            NativeAIChannel::writeFrame(bytes, pair.writer.get());
        } catch (const NativeAIError&) {
            written = false;
        }
        if (written != !bytes.empty()) std::abort();
        ::shutdown(pair.writer.get(), SHUT_WR);
        if (written && NativeAIChannel::readFrame(pair.reader.get()) != bytes) std::abort();
    }
    return 0;
}
