#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstring>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "NativeAIFailure.h"
#include "StandardErrorCapture.h"
#include "TessivaneSensors/commands/NativeAIListener.h"
#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/platform/AddressSanitizer.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"
#include "TessivaneSensors/platform/runtime/ShortTimeSlices.h"
#include "TessivaneSensors/platform/runtime/ThreadPool.h"
#include "support/SocketTestSupport.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using namespace TessivaneSensors::Testing;
namespace fs = std::filesystem;
using Endpoint = NativeAIChannel::Endpoint;

namespace {

/// A reply payload of `text`.
NativeAIListener::ReplyBytes bytes(std::string_view text) { return NativeAIListener::ReplyBytes(text); }

NativeAIListener::Reply echo() {
    return [](std::string_view request) { return bytes("re:" + std::string(request)); };
}

std::uint64_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

/// One request, the reply ("" when the server closed without one).
std::string ask(const fs::path& path, const std::string& request) {
    UniqueFd client(NativeAIChannel::connect(path.string()));
    NativeAIChannel::writeFrame(request, client.get());
    try {
        return std::string(NativeAIChannel::readFrame(client.get()));
    } catch (const NativeAIError&) {
        return "";
    }
}

/// The 4 bytes that announce a payload of `length` bytes.
std::string lengthPrefix(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

/// A connection that announced `announced` bytes and sent `sent` of them, once the server has
/// read every byte sent (none is left in the socket).
UniqueFd stalledUpload(const fs::path& path, std::uint32_t announced, std::size_t sent) {
    UniqueFd client(NativeAIChannel::connect(path.string()));
    writeAll(client.get(), lengthPrefix(announced) + std::string(sent, 'x'));
    waitUntil([&] {
        int unread = -1;
        return ::ioctl(client.get(), SIOCOUTQ, &unread) == 0 && unread == 0;
    });
    return client;
}

/// Whether the server has ended `fd` (end of stream, or the connection broken), waiting at most
/// `wait` for it.
bool hungUp(int fd, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    pollfd ready{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return false;
    char byte;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

/// Whether the server closed `fd` without sending anything (within a few seconds).
bool closedWithoutReply(int fd) {
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    return ::recv(fd, &byte, 1, 0) == 0;
}

/// Expects the one line of a connection of the commands endpoint that closed or timed out, and
/// that it is no longer counted (its descriptor closed).
void expectEndedAsClosedOrTimedOut(const StandardErrorCapture& captured) {
    EXPECT_EQ(captured.waitFor([](const std::string& text) { return !text.empty(); }),
              "MCP connection: The MCP connection closed or timed out.\n");
    waitUntil([] { return NativeAIListener::activeConnections(Endpoint::commands) == 0; });
    EXPECT_EQ(NativeAIListener::activeConnections(Endpoint::commands), 0);
}

}  // namespace

TEST(ListenerClaim, ServesAndStopsWithItsOwnFile) {
    TempDir temp;
    const fs::path path = temp.path() / "c";
    auto listener = NativeAIListener::make(path.string(), Endpoint::commands, echo());
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(listener->inode(), info.st_ino);
    listener->start();
    EXPECT_EQ(ask(path, "hello"), "re:hello");
    EXPECT_EQ(ask(path, "again"), "re:again");
    listener->stop();
    EXPECT_FALSE(fs::exists(path));
}

TEST(ListenerClaim, RetiresOnlyAStaleSocket) {
    TempDir temp;
    const fs::path path = temp.path() / "c";
    // A stale socket: bound by a server that is gone (bound, never listening: refuses).
    listenAt(path, -1).reset();
    ASSERT_NE(inodeOf(path), 0u);
    auto listener = NativeAIListener::make(path.string(), Endpoint::commands, echo());
    EXPECT_EQ(listener->inode(), inodeOf(path));  // a new file (tmpfs may hand out the same number)
    listener->start();
    EXPECT_EQ(ask(path, "x"), "re:x");

    // A live one is left in place.
    EXPECT_EQ(failure([&] { NativeAIListener::make(path.string(), Endpoint::commands, echo()); }),
              "Another app instance already owns the MCP connection.");
    EXPECT_EQ(inodeOf(path), listener->inode());
    EXPECT_EQ(ask(path, "y"), "re:y");
    listener->stop();

    // Anything that is not this user's socket is unsafe and left alone.
    writeFile(temp.path() / "file", "x");
    fs::create_directory(temp.path() / "dir");
    fs::create_symlink(temp.path() / "file", temp.path() / "link");
    for (const char* name : {"file", "dir", "link"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failure([&] { NativeAIListener::make((temp.path() / name).string(), Endpoint::commands, echo()); }),
                  "Unsafe existing MCP connection path.");
        EXPECT_TRUE(fs::exists(fs::symlink_status(temp.path() / name)));
    }
    EXPECT_EQ(readFile(temp.path() / "file"), "x");
    if (::geteuid() == 0) {
        const fs::path theirs = temp.path() / "theirs";
        listenAt(theirs, -1).reset();
        ASSERT_EQ(::lchown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_EQ(failure([&] { NativeAIListener::make(theirs.string(), Endpoint::commands, echo()); }),
                  "Unsafe existing MCP connection path.");
        EXPECT_TRUE(fs::exists(fs::symlink_status(theirs)));
    }
    EXPECT_EQ(failure([&] { NativeAIListener::make((temp.path() / "no" / "c").string(), Endpoint::commands, echo()); }),
              "Could not bind the private MCP listener.");
}

TEST(ListenerConnections, EightAtATimePerEndpoint) {
    TempDir temp;
    const fs::path path = temp.path() / "s";
    auto listener = NativeAIListener::make(path.string(), Endpoint::mcp, echo());
    listener->start();
    std::vector<UniqueFd> held;
    for (int i = 0; i < 8; ++i) held.emplace_back(NativeAIChannel::connect(path.string()));
    waitUntil([] { return NativeAIListener::activeConnections(Endpoint::mcp) == 8; });
    ASSERT_EQ(NativeAIListener::activeConnections(Endpoint::mcp), 8);

    UniqueFd ninth(NativeAIChannel::connect(path.string()));
    EXPECT_TRUE(closedWithoutReply(ninth.get()));

    // One of the eight finishes; the next connection is served.
    NativeAIChannel::writeFrame("one", held[0].get());
    EXPECT_EQ(NativeAIChannel::readFrame(held[0].get()), "re:one");
    waitUntil([] { return NativeAIListener::activeConnections(Endpoint::mcp) == 7; });
    EXPECT_EQ(ask(path, "next"), "re:next");
    held.clear();
    listener->stop();
    waitUntil([] { return NativeAIListener::activeConnections(Endpoint::mcp) == 0; });
    EXPECT_EQ(NativeAIListener::activeConnections(Endpoint::mcp), 0);
}

TEST(ListenerConnections, AWholeReplyComesWithItsPlaceGivenBack) {
    // A connection held between its reply and its finishing: the client has all but the reply's
    // last byte, and the connection still counts. The last byte comes only once the place is
    // free, so a client that opens its next connection at once is never refused for its own last.
    TempDir temp;
    const fs::path path = temp.path() / "c";
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first = true;
    const NativeAIListener::TestHooks hooks{.beforeFinish = [&entered, released, &first] {
        if (!first.exchange(false)) return;
        entered.set_value();
        released.wait();
    }};
    auto listener = NativeAIListener::make(path.string(), Endpoint::commands, echo(), {}, &hooks);
    listener->start();
    UniqueFd client(NativeAIChannel::connect(path.string()));
    NativeAIChannel::writeFrame("x", client.get());
    entered.get_future().wait();

    int unread = -1;
    EXPECT_EQ(::ioctl(client.get(), FIONREAD, &unread), 0);
    EXPECT_EQ(unread, 4 + 4 - 1) << "the frame of \"re:x\" but its last byte";
    EXPECT_EQ(NativeAIListener::activeConnections(Endpoint::commands), 1);
    release.set_value();
    EXPECT_EQ(NativeAIChannel::readFrame(client.get()), "re:x");
    EXPECT_EQ(NativeAIListener::activeConnections(Endpoint::commands), 0);

    listener->stop();
}

TEST(ListenerConnections, AReplyThatFillsTheSocketWaitsForRoomForItsLastByte) {
    // A reply just short of the socket's send buffer goes out but for its last byte, and leaves
    // the buffer full while the client reads nothing; the last byte then waits for room, rather
    // than find none and be lost.
    TempDir temp;
    const fs::path path = temp.path() / "c";
    int sendBuffer = 0;
    socklen_t size = sizeof sendBuffer;
    {
        UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM, 0));
        ASSERT_EQ(::getsockopt(probe.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size), 0);
    }
    const std::size_t allButLast = static_cast<std::size_t>(sendBuffer) - 256;
    const std::string reply(allButLast - 4 + 1, 'r');
    std::atomic<pid_t> replier = 0;
    auto listener = NativeAIListener::make(path.string(), Endpoint::commands, [&](std::string_view) {
        replier = currentThreadId();
        return bytes(reply);
    });
    listener->start();
    StandardErrorCapture captured;
    UniqueFd client(NativeAIChannel::connect(path.string()));
    NativeAIChannel::writeFrame("x", client.get());
    ASSERT_TRUE(waitUntil([&] {
        int unread = -1;
        return ::ioctl(client.get(), FIONREAD, &unread) == 0 && unread == static_cast<int>(allButLast);
    }));
    // The connection's thread, which computed the reply, waits for room.
    ASSERT_TRUE(waitUntilAsleepIn(replier, {SYS_poll, SYS_ppoll}));
    std::string received;
    try {
        received = std::string(NativeAIChannel::readFrame(client.get()));
    } catch (const NativeAIError& error) {
        ADD_FAILURE() << error.what();
    }
    EXPECT_EQ(received.size(), reply.size());
    EXPECT_TRUE(received == reply);
    listener->stop();
    waitUntil([] { return NativeAIListener::activeConnections(Endpoint::commands) == 0; });
    EXPECT_EQ(captured.text(), "");
}

TEST(ListenerConnections, AClientOfEightWorkersIsNeverRefused) {
    // Eight workers, each asking again as soon as it has its reply: never more than eight
    // connections open, so every one is admitted, however late the server's threads run.
    TempDir temp;
    const fs::path path = temp.path() / "s";
    auto listener = NativeAIListener::make(path.string(), Endpoint::mcp, echo());
    listener->start();
    constexpr int workers = 8;
    constexpr int exchanges = 40;
    // A refusal may show as a failed connect or write: the worker counts it and goes on, so that
    // the test fails, rather than throw out of its thread.
    std::mutex mutex;
    int refused = 0;
    std::string firstRefusal;
    std::vector<std::thread> threads;
    for (int worker = 0; worker < workers; ++worker)
        threads.emplace_back([&, worker] {
            for (int i = 0; i < exchanges; ++i) {
                const std::string request = std::to_string(worker) + "." + std::to_string(i);
                std::string answer;
                try {
                    answer = ask(path, request);
                } catch (const std::exception& error) {
                    answer = error.what();
                }
                if (answer == "re:" + request) continue;
                std::lock_guard lock(mutex);
                if (refused++ == 0) firstRefusal = request + ": \"" + answer + "\"";
            }
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(refused, 0) << "of " << workers * exchanges << " exchanges; the first: " << firstRefusal;
    listener->stop();
}

TEST(ListenerConnections, StalledUploadsHoldNothingOthersNeed) {
    TempDir temp;
    const fs::path path = temp.path() / "c";
    auto listener = NativeAIListener::make(path.string(), Endpoint::commands, [](std::string_view request) {
        return bytes("read " + std::to_string(request.size()));
    });
    listener->start();
    // Two uploads of 2 MiB stall halfway, read as far as they go; a third large request and a
    // small one are answered while they stay stalled and open.
    std::vector<UniqueFd> stalled;
    for (int i = 0; i < 2; ++i) stalled.push_back(stalledUpload(path, 2 << 20, 1 << 20));
    const std::string large(2 << 20, 'x');
    EXPECT_EQ(ask(path, large), "read " + std::to_string(large.size()));
    EXPECT_EQ(ask(path, "small"), "read 5");
    for (const UniqueFd& upload : stalled) EXPECT_FALSE(hungUp(upload.get()));
    waitUntil([] { return NativeAIListener::activeConnections(Endpoint::commands) == 2; });
    EXPECT_EQ(NativeAIListener::activeConnections(Endpoint::commands), 2);

    // Stopping ends them where they are, and closes their descriptors.
    StandardErrorCapture captured;
    listener->stop();
    for (const UniqueFd& upload : stalled) EXPECT_TRUE(closedWithoutReply(upload.get()));
    EXPECT_EQ(captured.waitFor([](const std::string& text) { return std::count(text.begin(), text.end(), '\n') >= 2; }),
              "MCP connection: The MCP connection closed or timed out.\n"
              "MCP connection: The MCP connection closed or timed out.\n");
    waitUntil([] { return NativeAIListener::activeConnections(Endpoint::commands) == 0; });
    EXPECT_EQ(NativeAIListener::activeConnections(Endpoint::commands), 0);
}

TEST(ListenerConnections, AnUploadEndsAtItsDeadlineCountedFromItsStart) {
    TempDir temp;
    const fs::path path = temp.path() / "c";
    // Each byte comes well within the socket's receive time-out, so only the deadline counted
    // from the connection's start can end the upload.
    const double deadline = 1;
    auto listener =
        NativeAIListener::make(path.string(), Endpoint::commands, echo(), NativeAIListener::Timing{deadline, 1});
    listener->start();
    StandardErrorCapture captured;
    UniqueFd upload(NativeAIChannel::connect(path.string()));
    writeAll(upload.get(), lengthPrefix(2 << 20));
    // A byte every fifth of the deadline, for at most sixty times the deadline.
    int steps = 0;
    while (!hungUp(upload.get(), std::chrono::milliseconds(static_cast<int>(deadline * 1000 / 5)))) {
        ASSERT_LT(++steps, 300) << "the upload was never ended";
        (void)::send(upload.get(), "x", 1, MSG_NOSIGNAL);
    }
    expectEndedAsClosedOrTimedOut(captured);
    EXPECT_EQ(ask(path, "after"), "re:after");
    listener->stop();
}

TEST(ListenerConnections, TheReadsDeadlineRunsFromAdmissionNotFromTheTasksStart) {
    // The connection's task is held back before it reads, for as long as the test likes: the
    // deadline armed when the connection was admitted ends it all the same.
    std::promise<void> release, held;
    std::shared_future<void> released = release.get_future().share();
    std::future<void> taskHeld = held.get_future();
    std::atomic<bool> first = true;
    TempDir temp;
    const fs::path path = temp.path() / "c";
    const NativeAIListener::TestHooks hooks{.beforeRead = [&, released] {
        if (!first.exchange(false)) return;  // the later connection
        held.set_value();
        released.wait_for(std::chrono::seconds(60));
    }};
    auto listener =
        NativeAIListener::make(path.string(), Endpoint::commands, echo(), NativeAIListener::Timing{0.5, 1}, &hooks);
    {
        listener->start();
        StandardErrorCapture captured;
        UniqueFd silent(NativeAIChannel::connect(path.string()));
        const bool ended = hungUp(silent.get(), std::chrono::seconds(30));
        // Without its task held the test would show nothing: it is held until released below.
        const bool wasHeld = taskHeld.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        release.set_value();
        ASSERT_TRUE(wasHeld) << "the connection's task never reached its hook";
        EXPECT_TRUE(ended) << "the deadline waited for the task";
        expectEndedAsClosedOrTimedOut(captured);
    }
    EXPECT_EQ(ask(path, "after"), "re:after");
    listener->stop();
}

TEST(ListenerConnections, AConnectionsWorkRunsInShortTimeSlices) {
    {
        const ShortTimeSlices probe;
        if (ShortTimeSlices::currentSlice() != ShortTimeSlices::sliceNanoseconds)
            GTEST_SKIP() << "this kernel keeps no time slice of a thread's own (Linux 6.12 and later do), or refuses one";
    }
    std::optional<std::uint64_t> reading, replying;
    TempDir temp;
    const fs::path path = temp.path() / "c";
    const NativeAIListener::TestHooks hooks{.beforeRead = [&] { reading = ShortTimeSlices::currentSlice(); }};
    auto listener = NativeAIListener::make(
        path.string(), Endpoint::commands,
        [&](std::string_view request) {
            replying = ShortTimeSlices::currentSlice();
            return bytes(request);
        },
        NativeAIListener::Timing{}, &hooks);
    listener->start();
    EXPECT_EQ(ask(path, "x"), "x");
    listener->stop();
    EXPECT_EQ(reading, ShortTimeSlices::sliceNanoseconds);
    EXPECT_EQ(replying, ShortTimeSlices::sliceNanoseconds);
}

TEST(ListenerConnections, FailuresEndTheConnectionWithOneLine) {
    TempDir temp;
    const fs::path path = temp.path() / "c";
    std::atomic<int> mode = 0;
    auto listener = NativeAIListener::make(
        path.string(), Endpoint::commands,
        [&](std::string_view request) {
            if (mode == 1) return bytes("");
            if (mode == 2) return bytes(std::string(NativeAIChannel::maximumBytes + 1, 'r'));
            return bytes(request);
        },
        NativeAIListener::Timing{0.3, 1});
    listener->start();
    StandardErrorCapture captured;

    {  // silent client: shut down at the deadline
        UniqueFd silent(NativeAIChannel::connect(path.string()));
        EXPECT_TRUE(closedWithoutReply(silent.get()));
    }
    {  // zero length and over-limit frames
        UniqueFd zero(NativeAIChannel::connect(path.string()));
        writeAll(zero.get(), std::string(4, '\0'));
        EXPECT_TRUE(closedWithoutReply(zero.get()));
        UniqueFd big(NativeAIChannel::connect(path.string()));
        writeAll(big.get(), std::string("\x00\x80\x00\x01", 4));
        EXPECT_TRUE(closedWithoutReply(big.get()));
    }
    for (int replyMode : {1, 2}) {  // replies that cannot be framed
        mode = replyMode;
        UniqueFd client(NativeAIChannel::connect(path.string()));
        NativeAIChannel::writeFrame("x", client.get());
        EXPECT_TRUE(closedWithoutReply(client.get()));
    }
    const std::string lines = captured.waitFor([](const std::string& text) {
        return std::count(text.begin(), text.end(), '\n') >= 5;
    });
    // One line per failed connection; the connections end on their own threads, in any order.
    std::vector<std::string> sorted;
    for (std::size_t start = 0, end; (end = lines.find('\n', start)) != std::string::npos; start = end + 1)
        sorted.push_back(lines.substr(start, end - start));
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"MCP connection: MCP message exceeds the size limit.",
                                                "MCP connection: MCP message exceeds the size limit.",
                                                "MCP connection: MCP message exceeds the size limit.",
                                                "MCP connection: MCP message exceeds the size limit.",
                                                "MCP connection: The MCP connection closed or timed out."}));
    mode = 0;
    EXPECT_EQ(ask(path, "still"), "still");
    listener->stop();
}

TEST(ListenerStop, EndsAWaitingConnectionAndLeavesAnotherFileAlone) {
    TempDir temp;
    const fs::path path = temp.path() / "c";
    std::promise<void> replying;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto listener = NativeAIListener::make(path.string(), Endpoint::commands, [&](std::string_view) {
        replying.set_value();
        released.wait();
        return bytes("late");
    });
    listener->start();
    StandardErrorCapture captured;
    UniqueFd client(NativeAIChannel::connect(path.string()));
    NativeAIChannel::writeFrame("x", client.get());
    replying.get_future().wait();
    listener->stop();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(closedWithoutReply(client.get()));
    release.set_value();
    EXPECT_EQ(captured.waitFor([](const std::string& text) { return !text.empty(); }),
              "MCP connection: The operation was cancelled.\n");

    // A file put in place by someone else before stop stays.
    auto second = NativeAIListener::make(path.string(), Endpoint::commands, echo());
    second->start();
    fs::remove(path);
    listenAt(path, -1).reset();
    const std::uint64_t replacement = inodeOf(path);
    second->stop();
    EXPECT_EQ(inodeOf(path), replacement);
}

TEST(ListenerConnections, RefusesAnotherUserSilently) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir temp;
    ::chmod(temp.path().c_str(), 0755);
    const fs::path path = temp.path() / "c";
    auto listener = NativeAIListener::make(path.string(), Endpoint::commands, echo());
    listener->start();
    ::chmod(path.c_str(), 0666);  // let the other user reach the socket at all
    pid_t child = forkWhenQuiet();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        try {
            UniqueFd client(NativeAIChannel::connect(path.string()));
            try {
                NativeAIChannel::writeFrame("x", client.get());
            } catch (const NativeAIError&) {
            }
            char byte;
            ::_exit(::recv(client.get(), &byte, 1, 0) <= 0 ? 0 : 1);
        } catch (...) {
            ::_exit(2);
        }
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ask(path, "mine"), "re:mine");
    listener->stop();
}

TEST(ListenerOwner, OneListenerPerEndpoint) {
    TempDir temp;
    std::atomic<int> resolved = 0;
    NativeAIListenerOwner owner([&](Endpoint endpoint) {
        ++resolved;
        return (temp.path() / NativeAIChannel::rawValue(endpoint)).string();
    });
    EXPECT_EQ(owner.replaceAndWait(Endpoint::commands, false, echo()), std::nullopt);
    EXPECT_EQ(resolved, 0);
    EXPECT_EQ(owner.replaceAndWait(Endpoint::commands, true, echo()), std::nullopt);
    auto first = owner.listener(Endpoint::commands);
    EXPECT_EQ(owner.replaceAndWait(Endpoint::commands, true, [](std::string_view) { return bytes("two"); }),
              std::nullopt);
    auto second = owner.listener(Endpoint::commands);
    EXPECT_NE(first, second);
    EXPECT_EQ(ask(temp.path() / "c", "x"), "two");
    EXPECT_EQ(owner.replaceAndWait(Endpoint::commands, false, echo()), std::nullopt);
    EXPECT_EQ(owner.listener(Endpoint::commands), nullptr);
    EXPECT_FALSE(fs::exists(temp.path() / "c"));

    // Another process's live listener: the message, and no listener here.
    auto other = NativeAIListener::make((temp.path() / "s").string(), Endpoint::mcp, echo());
    other->start();
    EXPECT_EQ(owner.replaceAndWait(Endpoint::mcp, true, echo()), "Another app instance already owns the MCP connection.");
    EXPECT_EQ(owner.listener(Endpoint::mcp), nullptr);
    other->stop();
}

namespace {

/// The error reply that refuses a request for want of `what`.
std::string shortageReply(const char* what) {
    return std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"The server could not take )"
                       R"(the request for want of )") +
           what + R"(; try again."}})";
}

/// The line that says connections are refused for want of `what`, once a shortage.
std::string refusalLine(const char* what) {
    return std::string("MCP connection: a connection was refused for want of ") + what +
           "; each is refused until some are free\n";
}

/// The descriptor of this process's listening socket at `path`.
int listeningDescriptor(const fs::path& path) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_un address{};
        socklen_t addressLength = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) == 0 &&
            address.sun_family == AF_UNIX && path == address.sun_path)
            return fd;
    }
    return -1;
}

/// The lowest descriptor number this process does not have open.
rlim_t lowestFreeDescriptor() {
    const int fd = ::dup(STDIN_FILENO);
    ::close(fd);
    return static_cast<rlim_t>(fd);
}

/// Why this build cannot run at its descriptor limit, if it cannot: the sanitizer build's
/// UndefinedBehaviorSanitizer checks the first virtual call of each type through a pipe it makes
/// then, and ends the process when it cannot make one.
std::optional<std::string> cannotRunWithoutDescriptors() {
#ifdef TESSIVANE_ADDRESS_SANITIZER
    return "the sanitizer build's vptr check needs a pipe for each type it meets first; the optimised build "
           "runs this";
#else
    return std::nullopt;
#endif
}

/// Lowers this process's soft descriptor limit to `soft` while it lives.
class LoweredDescriptorLimit {
public:
    explicit LoweredDescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~LoweredDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    LoweredDescriptorLimit(const LoweredDescriptorLimit&) = delete;
    LoweredDescriptorLimit& operator=(const LoweredDescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

/// The reply to `request` on `client` ("" when none came), read even when the request could not
/// be sent: a refused connection may be answered and closed before its client writes.
std::string replyOn(int client, const std::string& request) {
    const std::string frame = lengthPrefix(static_cast<std::uint32_t>(request.size())) + request;
    (void)::send(client, frame.data(), frame.size(), MSG_NOSIGNAL);
    try {
        return std::string(NativeAIChannel::readFrame(client));
    } catch (const NativeAIError&) {
        return "";
    }
}

/// One request on a new connection to `path`, as `replyOn` sends it.
std::string askRefusable(const fs::path& path, const std::string& request) {
    UniqueFd client(NativeAIChannel::connect(path.string()));
    return replyOn(client.get(), request);
}

}  // namespace

// No thread to be had for a connection (a user at their thread limit): the connection gets the
// error reply that tells what to do, the server goes on, and one line says so per shortage.
TEST(ListenerShortage, AConnectionWithoutAThreadIsRefusedAndTheServerGoesOn) {
    TempDir temp;
    const fs::path path = temp.path() / "c";
    std::promise<void> holding;
    std::latch release(1);
    auto listener = NativeAIListener::make(path.string(), Endpoint::commands, [&](std::string_view request) {
        if (request == "hold") {
            holding.set_value();
            release.wait();
        }
        return bytes("re:" + std::string(request));
    });
    listener->start();
    ASSERT_EQ(ThreadPool::shared().threadCount(), 0u) << "the shared pool must start with no idle thread";
    std::atomic<bool> refuse{true};
    const ThreadPool::TestHooks hooks{.beforeThread = [&] {
        if (refuse) throw std::system_error(EAGAIN, std::generic_category(), "no thread");
    }};
    ThreadPool::setTestHooks(&hooks);
    StandardErrorCapture captured;
    const std::string line = refusalLine("threads");

    EXPECT_EQ(askRefusable(path, "a"), shortageReply("threads"));
    EXPECT_EQ(askRefusable(path, "b"), shortageReply("threads"));
    // A thread again: served. Its task holds the pool's one thread while the next connection
    // asks for another, which is refused again and said again.
    refuse = false;
    UniqueFd held(NativeAIChannel::connect(path.string()));
    NativeAIChannel::writeFrame("hold", held.get());
    holding.get_future().wait();
    refuse = true;
    EXPECT_EQ(askRefusable(path, "c"), shortageReply("threads"));
    ThreadPool::setTestHooks(nullptr);
    release.count_down();
    EXPECT_EQ(std::string(NativeAIChannel::readFrame(held.get())), "re:hold");
    EXPECT_EQ(captured.waitFor([&](const std::string& text) { return text == line + line; }), line + line);
    waitUntil([] { return NativeAIListener::activeConnections(Endpoint::commands) == 0; });
    EXPECT_EQ(NativeAIListener::activeConnections(Endpoint::commands), 0);
    EXPECT_EQ(ask(path, "d"), "re:d");
    listener->stop();
}

// No descriptor for the timer that a connection's read deadline needs first (a process at its
// descriptor limit before its first exchange, where the accept took the last one): the
// connection gets the error reply that tells what to do, the server goes on, one line says so,
// and the next connection, once descriptors are free, is served.
TEST(ListenerShortage, AConnectionWithoutATimerIsRefusedAndTheServerGoesOn) {
    TempDir temp;
    const fs::path path = temp.path() / "c";
    auto listener = NativeAIListener::make(path.string(), Endpoint::commands, echo());
    listener->start();
    std::atomic<int> tries{0};
    std::atomic<bool> refuse{true};
    const QueueTimers::TestHooks hooks{.beforeDescriptors = [&] {
        ++tries;
        if (refuse) throw std::system_error(EMFILE, std::system_category(), "epoll_create1");
    }};
    QueueTimers::setTestHooks(&hooks);
    StandardErrorCapture captured;
    const std::string line = refusalLine("descriptors");

    EXPECT_EQ(askRefusable(path, "a"), shortageReply("descriptors"));
    EXPECT_EQ(askRefusable(path, "b"), shortageReply("descriptors"));
    refuse = false;
    EXPECT_EQ(ask(path, "c"), "re:c");
    QueueTimers::setTestHooks(nullptr);
    EXPECT_EQ(tries, 3) << "the process's timers must start with this test (ctest runs each test in a process "
                           "of its own)";
    EXPECT_EQ(captured.waitFor([&](const std::string& text) { return text == line; }), line);
    waitUntil([] { return NativeAIListener::activeConnections(Endpoint::commands) == 0; });
    EXPECT_EQ(NativeAIListener::activeConnections(Endpoint::commands), 0);
    listener->stop();
}

// A connection whose request cannot be held or answered for want of memory gets the error reply
// that says so, not the exception's text.
TEST(ListenerShortage, ARequestWithoutMemoryIsAnsweredWithWhatToDo) {
    TempDir temp;
    const fs::path path = temp.path() / "c";
    auto listener = NativeAIListener::make(path.string(), Endpoint::commands, [](std::string_view request) {
        if (request == "big") throw std::bad_alloc();
        return bytes("re:" + std::string(request));
    });
    listener->start();
    StandardErrorCapture captured;
    EXPECT_EQ(ask(path, "big"), shortageReply("memory"));
    EXPECT_EQ(captured.waitFor([](const std::string& text) { return !text.empty(); }),
              "MCP connection: The server could not take the request for want of memory; try again.\n");
    EXPECT_EQ(ask(path, "small"), "re:small");
    listener->stop();
}

// No descriptor for a pending connection: accepting pauses, said once per shortage, and the
// connection is served once one is free.
TEST(ListenerShortage, AcceptingPausesForWantOfDescriptorsOncePerShortage) {
    if (const auto reason = cannotRunWithoutDescriptors()) GTEST_SKIP() << *reason;
    TempDir temp;
    const fs::path path = temp.path() / "c";
    auto listener = NativeAIListener::make(path.string(), Endpoint::commands, echo(), NativeAIListener::Timing{120, 0.05});
    listener->start();
    EXPECT_EQ(ask(path, "warm"), "re:warm");  // the timer's descriptors are made
    StandardErrorCapture captured;
    // Read through a descriptor opened now: none can be opened while the limit is lowered.
    const UniqueFd errors(::open("/proc/self/fd/2", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(errors);
    const auto saidSoFar = [&] {
        std::string text;
        char buffer[4096];
        ssize_t got;
        for (off_t at = 0; (got = ::pread(errors.get(), buffer, sizeof buffer, at)) > 0; at += got)
            text.append(buffer, static_cast<std::size_t>(got));
        return text;
    };
    std::string said;
    for (int round = 0; round < 2; ++round) {
        // The server closes a connection's descriptor in the same turn of its queue that lowers the
        // count, a moment after the client has its reply: until then the descriptor table, and with
        // it the limit that leaves none free, is not yet what it will be.
        waitUntil([] { return NativeAIListener::activeConnections(Endpoint::commands) == 0; });
        ASSERT_EQ(NativeAIListener::activeConnections(Endpoint::commands), 0);
        // The client's socket is made first and connected only once the limit is lowered, so that
        // the server cannot have accepted it before, however slow this test is.
        UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(client) << std::strerror(errno);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const rlim_t lowest = lowestFreeDescriptor();
        said += "MCP connection: a connection could not be accepted for want of descriptors: this application may "
                "have " + std::to_string(lowest) +
                " open at once (ulimit -n), too few to take a connection; accepting pauses and is tried again every "
                "second\n";
        {
            LoweredDescriptorLimit limit(lowest);
            ASSERT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
                << std::strerror(errno);
            NativeAIChannel::writeFrame("x", client.get());
            waitUntil([&] { return saidSoFar() == said; });
            ASSERT_EQ(saidSoFar(), said);
        }
        EXPECT_EQ(std::string(NativeAIChannel::readFrame(client.get())), "re:x");
    }
    listener->stop();
}

// A listening socket that fails for good (shut down here) stops its listener with one line; the
// owner forgets it, tells whoever asked, and the next configuration makes a new one.
TEST(ListenerOwner, AListenerWhoseSocketFailsStopsAndTheNextConfigurationMakesANewOne) {
    TempDir temp;
    NativeAIListenerOwner owner([&](Endpoint endpoint) {
        return (temp.path() / NativeAIChannel::rawValue(endpoint)).string();
    });
    std::promise<Endpoint> ended;
    owner.whenListenerEnds([&](Endpoint endpoint) { ended.set_value(endpoint); });
    ASSERT_EQ(owner.replaceAndWait(Endpoint::commands, true, echo()), std::nullopt);
    const fs::path path = temp.path() / "c";
    StandardErrorCapture captured;
    const int listening = listeningDescriptor(path);
    ASSERT_GE(listening, 0);
    ASSERT_EQ(::shutdown(listening, SHUT_RDWR), 0);
    auto endedFuture = ended.get_future();
    ASSERT_EQ(endedFuture.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(endedFuture.get(), Endpoint::commands);
    EXPECT_EQ(captured.text(), "App commands: The MCP listener cannot accept connections (" +
                                   std::string(std::strerror(EINVAL)) + "); it has stopped.\n");
    EXPECT_EQ(owner.listener(Endpoint::commands), nullptr);
    ASSERT_EQ(owner.replaceAndWait(Endpoint::commands, true, echo()), std::nullopt);
    EXPECT_EQ(ask(path, "again"), "re:again");
    EXPECT_EQ(owner.replaceAndWait(Endpoint::commands, false, echo()), std::nullopt);
}
