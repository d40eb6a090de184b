/*
 * Exercises NativeAIChannel on real sockets: endpoint names, frames made of a four-byte big-endian
 * length and a body, the path of each private socket with the folder made for it, and connecting.
 * Frame tests run readFrame, writeFrame and request over connected socket pairs, often with a
 * second thread as the peer. They check both the bytes returned and what stays unread on the
 * socket. Path tests build folders under a temporary directory and swap HOME and XDG_RUNTIME_DIR
 * for one scope with ScopedVariable.
 */
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "NativeAIFailure.h"
#include "TessivaneSensors/commands/NativeAIChannel.h"
#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/platform/HomeFolder.h"
#include "support/SocketTestSupport.h"
#include "support/TestSupport.h"

using namespace TessivaneSensors;
using namespace TessivaneSensors::Testing;
namespace fs = std::filesystem;

namespace {

// Builds a frame header by hand, most significant byte first: prefix(10) gives the bytes 0, 0, 0,
// 10.
std::string prefix(std::uint32_t length) {
    return std::string{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                       static_cast<char>(length)};
}

// Counts open descriptors through /proc/self/fd. The iterator's own descriptor is included on
// every call, so two counts still compare fairly.
int openDescriptors() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

}  // namespace

// Endpoint names are single letters matched exactly, so a capital or an empty name is no endpoint.
TEST(ChannelEndpoint, RawValues) {
    EXPECT_EQ(NativeAIChannel::rawValue(NativeAIChannel::Endpoint::mcp), "s");
    EXPECT_EQ(NativeAIChannel::rawValue(NativeAIChannel::Endpoint::commands), "c");
    EXPECT_EQ(NativeAIChannel::endpoint("s"), NativeAIChannel::Endpoint::mcp);
    EXPECT_EQ(NativeAIChannel::endpoint("c"), NativeAIChannel::Endpoint::commands);
    EXPECT_EQ(NativeAIChannel::endpoint("S"), std::nullopt);
    EXPECT_EQ(NativeAIChannel::endpoint(""), std::nullopt);
}

TEST(ChannelFrames, LimitsBothWays) {
    {
        // A payload of exactly maximumBytes still makes the round trip.
        auto writer_reader = socketPair();
        UniqueFd& writer = writer_reader.first;
        UniqueFd& reader = writer_reader.second;
        const std::string payload(NativeAIChannel::maximumBytes, 'p');
        // The writer runs on its own thread because the payload outgrows the socket buffer, so
        // writeFrame cannot finish until the reader drains it.
        std::thread send([&, fd = writer.get()] { NativeAIChannel::writeFrame(payload, fd); });
        EXPECT_EQ(std::string_view(NativeAIChannel::readFrame(reader.get())), payload);
        send.join();
    }
    auto writer_reader = socketPair();
        UniqueFd& writer = writer_reader.first;
        UniqueFd& reader = writer_reader.second;
    // One byte over the limit and an empty payload both get the same size error.
    EXPECT_EQ(failure([&] { NativeAIChannel::writeFrame(std::string(NativeAIChannel::maximumBytes + 1, 'p'), writer.get()); }),
              "MCP message exceeds the size limit.");
    EXPECT_EQ(failure([&] { NativeAIChannel::writeFrame("", writer.get()); }), "MCP message exceeds the size limit.");
    EXPECT_EQ(peekAvailable(reader.get()), "");  // nothing was sent

    // Incoming headers that claim 0 or one byte past the limit are refused from the header alone.
    for (std::uint32_t length : {0u, static_cast<std::uint32_t>(NativeAIChannel::maximumBytes + 1)}) {
        SCOPED_TRACE(length);
        auto peer_local = socketPair();
        UniqueFd& peer = peer_local.first;
        UniqueFd& local = peer_local.second;
        writeAll(peer.get(), prefix(length) + "xyz");
        EXPECT_EQ(failure([&] { NativeAIChannel::readFrame(local.get()); }), "MCP message exceeds the size limit.");
        EXPECT_EQ(peekAvailable(local.get()), "xyz");  // nothing further was read
    }
}

TEST(ChannelFrames, ReassemblesPiecesAndReportsAnEarlyEnd) {
    {
        auto peer_local = socketPair();
        UniqueFd& peer = peer_local.first;
        UniqueFd& local = peer_local.second;
        // The header is the big-endian length 256, as prefix(256) would build it, followed by that
        // many bytes.
        const std::string frame = std::string("\x00\x00\x01\x00", 4) + std::string(256, 'a');
        // Each byte goes in its own write, so readFrame has to keep reading until both the header
        // and the whole body are in.
        std::thread trickle([&, fd = peer.get()] {
            for (char byte : frame) {
                writeAll(fd, std::string(1, byte));
                if (byte == 'a') std::this_thread::yield();
            }
        });
        EXPECT_EQ(std::string_view(NativeAIChannel::readFrame(local.get())), std::string(256, 'a'));
        trickle.join();
    }
    auto peer_local = socketPair();
        UniqueFd& peer = peer_local.first;
        UniqueFd& local = peer_local.second;
    // The header promises ten bytes, but only three arrive before the peer closes, so reading ends
    // with the closed-or-timed-out error.
    writeAll(peer.get(), prefix(10) + "abc");
    peer.reset();
    EXPECT_EQ(failure([&] { NativeAIChannel::readFrame(local.get()); }), "The MCP connection closed or timed out.");

    auto gone_left = socketPair();
        UniqueFd& gone = gone_left.first;
        UniqueFd& left = gone_left.second;
    // Writing to a socket whose peer is already closed fails with its own message, not the size
    // error.
    gone.reset();
    EXPECT_EQ(failure([&] { NativeAIChannel::writeFrame("x", left.get()); }), "MCP message could not be sent.");
}

// A server that refuses a connection answers and closes before a long request is in: the client
// reads the answer rather than failing to send; with no answer, the send's failure stands.
TEST(ChannelFrames, ARequestThatCannotBeSentInFullTakesTheReplyThatCameFirst) {
    const std::string refusal = "refused";
    // The request is too large for the socket buffers, so the send is still in progress when the
    // server closes.
    const std::string request(NativeAIChannel::maximumBytes, 'r');  // far more than a send buffer holds
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers);
        auto server_client = socketPair();
        UniqueFd& server = server_client.first;
        UniqueFd& client = server_client.second;
        std::thread refuse([&] {
            char length[4];
            // The server takes only the four header bytes, then replies or stays silent, and
            // closes.
            ASSERT_EQ(::recv(server.get(), length, sizeof length, MSG_WAITALL), 4);
            if (answers) NativeAIChannel::writeFrame(refusal, server.get());
            server.reset();
        });
        std::string reply;
        // failure yields an empty string when nothing throws, which is what the answered case
        // expects.
        const std::string failed =
            failure([&] { reply = std::string_view(NativeAIChannel::request(request, client.get())); });
        refuse.join();
        EXPECT_EQ(reply, answers ? refusal : "");
        EXPECT_EQ(failed, answers ? "" : "MCP message could not be sent.");
    }
}

TEST(ChannelFrames, SignalsInterruptNothing) {
    // A handler without SA_RESTART makes blocked reads return EINTR (or what came so far); the read
    // must go on.
    static std::atomic<int> handled{0};
    handled = 0;
    // No SA_RESTART flag is set, so the signal interrupts the blocked recv instead of the kernel
    // restarting it.
    struct sigaction handler {};
    handler.sa_handler = [](int) { handled.fetch_add(1); };
    struct sigaction previous {};
    sigaction(SIGUSR1, &handler, &previous);
    auto peer_local = socketPair();
        UniqueFd& peer = peer_local.first;
        UniqueFd& local = peer_local.second;
    std::string received;
    // Hands back the reader's pthread handle, used to send the signal, and its kernel thread id,
    // used to watch its system call.
    std::promise<std::pair<pthread_t, pid_t>> started;
    std::thread read([&, fd = local.get()] {
        started.set_value({pthread_self(), currentThreadId()});
        received = std::string(NativeAIChannel::readFrame(fd));
    });
    const auto [reader, tid] = started.get_future().get();
    // The signal has to land while the read is blocked, so the test waits until the thread sleeps
    // in recvfrom.
    EXPECT_TRUE(waitUntilAsleepIn(tid, {SYS_recvfrom}));
    pthread_kill(reader, SIGUSR1);
    Testing::waitUntil([&] { return handled != 0; });
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(waitUntilAsleepIn(tid, {SYS_recvfrom}));  // reading again
    writeAll(peer.get(), prefix(2) + "ok");
    read.join();
    EXPECT_EQ(received, "ok");
    // Restores the earlier handler for the tests that follow.
    sigaction(SIGUSR1, &previous, nullptr);
}

TEST(ChannelPath, FolderRulesAndLengths) {
    TempDir temp;
    const std::string base = temp.path().string() + "/";
    // Inside a container folder named exactly after the id, the folder is "native-ai". A longer
    // name that merely starts with the id does not count, and anywhere else the id itself is the
    // folder.
    EXPECT_EQ(NativeAIChannel::folderName("/Users/a/Library/Containers/com.x.app/Data/tmp/", "com.x.app"), "native-ai");
    EXPECT_EQ(NativeAIChannel::folderName("/Users/a/Library/Containers/com.x.application/Data/tmp/", "com.x.app"), "com.x.app");
    EXPECT_EQ(NativeAIChannel::folderName(base, "com.x.app"), "com.x.app");

    // socketPath creates base plus id with mode 0700 and returns the socket's path inside that
    // folder.
    const std::string path = NativeAIChannel::socketPath(NativeAIChannel::Endpoint::commands, "com.x.app", base);
    EXPECT_EQ(path, base + "com.x.app/c");
    struct stat info {};
    ASSERT_EQ(::lstat((base + "com.x.app").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_FALSE(fs::exists(path));  // the socket file is never made here

    // A missing id and an empty id are both refused.
    EXPECT_EQ(failure([&] { NativeAIChannel::socketPath(NativeAIChannel::Endpoint::commands, std::nullopt, base); }),
              "The installed app bundle is required for MCP.");
    EXPECT_EQ(failure([&] { NativeAIChannel::socketPath(NativeAIChannel::Endpoint::commands, "", base); }),
              "The installed app bundle is required for MCP.");

    // base + id + "/c": make the whole path exactly 103 and 104 bytes; "é" counts two bytes.
    const std::size_t room = 103 - base.size() - 2;
    const std::string fits(room, 'i');
    // One "i" fewer plus the two-byte "é" makes the path 104 bytes, one over the limit.
    const std::string accented = std::string(room - 1, 'i') + "\u00e9";
    EXPECT_EQ(NativeAIChannel::socketPath(NativeAIChannel::Endpoint::mcp, fits, base).size(), 103u);
    EXPECT_EQ(failure([&] { NativeAIChannel::socketPath(NativeAIChannel::Endpoint::mcp, accented, base); }),
              "The private MCP socket path is too long.");
    // The length is checked before the folder is made.
    EXPECT_FALSE(fs::exists(base + accented));
    // address accepts a 103-byte path and keeps its last byte at index 102; a 104-byte path is
    // refused with its own message.
    EXPECT_EQ(NativeAIChannel::address(std::string(103, 'a')).sun_path[102], 'a');
    EXPECT_EQ(failure([&] { NativeAIChannel::address(std::string(104, 'a')); }), "MCP socket path is too long.");
}

/// Sets (or, with no value, removes) an environment variable for one scope.
class ScopedVariable {
public:
    // The old value is saved before the change so the destructor can put it back, or unset the
    // variable if there was none. name_ is kept only as a pointer, so the name must outlive the
    // object.
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // Copying is deleted so the restore runs only once.
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// When XDG_RUNTIME_DIR is unset, relative, or open to others, the base becomes HOME/.local/state/,
// made 0700 at both levels. A 0700 runtime folder is used as it is.
TEST(ChannelPath, WithoutAUsableRuntimeFolderTheSocketsLiveInTheUsersStateFolder) {
    TempDir temp;
    const fs::path home = temp / "home";
    fs::create_directory(home);
    fs::create_directory(temp / "open");
    ::chmod((temp / "open").c_str(), 0755);
    fs::create_directory(temp / "run");
    ::chmod((temp / "run").c_str(), 0700);

    const ScopedVariable homeVariable("HOME", home.string());
    for (const std::optional<std::string>& runtime :
         {std::optional<std::string>(), std::optional<std::string>("relative/run"),
          std::optional<std::string>((temp / "open").string())}) {
        SCOPED_TRACE(runtime.value_or("unset"));
        const ScopedVariable runtimeVariable("XDG_RUNTIME_DIR", runtime);
        // The base is computed again for each case because each case runs under its own runtime
        // variable.
        const std::string base = NativeAIChannel::temporaryDirectory();
        EXPECT_EQ(base, (home / ".local" / "state").string() + "/");
        // The one state folder of home, which the group container falls back to as well.
        ASSERT_TRUE(HomeFolder::stateFolder());
        EXPECT_EQ(base, HomeFolder::stateFolder()->string() + "/");
        EXPECT_EQ(Testing::modeOf(home / ".local"), 0700u);
        EXPECT_EQ(Testing::modeOf(home / ".local" / "state"), 0700u);
        EXPECT_EQ(NativeAIChannel::socketPath(NativeAIChannel::Endpoint::commands, "com.x.app", base),
                  (home / ".local/state/com.x.app/c").string());
        struct stat info {};
        ASSERT_EQ(::lstat((home / ".local/state/com.x.app").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
    {
        const ScopedVariable runtimeVariable("XDG_RUNTIME_DIR", (temp / "run").string());
        EXPECT_EQ(NativeAIChannel::temporaryDirectory(), (temp / "run").string() + "/");
    }

    // A home folder so long that the socket path passes 103 bytes: refused before the socket
    // folder is made.
    const fs::path longHome = temp / std::string(100 - std::min<std::size_t>(temp.path().string().size(), 60), 'h');
    fs::create_directory(longHome);
    const ScopedVariable longHomeVariable("HOME", longHome.string());
    const ScopedVariable noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    const std::string base = NativeAIChannel::temporaryDirectory();
    ASSERT_GT(base.size() + std::string("com.x.app/c").size(), 103u);
    EXPECT_EQ(failure([&] { NativeAIChannel::socketPath(NativeAIChannel::Endpoint::commands, "com.x.app", base); }),
              "The private MCP socket path is too long.");
    // The refusal comes before the socket folder is made, so nothing is left under the long home.
    EXPECT_FALSE(fs::exists(longHome / ".local/state/com.x.app"));
}

TEST(ChannelPath, RefusesFoldersThatAreNotPrivateAndLeavesThemAlone) {
    TempDir temp;
    const std::string base = temp.path().string() + "/";
    fs::create_directory(base + "open");
    ::chmod((base + "open").c_str(), 0755);
    fs::create_directory(base + "target");
    ::chmod((base + "target").c_str(), 0700);
    fs::create_directory_symlink(base + "target", base + "link");
    writeFile(base + "file", "x");
    // An open folder, a symlink to a private folder and a plain file are all refused, and none of
    // them is changed or replaced.
    for (const char* name : {"open", "link", "file"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failure([&] { NativeAIChannel::socketPath(NativeAIChannel::Endpoint::commands, name, base); }),
                  "The MCP connection directory is not private.");
    }
    struct stat info {};
    ::lstat((base + "open").c_str(), &info);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
    EXPECT_TRUE(fs::is_symlink(base + "link"));

    // Only root can change a folder's owner, so the case of a private folder that belongs to
    // another user runs only then.
    if (::geteuid() == 0) {
        fs::create_directory(base + "theirs");
        ::chmod((base + "theirs").c_str(), 0700);
        ASSERT_EQ(::chown((base + "theirs").c_str(), 65534, 65534), 0);
        EXPECT_EQ(failure([&] { NativeAIChannel::socketPath(NativeAIChannel::Endpoint::commands, "theirs", base); }),
                  "The MCP connection directory is not private.");
    }
    // A parent that does not exist cannot hold the folder.
    EXPECT_EQ(failure([&] { NativeAIChannel::socketPath(NativeAIChannel::Endpoint::commands, "x", base + "missing/"); }),
              "Could not create the private MCP directory.");
}

// A missing socket and a bound socket that is not listening fail the same way, and no descriptor
// is left open either time.
TEST(ChannelConnect, NoListenerLeavesNoDescriptor) {
    TempDir temp;
    const int before = openDescriptors();
    EXPECT_EQ(failure([&] { NativeAIChannel::connect((temp.path() / "c").string()); }),
              "Open the app before using commands. Enable MCP access for --mcp.");
    UniqueFd stale = listenAt(temp.path() / "s", -1);  // bound, not listening: refused
    EXPECT_EQ(failure([&] { NativeAIChannel::connect((temp.path() / "s").string()); }),
              "Open the app before using commands. Enable MCP access for --mcp.");
    stale.reset();
    EXPECT_EQ(openDescriptors(), before);
}

TEST(ChannelConnect, ConnectsToAListenerWithAReceiveTimeout) {
    TempDir temp;
    UniqueFd listener = listenAt(temp.path() / "c");
    UniqueFd client(NativeAIChannel::connect((temp.path() / "c").string()));
    ASSERT_TRUE(client);
    timeval timeout{};
    socklen_t length = sizeof timeout;
    ASSERT_EQ(::getsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, &length), 0);
    EXPECT_EQ(timeout.tv_sec, 120);
}
