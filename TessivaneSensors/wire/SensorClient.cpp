#include "TessivaneSensors/wire/SensorClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/app/GroupContainer.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "TessivaneSensors/wire/SensorTransportSocket.h"

namespace TessivaneSensors::SensorClient {

namespace {

using Status = SensorClientResult::Status;

struct Reply {
    Status status;
    std::optional<std::string> payload;
};

Reply failed(Status status) { return {status, std::nullopt}; }

/// The text of the system error `error`.
std::string systemText(int error) { return std::generic_category().message(error); }

/// The address of the companion's socket in the group container; absent when there is none to
/// be had, with `why` naming the socket (or where it would have been) and what failed.
std::optional<sockaddr_un> companionAddress(Failure& why) {
    const GroupContainer::Lookup container = GroupContainer::find(SensorTransport::group);
    if (!container.expected.empty()) why.socketPath = (container.expected / SensorTransport::endpoint).string();
    if (!container.folder) {
        why.socketProblem = container.problem;
        return std::nullopt;
    }
    const std::optional<sockaddr_un> address = SensorTransport::address(why.socketPath);
    if (!address)
        why.socketProblem = "the path is longer than the " + std::to_string(SensorTransport::maximumPathBytes) +
                            " bytes a socket's path may have";
    return address;
}

/// Connects the non-blocking `socket` to `address` by `deadline`. Absent once connected; else
/// the status the exchange ends with.
std::optional<Status> connectBy(int socket, const sockaddr_un& address, double deadline, Failure& why) {
    // Linux refuses a non-blocking connect to a listener whose backlog is full with EAGAIN
    // instead of queueing it (EINPROGRESS): that companion is busy, not gone, so the attempt
    // is made again after short pauses until the deadline.
    int attempt;
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(20))) {
        attempt = ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (attempt == 0 || errno != EAGAIN) break;
        const double left = deadline - SensorTransport::systemUptime();
        if (!(left > 0)) {
            why.notTaken = true;  // its queue stayed full
            return Status::timeout;
        }
        std::this_thread::sleep_for(std::min<std::chrono::duration<double>>(pause, std::chrono::duration<double>(left)));
    }
    if (attempt == 0) return std::nullopt;
    const int error = errno;
    if (error == ENOENT || error == ECONNREFUSED) return Status::missing;
    if (error != EINPROGRESS) {
        why.socketProblem = systemText(error);
        return Status::timeout;
    }
    if (!SensorTransport::wait(socket, POLLOUT, deadline)) {
        why.notTaken = true;
        return Status::timeout;
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 || pending != 0) {
        why.socketProblem = systemText(pending != 0 ? pending : errno);
        return Status::unavailable;
    }
    return std::nullopt;
}

/// Checks that the server at the other end of the connected `socket` is the companion, and
/// records who it is in `companion`. Absent when it is; else the status the exchange ends with.
std::optional<Status> checkCompanion(int socket, double deadline, Failure& why,
                                     std::optional<PeerIdentity>& companion) {
    // The companion must prove who it is before it sees a single byte of the request, and
    // must still be that very process, running that program, once its reply is in.
    // The check runs right after connect, so the identity it finds when it begins is the record.
    // Part of the proof is holding its end of the connection, which it does only once it has
    // accepted: a companion that has not accepted by the deadline has stalled, and one that went
    // away before any rule judged it broke the connection before the request was sent. Neither
    // is a verdict on who it is; a refusal is one, even from a server that hung up since.
    // The check runs within the exchange's time: one that ends after the deadline, whatever it
    // found, ends the exchange as a timeout of this client's own, and nothing is sent.
    const double checking = SensorTransport::systemUptime();
    bool noVerdict = false, notAccepted = false;
    CodeSigningResult verdict;
    companion = SensorTransport::trustedPeerIdentity(socket, SensorTransport::companionID, deadline, noVerdict,
                                                     &notAccepted, &verdict);
    if (!companion && !noVerdict) {
        // Want of descriptors or memory is no verdict on the companion, only why none was made.
        if (verdict.passing()) {
            why.checkUnmadeFor = verdict.systemError;
        } else {
            why.refusal = verdict.error;
            why.refusalMessage = std::move(verdict.message);
        }
        return Status::untrusted;
    }
    if (notAccepted) {
        why.notTaken = true;
        return Status::timeout;
    }
    if (const double checked = SensorTransport::systemUptime(); !(checked < deadline)) {
        why.checkSeconds = checked - checking;
        return Status::timeout;
    }
    if (noVerdict) return Status::timeout;
    return std::nullopt;
}

/// Sends `request` to the checked `companion` and reads its one length-prefixed reply of at
/// most `maximum` bytes, all by `deadline`.
Reply converse(int socket, const PeerIdentity& companion, std::string_view request, std::int64_t maximum,
               double deadline) {
    if (!SensorTransport::send(socket, request, deadline, maximum)) return failed(Status::timeout);
    const std::optional<std::string> header =
        SensorTransport::receive(socket, 4, deadline, SensorTransport::maximumPacket);
    if (!header) return failed(Status::timeout);
    const std::optional<std::uint32_t> length = SensorTransport::headerLength(*header);
    if (!length || *length == 0 || static_cast<std::int64_t>(*length) > maximum) return failed(Status::invalid);
    std::optional<std::string> payload = SensorTransport::receive(socket, *length, deadline, maximum);
    if (!payload) return failed(Status::timeout);
    // A companion that exited once it had replied cannot show it did not exec another program
    // first: the reply is dropped, as the connection broke.
    bool gone = false;
    if (!SensorTransport::samePeer(companion, gone)) return failed(gone ? Status::timeout : Status::untrusted);
    return {Status::connected, std::move(payload)};
}

/// One exchange over a fresh connection: `request` out, one length-prefixed reply of at most
/// `maximum` bytes back. The payload is present only with `connected`. `why` receives what a
/// failed exchange met.
Reply exchange(std::string_view request, std::int64_t maximum, Failure& why) {
    why = Failure{};
    const std::optional<sockaddr_un> address = companionAddress(why);
    if (!address) return failed(Status::unavailable);

    // Made non-blocking and close-on-exec as it is created (what configuring it would do with
    // three more system calls); every write passes MSG_NOSIGNAL.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0) {
        why.socketProblem = "no socket: " + systemText(errno);
        return failed(Status::unavailable);
    }
    // One deadline bounds every wait of the exchange, and the check of the companion too.
    const double deadline = SensorTransport::systemUptime() + exchangeSeconds;
    if (const std::optional<Status> failure = connectBy(socket.get(), *address, deadline, why))
        return failed(*failure);
    std::optional<PeerIdentity> companion;
    if (const std::optional<Status> failure = checkCompanion(socket.get(), deadline, why, companion))
        return failed(*failure);
    return converse(socket.get(), *companion, request, maximum, deadline);
}

/// `exchange` for a caller that may not want the failure's details.
Reply exchange(std::string_view request, std::int64_t maximum, Failure* failure) {
    Failure ignored;
    return exchange(request, maximum, failure ? *failure : ignored);
}

/// Turns a reply into a typed result: `decode` gets the payload and the uptime after the
/// exchange; a payload it refuses makes the result `invalid`.
template <class Result, class Decode>
Result typedResult(Reply reply, Decode&& decode) {
    if (reply.status != Status::connected) return Result{reply.status, std::nullopt};
    auto value = decode(*reply.payload, SensorTransport::systemUptime());
    if (!value) return Result{Status::invalid, std::nullopt};
    return Result{Status::connected, std::move(value)};
}

/// The request word, the body's length as a 4-byte big-endian number, and the body.
std::string requestWithBody(std::string_view word, std::string_view body) {
    const auto header = SensorTransport::lengthHeader(static_cast<std::uint32_t>(body.size()));
    std::string request(word);
    request.append(header.data(), header.size());
    request.append(body);
    return request;
}

}  // namespace

SensorClientResult read(Failure* failure) {
    Reply reply =
        exchange(SensorTransport::extendedRequest, SensorTransport::maximumInventoryPacket, failure);
    if (reply.status == Status::unavailable || reply.status == Status::timeout)
        reply = exchange(SensorTransport::request, SensorTransport::maximumInventoryPacket, failure);
    return typedResult<SensorClientResult>(std::move(reply), [](std::string_view bytes, double now) {
        return SensorSnapshot::decode(bytes, now);
    });
}

AccessoryBatteryClientResult readAccessoryBatteries(Failure* failure) {
    return typedResult<AccessoryBatteryClientResult>(
        exchange(SensorTransport::accessoryBatteryRequest, SensorTransport::maximumPacket, failure),
        [](std::string_view bytes, double now) { return AccessoryBatterySnapshot::decode(bytes, now); });
}

ProcessDetailClientResult readProcesses(const std::vector<ProcessDetailRequest>& requests, Failure* failure) {
    if (failure) *failure = Failure{};
    const std::optional<std::string> body = ProcessDetailRequest::encode(requests);
    if (!body) return {Status::invalid, std::nullopt};
    return typedResult<ProcessDetailClientResult>(
        exchange(requestWithBody(SensorTransport::processRequest, *body),
                 SensorTransport::maximumPacket, failure),
        [&requests](std::string_view bytes, double now) {
            return ProcessDetailSnapshot::decode(bytes, now, requests);
        });
}

ProcessInventoryClientResult readInventory(Failure* failure) {
    return typedResult<ProcessInventoryClientResult>(
        exchange(SensorTransport::inventoryRequest, SensorTransport::maximumInventoryPacket, failure),
        [](std::string_view bytes, double now) { return ProcessInventorySnapshot::decode(bytes, now); });
}

AppQuitClientResult requestQuit(const AppQuitRequest& request, Failure* failure) {
    if (failure) *failure = Failure{};
    const std::optional<std::string> body = AppQuitRequest::encode(request);
    if (!body) return {Status::invalid, std::nullopt};
    return typedResult<AppQuitClientResult>(
        exchange(requestWithBody(SensorTransport::quitRequest, *body), SensorTransport::maximumPacket, failure),
        [&request](std::string_view bytes, double now) {
            return AppQuitResponse::decode(bytes, request, now);
        });
}

StorageDirectoryClientResult readStorage(const StorageDirectoryRequest& request, Failure* failure) {
    if (failure) *failure = Failure{};
    const std::optional<std::string> body = StorageDirectoryRequest::encode(request);
    if (!body) return {Status::invalid, std::nullopt};
    return typedResult<StorageDirectoryClientResult>(
        exchange(requestWithBody(SensorTransport::storageRequest, *body),
                 SensorTransport::maximumStoragePacket, failure),
        [&request](std::string_view bytes, double) {
            return StorageDirectorySnapshot::decode(bytes, request);
        });
}

}  // namespace TessivaneSensors::SensorClient
