#pragma once

// The server side of one local command socket, and the owner that keeps at most one listener
// per endpoint.
//
// A listener claims its socket path (retiring a stale socket only when it refuses connections
// and is still the same file, never one a live process serves), binds, makes the socket 0600 and
// listens with a backlog of 8. Once started, a readiness source runs the accept loop on the
// process-wide serial queue "native-ai.accept", which also owns every connection table, the
// deadlines and the finishing of connections, so they need no lock. A connection is admitted only
// from a peer of this user (SO_PEERCRED) while fewer than 8 connections of its endpoint are open in
// the process; anything else is closed at once without a word. Each admitted connection gets a
// fresh token and a detached task that reads one frame, asks the reply function, and writes one
// frame; the blocking reads and writes run in that task (the shared pool grows for blocked
// threads). The task runs in short time slices (platform/runtime/ShortTimeSlices.h), and so do the
// starts of the pool's workers it starts: a frame comes in some forty pieces, each a wake, and on a
// busy machine each wake runs soon rather than behind other programs' slices. The request's
// decoding and the reply's encoding run on the task's own thread, in the usual slices
// (NativeAIPreparation). Reading and writing each run under a 120-second deadline that shuts the
// connection down; the reply is computed without one. A failure other than a want of threads,
// descriptors or memory (below) writes "MCP connection: <message>" on standard error and nothing
// to the peer. The token keeps a late deadline or finish from touching a newer connection that
// reuses the descriptor number.
//
// A want of threads, descriptors or memory ends no more than the connection it struck: one that
// cannot be given its task or its read deadline, or whose request cannot be held or answered for
// want of memory, is sent the error reply the dispatcher gives a failure (-32602, id null) with a
// message a person can act on (`shortageMessage`: "... for want of threads; try again.") before
// it is closed, and the listener goes on; the first such refusal after a connection was admitted
// says so in one "MCP connection: " line. `accept4` failures follow the program's one rule
// (platform/AcceptFailure.h): a shortage or a security module's refusal pauses accepting for a
// second, said in one line per shortage; a failure of the listening socket itself stops the
// listener, and its owner forgets it with one "App commands: " line, as a listener that could
// not be started, so the next configuration makes a new one.
//
// A connection counts until it is closed, after its reply's last byte, so that no more than 8
// are ever open; and the last byte is sent, the connection closed and its count lowered in one
// turn of the accept queue (the task writes all but that byte and waits for room for it). So a
// client that has its whole reply has its place back: one that never keeps more than 8
// connections open at a time is never refused, however late the server's threads run.
//
// A connection waits for nothing but its peer while it reads or writes, so its deadline, which
// shuts the socket down, ends every wait: the read's deadline counts from the moment the
// connection is admitted, the write's from the moment the reply is ready. A peer that sends
// nothing holds its own connection, one of its endpoint's eight, and nothing else.
//
// A request of up to 8 MiB is held in page memory (platform/PageMemory.h) and dropped, with
// everything read from it, before the reply is written; a long reply is held there too, until
// it has been sent: what eight connections at once take goes back to the system when they end.
// Large requests are not held back: what their work holds at once is bounded by the
// connections, at most eight per endpoint, each with a frame of at most 8 MiB, the values read
// from it (at most 40 MiB), and then its result and its reply (at most 8 MiB): 448 MiB (470 MB)
// for eight. The process holds more while large requests keep coming: page memory keeps freed
// blocks for reuse (as many of a size as were in use at once, up to 32 MiB of those up to 1 MiB,
// and the pages of emptied slabs up to 32 MiB) until none has come or gone for
// `PageMemory::keptWhileBusy`, so the blocks of one
// round of requests stay beside those of the next, up to as much again. Eight 8 MiB arrays of
// zeros, the shape whose values hold most, peak at 364-370 MB above idle as one round and at
// 545-550 MB as ten rounds back to back (`bench/command_memory.py BUILD zeros 1 8`, and
// `... zeros 10 8`; an optimised build, load 21-27). The listener leaves the process's
// allocator as it found it.
//
// `stop()` shuts every connection down, closes the listening socket and removes the socket
// file only while it is still this listener's own (same owner and inode).

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "TessivaneSensors/commands/NativeAIChannel.h"
#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/platform/AcceptFailure.h"
#include "TessivaneSensors/platform/ResourceShortage.h"
#include "TessivaneSensors/platform/UUID.h"
#include "TessivaneSensors/platform/UniqueFd.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"

namespace TessivaneSensors {

class ReadinessSource;

/// The listener's durations; tests pass shorter ones.
struct NativeAIListenerTiming {
    /// Limit of the request's read (from the connection's admission) and of the reply's write,
    /// and the sockets' send and receive time-outs.
    double ioDeadlineSeconds = 120;
    /// Pause of accepting when `accept4` fails for a shortage (platform/AcceptFailure.h).
    double exhaustionPauseSeconds = 1;
};

class NativeAIListener : public std::enable_shared_from_this<NativeAIListener> {
public:
    /// A reply payload: a long one lives in page memory until it has been sent, and then goes
    /// back to the system, where the C library's heaps would keep it.
    using ReplyBytes = NativeAIValue::String;
    /// Takes a request payload and gives the reply payload; called from connection tasks on
    /// any thread; must not throw (a throw ends the connection like a frame error).
    using Reply = std::function<ReplyBytes(std::string_view request)>;

    using Timing = NativeAIListenerTiming;

    static constexpr int backlog = 8;
    static constexpr int maximumConnectionsPerEndpoint = 8;

    /// Where a test holds a connection's task (platform/TestHooks.h); the program sets none.
    struct TestHooks {
        /// Called first thing in every connection's task, before it reads: a test holds a task
        /// back there to show that the read's deadline runs from the connection's admission,
        /// not from the start of its task.
        std::function<void()> beforeRead = {};
        /// Called by every connection's task once its reply is out but for the last byte (or
        /// the connection failed), just before the connection goes back to the accept queue to
        /// be finished.
        std::function<void()> beforeFinish = {};
    };

    /// Claims `path` as described above, every connection's task calling a copy of `hooks` when
    /// given; throws `NativeAIError` with the fixed messages.
    static std::shared_ptr<NativeAIListener> make(const std::string& path, NativeAIChannel::Endpoint endpoint,
                                                  Reply reply, Timing timing = {}, const TestHooks* hooks = nullptr);
    ~NativeAIListener();

    void start();
    void stop();
    /// Called (on the accept queue, once) when the listening socket fails in a way no waiting
    /// mends and the listener has stopped itself, with a line's text that says why. Set before
    /// `start`.
    void whenEnded(std::function<void(const std::string& message)> ended) { ended_ = std::move(ended); }

    /// The message of the error reply that refuses a request for want of `shortage`.
    static std::string shortageMessage(ResourceShortage shortage);
    /// That error reply (-32602) with `id` (null when absent), made without the encoder, whose
    /// work needs a thread, and with text that needs no escaping.
    static std::string shortageReply(ResourceShortage shortage, std::optional<std::int64_t> id);

    NativeAIChannel::Endpoint endpoint() const { return endpoint_; }
    const std::string& path() const { return path_; }
    std::uint64_t inode() const { return inode_; }

    /// Open connections of `endpoint` in this process (tests; read on the accept queue).
    static int activeConnections(NativeAIChannel::Endpoint endpoint);

    struct Peer;

private:
    NativeAIListener(NativeAIChannel::Endpoint endpoint, Reply reply, Timing timing, const TestHooks* hooks);
    void claim(const std::string& path);
    void acceptLoop();
    /// Gives an accepted connection of this user its token, read deadline and task; refuses it
    /// when any of them cannot be had.
    void admit(UniqueFd connection);
    /// Refuses a connection that could not be given its task or timer for `failure`.
    void refuse(int connection, const std::exception_ptr& failure) noexcept;
    /// Stops the listener for good after `accept4` failed with `error`.
    void end(int error);
    /// The connection's task; `readDeadline` was armed when the connection was admitted.
    void serve(int descriptor, const UUID& token, const QueueTimer& readDeadline);
    QueueTimer deadline(int descriptor, const UUID& token);
    /// Sends `lastByte` (when the reply got that far), closes the connection and lowers its
    /// endpoint's count, in one turn of the accept queue.
    void finish(int descriptor, const UUID& token, std::optional<char> lastByte);

    NativeAIChannel::Endpoint endpoint_;
    int descriptor_ = -1;
    std::string path_;
    std::uint64_t inode_ = 0;
    bool stopped_ = false;
    bool started_ = false;
    std::shared_ptr<ReadinessSource> source_;
    std::map<int, std::shared_ptr<Peer>> peers_;
    Reply reply_;
    Timing timing_;
    TestHooks hooks_;
    std::function<void(const std::string&)> ended_;
    AcceptPauseNotice pauseNotice_;     // accept queue only
    AcceptPauseNotice shortageNotice_;  // accept queue only
};

/// Keeps at most one started listener per endpoint; replacements run one at a time on the
/// serial queue "native-ai.listener".
class NativeAIListenerOwner {
public:
    /// Where each endpoint's socket lives; by default the main bundle's socket path.
    using PathResolver = std::function<std::string(NativeAIChannel::Endpoint)>;

    explicit NativeAIListenerOwner(PathResolver resolver = nullptr, NativeAIListener::Timing timing = {});
    ~NativeAIListenerOwner();
    NativeAIListenerOwner(const NativeAIListenerOwner&) = delete;
    NativeAIListenerOwner& operator=(const NativeAIListenerOwner&) = delete;

    /// Stops and forgets the endpoint's listener; when `enabled`, makes, starts and records a new
    /// one. `completion` gets, on the owner's queue, absent on success and when disabling, else
    /// the failure's message (the endpoint then has no listener).
    void replace(NativeAIChannel::Endpoint endpoint, bool enabled, NativeAIListener::Reply reply,
                 std::function<void(std::optional<std::string>)> completion);
    /// Called on the owner's queue with the endpoint whose listener stopped itself because its
    /// socket failed (after its "App commands: " line); the endpoint then has no listener.
    void whenListenerEnds(std::function<void(NativeAIChannel::Endpoint)> handler);
    /// The same, waiting for the outcome. Not for the owner's own queue.
    std::optional<std::string> replaceAndWait(NativeAIChannel::Endpoint endpoint, bool enabled,
                                              NativeAIListener::Reply reply);

    /// The running listener of `endpoint`, if any (tests).
    std::shared_ptr<NativeAIListener> listener(NativeAIChannel::Endpoint endpoint) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace TessivaneSensors
