/*
 * Passes one descriptor at a time over a Unix socket as SCM_RIGHTS data beside a single byte. Both
 * directions build the same Message, whose msghdr points into its own fields, which is why copying
 * it is deleted. Each side retries after EINTR and fails unless exactly one byte moved.
 */
#include "tools/support/DescriptorPassing.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace TessivaneSensors {
namespace {

/// A one-byte message with room for one descriptor.
struct Message {
    char byte = 0;
    iovec data{&byte, 1};
    // The alignment lets CMSG_FIRSTHDR and CMSG_DATA read this buffer as a header with room for
    // one int.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};

    Message() {
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
};

}  // namespace

bool sendDescriptor(int channel, int descriptor, char byte) {
    Message message;
    message.byte = byte;
    cmsghdr* header = CMSG_FIRSTHDR(&message.header);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    ssize_t sent;
    do {
        // MSG_NOSIGNAL makes a closed peer a failed call rather than SIGPIPE.
        sent = ::sendmsg(channel, &message.header, MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == 1;
}

UniqueFd receiveDescriptor(int channel) {
    Message message;
    ssize_t got;
    do {
        got = ::recvmsg(channel, &message.header, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got != 1) return UniqueFd();
    const cmsghdr* header = CMSG_FIRSTHDR(&message.header);
    // Anything but one SCM_RIGHTS header carrying exactly one int yields an empty UniqueFd.
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len != CMSG_LEN(sizeof(int)))
        return UniqueFd();
    int descriptor = -1;
    std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
    return UniqueFd(descriptor);
}

}  // namespace TessivaneSensors
