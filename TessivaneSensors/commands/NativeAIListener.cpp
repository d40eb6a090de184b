#include "TessivaneSensors/commands/NativeAIListener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <future>
#include <utility>

#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/AcceptFailure.h"
#include "TessivaneSensors/platform/FailureText.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/WriteAll.h"
#include "TessivaneSensors/platform/runtime/ReadinessSource.h"
#include "TessivaneSensors/platform/runtime/ShortTimeSlices.h"
#include "TessivaneSensors/platform/runtime/Task.h"

namespace TessivaneSensors {

struct NativeAIListener::Peer {
    UUID token;
    TaskHandle task;
};

namespace {

const SerialQueue& acceptQueue() {
    static const NeverDestroyed<SerialQueue> queue("native-ai.accept");
    return *queue;
}

/// Open connections per endpoint, across every listener of the process; accept queue only.
std::map<NativeAIChannel::Endpoint, int>& connectionCounts() {
    static NeverDestroyed<std::map<NativeAIChannel::Endpoint, int>> counts;
    return *counts;
}

void writeStandardError(const std::string& line) { (void)writeAll(STDERR_FILENO, line); }

/// What the "MCP connection: " line says of a failure that is no shortage.
std::string connectionFailure(const std::exception_ptr& failure) {
    return failureText(failure, "The connection failed.");
}

/// Sends the error reply that a failure inside the dispatcher gets (-32602, id null: no request
/// was read), made without the encoder and its threads. It fits in an empty socket's buffer, so
/// it is sent without waiting, and dropped when it does not go.
void sendRefusal(int connection, ResourceShortage shortage) noexcept try {
    const std::string payload = NativeAIListener::shortageReply(shortage, std::nullopt);
    std::string frame(4, '\0');
    const auto length = static_cast<std::uint32_t>(payload.size());
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * (3 - i))) & 0xff);
    frame += payload;
    (void)::send(connection, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
} catch (...) {
}

/// The errno of a listening socket that failed (`listenerFailure`), else 0; asked without waiting.
int failedListener(int descriptor) {
    pollfd entry{descriptor, POLLIN | POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) <= 0) return 0;
    return listenerFailure(descriptor, entry.revents);
}

bool isOwnSocket(const std::string& path, std::uint64_t inode) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid() &&
           info.st_ino == inode;
}

timeval timeoutOf(double seconds) {
    const double whole = std::floor(seconds);
    return timeval{static_cast<time_t>(whole), static_cast<suseconds_t>((seconds - whole) * 1e6)};
}

/// A request or reply above this many bytes is large work: once it has ended, page memory is
/// told, so that what it took, in page memory and in the C library's heap, goes back soon.
constexpr std::size_t largeWorkBytes = 1024 * 1024;

}  // namespace

NativeAIListener::NativeAIListener(NativeAIChannel::Endpoint endpoint, Reply reply, Timing timing,
                                   const TestHooks* hooks)
    : endpoint_(endpoint), reply_(std::move(reply)), timing_(timing), hooks_(hooks ? *hooks : TestHooks{}) {}

std::shared_ptr<NativeAIListener> NativeAIListener::make(const std::string& path, NativeAIChannel::Endpoint endpoint,
                                                         Reply reply, Timing timing, const TestHooks* hooks) {
    std::shared_ptr<NativeAIListener> listener(new NativeAIListener(endpoint, std::move(reply), timing, hooks));
    listener->claim(path);
    return listener;
}

NativeAIListener::~NativeAIListener() {
    // A listener that was never started still owns its descriptor; a started one hands it to
    // its source's cancel handler.
    if (!started_ && descriptor_ >= 0) ::close(descriptor_);
}

void NativeAIListener::claim(const std::string& path) {
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) != 0) {
        if (errno != ENOENT) throw NativeAIError("Could not inspect the MCP connection path.");
    } else {
        if (!S_ISSOCK(existing.st_mode) || existing.st_uid != ::geteuid())
            throw NativeAIError("Unsafe existing MCP connection path.");
        int probeConnect;
        int probeError;
        {
            UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!probe || ::fcntl(probe.get(), F_SETFL, O_NONBLOCK) != 0)
                throw NativeAIError("Could not check the existing MCP listener.");
            const sockaddr_un target = NativeAIChannel::address(path);
            probeConnect = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target);
            probeError = errno;
        }
        if (probeConnect == 0) throw NativeAIError("Another app instance already owns the MCP connection.");
        struct stat again {};
        if (probeError != ECONNREFUSED || ::lstat(path.c_str(), &again) != 0 || !S_ISSOCK(again.st_mode) ||
            again.st_uid != existing.st_uid || again.st_ino != existing.st_ino || ::unlink(path.c_str()) != 0)
            throw NativeAIError("The existing MCP connection cannot be safely retired.");
    }

    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) throw NativeAIError("Could not create the MCP listener.");
    const sockaddr_un target = NativeAIChannel::address(path);
    struct stat bound {};
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 ||
        ::lstat(path.c_str(), &bound) != 0)
        throw NativeAIError("Could not bind the private MCP listener.");
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(socket.get(), backlog) != 0 ||
        ::fcntl(socket.get(), F_SETFL, O_NONBLOCK) != 0) {
        socket.reset();
        if (isOwnSocket(path, bound.st_ino)) ::unlink(path.c_str());
        throw NativeAIError("Could not prepare the private MCP listener.");
    }
    descriptor_ = socket.release();
    path_ = path;
    inode_ = bound.st_ino;
}

void NativeAIListener::start() {
    if (started_ || stopped_) return;
    started_ = true;
    const int descriptor = descriptor_;
    std::shared_ptr<NativeAIListener> self = shared_from_this();
    source_ = std::make_shared<ReadinessSource>(
        descriptor, acceptQueue(), [self] { self->acceptLoop(); }, [descriptor] { ::close(descriptor); });
    source_->resume();
}

int NativeAIListener::activeConnections(NativeAIChannel::Endpoint endpoint) {
    return acceptQueue().sync([endpoint] {
        auto it = connectionCounts().find(endpoint);
        return it == connectionCounts().end() ? 0 : it->second;
    });
}

void NativeAIListener::acceptLoop() {
    for (;;) {
        if (stopped_) return;
        int accepted = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
        if (accepted < 0) {
            const int error = errno;
            switch (acceptFailure(error)) {
            case AcceptFailure::goOn:
                if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
                // Nothing pending; unless the socket itself failed (one that was shut down stays
                // readable and answers only EAGAIN), the source calls again when a client comes.
                if (const int failed = failedListener(descriptor_); failed != 0) {
                    end(failed);
                    return;
                }
                return;
            case AcceptFailure::pause:
                // The pending connection keeps the socket readable: paused rather than spun on.
                source_->pause(timing_.exhaustionPauseSeconds);
                if (pauseNotice_.paused())
                    writeStandardError("MCP connection: " + acceptPausedText(acceptPauseReason(error, "application")) +
                                       "\n");
                return;
            case AcceptFailure::end:
                end(error);
                return;
            }
        }
        pauseNotice_.accepted();
        UniqueFd connection(accepted);
        const int flags = ::fcntl(accepted, F_GETFL);
        ucred peer{};
        socklen_t peerLength = sizeof peer;
        const auto counted = connectionCounts().find(endpoint_);
        const int open = counted == connectionCounts().end() ? 0 : counted->second;
        if (flags < 0 || ::fcntl(accepted, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
            ::getsockopt(accepted, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0 ||
            peerLength != sizeof peer || peer.uid != ::geteuid() || open >= maximumConnectionsPerEndpoint)
            continue;  // closed without a word
        admit(std::move(connection));
    }
}

void NativeAIListener::admit(UniqueFd connection) {
    const int accepted = connection.get();
    QueueTimer readDeadline;
    bool entered = false;
    try {
        const UUID token = UUID::random();
        auto entry = std::make_shared<Peer>(Peer{token, TaskHandle()});
        peers_[accepted] = entry;
        entered = true;
        ++connectionCounts()[endpoint_];
        const timeval timeout = timeoutOf(timing_.ioDeadlineSeconds);
        (void)::setsockopt(accepted, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        (void)::setsockopt(accepted, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);

        // The read's deadline counts from now, however long the task takes to start. The entry
        // stays in the table at least until this turn of the queue ends: `finish` and `stop` run
        // on this queue too.
        readDeadline = deadline(accepted, token);
        std::shared_ptr<NativeAIListener> self = shared_from_this();
        entry->task = Task::detached(
            [self, accepted, token, readDeadline] { self->serve(accepted, token, readDeadline); });
        connection.release();  // now owned by the peers table, closed by finish
        shortageNotice_.accepted();
    } catch (...) {
        // No thread, timer or memory for the connection: it is refused, and the server goes on.
        const std::exception_ptr failure = std::current_exception();
        readDeadline.cancel();
        if (entered) {
            peers_.erase(accepted);
            --connectionCounts()[endpoint_];
        }
        refuse(accepted, failure);
    }
}

void NativeAIListener::refuse(int connection, const std::exception_ptr& failure) noexcept try {
    const std::optional<ResourceShortage> shortage = resourceShortage(failure);
    if (!shortage) {
        writeStandardError("MCP connection: " + connectionFailure(failure) + "\n");
        return;
    }
    sendRefusal(connection, *shortage);
    if (shortageNotice_.paused())
        writeStandardError("MCP connection: a connection was refused for want of " +
                           std::string(resourceShortageName(*shortage)) + "; each is refused until some are free\n");
} catch (...) {
    // Not even the line could be made: the connection is closed without a word.
}

void NativeAIListener::end(int error) {
    const std::string message =
        "The MCP listener cannot accept connections (" + std::string(std::strerror(error)) + "); it has stopped.";
    stop();
    if (ended_) ended_(message);
}

std::string NativeAIListener::shortageReply(ResourceShortage shortage, std::optional<std::int64_t> id) {
    return R"({"jsonrpc":"2.0","id":)" + (id ? std::to_string(*id) : std::string("null")) +
           R"(,"error":{"code":-32602,"message":")" + shortageMessage(shortage) + R"("}})";
}

std::string NativeAIListener::shortageMessage(ResourceShortage shortage) {
    return "The server could not take the request for want of " + std::string(resourceShortageName(shortage)) +
           "; try again.";
}

QueueTimer NativeAIListener::deadline(int descriptor, const UUID& token) {
    std::weak_ptr<NativeAIListener> weak = weak_from_this();
    return acceptQueue().after(timing_.ioDeadlineSeconds, [weak, descriptor, token] {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->peers_.find(descriptor);
        if (it != self->peers_.end() && it->second->token == token) ::shutdown(descriptor, SHUT_RDWR);
    });
}

void NativeAIListener::serve(int descriptor, const UUID& token, const QueueTimer& readDeadline) {
    // The request comes in as many pieces as the client's send buffer cuts it into, each a wake
    // of this thread: on a busy machine each of these wakes runs soon, rather than behind other
    // tasks' slices, for the same share of the processor. Its decoding and the reply's encoding
    // run on this thread too (NativeAIPreparation), in the usual slices while they last.
    const ShortTimeSlices promptWakes;
    if (hooks_.beforeRead) hooks_.beforeRead();
    QueueTimer writeDeadline;
    bool large = false;
    std::optional<char> lastByte;
    try {
        ReplyBytes reply;
        {
            // The request, and what was read from it, are gone before the reply is written.
            // Nothing here waits for anything but the peer, so the deadline, which shuts the
            // socket down, ends every wait of the read.
            const std::uint32_t length = NativeAIChannel::readLength(descriptor);
            large = length > largeWorkBytes;
            const NativeAIChannel::Frame request = NativeAIChannel::readPayload(descriptor, length);
            readDeadline.cancel();
            if (Task::isCancelled()) throw CancellationError();
            reply = reply_(request);
        }
        large = large || reply.size() > largeWorkBytes;
        if (Task::isCancelled()) throw CancellationError();
        // The reply's last byte goes out with the end of the connection's bookkeeping (`finish`):
        // a client that holds its whole reply finds its connection no longer counted.
        writeDeadline = deadline(descriptor, token);
        lastByte = NativeAIChannel::writeFrameButLastByte(reply, descriptor);
        writeDeadline.cancel();
    } catch (...) {
        readDeadline.cancel();
        writeDeadline.cancel();
        // A want of memory or of a thread is answered, while no byte of the reply is out, as the
        // dispatcher answers it; any other failure only ends the connection.
        const std::exception_ptr failure = std::current_exception();
        const std::optional<ResourceShortage> shortage = resourceShortage(failure);
        if (shortage && !writeDeadline.valid()) sendRefusal(descriptor, *shortage);
        const std::string text = shortage ? shortageMessage(*shortage) : connectionFailure(failure);
        writeStandardError("MCP connection: " + text + "\n");
    }
    // A large request or reply, and the values between them, are gone: once no other work
    // comes, their memory goes back.
    if (large) PageMemory::workEnded();
    if (hooks_.beforeFinish) hooks_.beforeFinish();
    finish(descriptor, token, lastByte);
}

void NativeAIListener::finish(int descriptor, const UUID& token, std::optional<char> lastByte) {
    std::shared_ptr<NativeAIListener> self = shared_from_this();
    acceptQueue().async([self, descriptor, token, lastByte] {
        auto it = self->peers_.find(descriptor);
        if (it != self->peers_.end() && it->second->token == token) {
            // Sent, the connection closed and its count lowered in one turn of the accept queue:
            // no connection is admitted between the client's having its whole reply and the
            // release of the place it took.
            if (lastByte) {
                try {
                    NativeAIChannel::sendLastByte(*lastByte, descriptor);
                } catch (const std::exception& error) {
                    writeStandardError(std::string("MCP connection: ") + error.what() + "\n");
                }
            }
            self->peers_.erase(it);
            ::close(descriptor);
        }
        --connectionCounts()[self->endpoint_];
    });
}

void NativeAIListener::stop() {
    std::shared_ptr<NativeAIListener> self = shared_from_this();
    acceptQueue().async([self] {
        if (self->stopped_) return;
        self->stopped_ = true;
        // Cancelled before its socket is shut: a connection that wakes from the shutdown (or
        // whose client saw it end) always finds itself cancelled, and never sends a late reply.
        for (auto& [descriptor, peer] : self->peers_) {
            if (peer->task.valid()) peer->task.cancel();
            ::shutdown(descriptor, SHUT_RDWR);
        }
    });
    if (descriptor_ >= 0) {
        ::shutdown(descriptor_, SHUT_RDWR);
        if (source_) {
            source_->cancel();
        } else if (!started_) {
            ::close(descriptor_);
            started_ = true;  // the descriptor is gone; the destructor must not close it again
        }
    }
    if (!path_.empty() && isOwnSocket(path_, inode_)) ::unlink(path_.c_str());
}

struct NativeAIListenerOwner::State {
    SerialQueue queue{"native-ai.listener"};
    std::map<NativeAIChannel::Endpoint, std::shared_ptr<NativeAIListener>> listeners;
    PathResolver resolver;
    NativeAIListener::Timing timing;
    std::function<void(NativeAIChannel::Endpoint)> ended;
};

NativeAIListenerOwner::NativeAIListenerOwner(PathResolver resolver, NativeAIListener::Timing timing)
    : state_(std::make_shared<State>()) {
    state_->resolver = resolver ? std::move(resolver)
                                : PathResolver([](NativeAIChannel::Endpoint endpoint) {
                                      return NativeAIChannel::socketPath(endpoint);
                                  });
    state_->timing = timing;
}

NativeAIListenerOwner::~NativeAIListenerOwner() = default;

void NativeAIListenerOwner::replace(NativeAIChannel::Endpoint endpoint, bool enabled, NativeAIListener::Reply reply,
                                    std::function<void(std::optional<std::string>)> completion) {
    std::shared_ptr<State> state = state_;
    state->queue.async([state, endpoint, enabled, reply = std::move(reply), completion = std::move(completion)] {
        std::optional<std::string> outcome;
        if (auto it = state->listeners.find(endpoint); it != state->listeners.end()) {
            std::shared_ptr<NativeAIListener> old = std::move(it->second);
            state->listeners.erase(it);
            old->stop();
        }
        if (enabled) {
            try {
                auto listener = NativeAIListener::make(state->resolver(endpoint), endpoint, reply, state->timing);
                std::weak_ptr<State> weakState = state;
                std::weak_ptr<NativeAIListener> weakListener = listener;
                listener->whenEnded([weakState, weakListener, endpoint](const std::string& message) {
                    auto owner = weakState.lock();
                    if (!owner) return;
                    owner->queue.async([owner, weakListener, endpoint, message] {
                        auto it = owner->listeners.find(endpoint);
                        if (it == owner->listeners.end() || it->second != weakListener.lock()) return;
                        // Forgotten, as a listener that could not be started: the next
                        // configuration makes a new one.
                        owner->listeners.erase(it);
                        writeStandardError("App commands: " + message + "\n");
                        if (owner->ended) owner->ended(endpoint);
                    });
                });
                listener->start();
                state->listeners[endpoint] = std::move(listener);
            } catch (const std::exception& error) {
                outcome = error.what();
            }
        }
        if (completion) completion(std::move(outcome));
    });
}

void NativeAIListenerOwner::whenListenerEnds(std::function<void(NativeAIChannel::Endpoint)> handler) {
    std::shared_ptr<State> state = state_;
    state->queue.sync([state, &handler] { state->ended = std::move(handler); });
}

std::optional<std::string> NativeAIListenerOwner::replaceAndWait(NativeAIChannel::Endpoint endpoint, bool enabled,
                                                                 NativeAIListener::Reply reply) {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    replace(endpoint, enabled, std::move(reply),
            [promise](std::optional<std::string> outcome) { promise->set_value(std::move(outcome)); });
    return future.get();
}

std::shared_ptr<NativeAIListener> NativeAIListenerOwner::listener(NativeAIChannel::Endpoint endpoint) const {
    std::shared_ptr<State> state = state_;
    return state->queue.sync([state, endpoint]() -> std::shared_ptr<NativeAIListener> {
        auto it = state->listeners.find(endpoint);
        return it == state->listeners.end() ? nullptr : it->second;
    });
}

}  // namespace TessivaneSensors
