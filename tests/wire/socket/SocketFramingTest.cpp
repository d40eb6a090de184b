// The socket operations both ends of the sensor socket share, over real Unix-domain sockets.

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "TessivaneSensors/wire/SensorTransportSocket.h"
#include "support/SocketTestSupport.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

namespace ST = SensorTransport;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Turns a delay into the absolute deadline every ST call takes, on the clock ST::systemUptime
// reads: in(5) is five seconds from now.
double in(double seconds) { return ST::systemUptime() + seconds; }

// Configures only the first end, the one under test; the second end stays as Testing::socketPair
// made it and plays the peer that writes, reads or closes.
std::pair<UniqueFd, UniqueFd> configuredPair() {
    auto pair = Testing::socketPair();
    EXPECT_TRUE(ST::configure(pair.first.get()));
    return pair;
}

// ---- address --------------------------------------------------------------------------------

TEST(SocketAddress, PathLengthAndZeroBytes) {
    // Each path with whether ST::address must accept it: 103 bytes is taken and 104 refused, and a
    // path with a zero byte inside is refused though its length fits.
    struct Case {
        std::string path;
        bool accepted;
    } cases[] = {
        {std::string(103, 'a'), true},
        {std::string(104, 'a'), false},
        {std::string("/tmp/a\0b", 8), false},
        {"", true},
        // Length counts UTF-8 bytes, not characters: 51 two-byte characters are 102 bytes.
        {"/" + [] { std::string s; for (int i = 0; i < 51; ++i) s += "\xC3\xA9"; return s; }(), true},
        {"/" + [] { std::string s; for (int i = 0; i < 52; ++i) s += "\xC3\xA9"; return s; }(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.size());
        const auto address = ST::address(c.path);
        ASSERT_EQ(address.has_value(), c.accepted);
        if (!address) continue;
        EXPECT_EQ(address->sun_family, AF_UNIX);
        // Reading sun_path as a C string checks that the path ends right after its last byte.
        EXPECT_EQ(std::string(address->sun_path), c.path);
        // Every byte after the path must be zero as well, not only the terminator.
        for (std::size_t i = c.path.size(); i < sizeof address->sun_path; ++i)
            ASSERT_EQ(address->sun_path[i], 0) << "byte " << i;
    }
}

TEST(SocketAddress, LongestPathBindsAndConnects) {
    Testing::TempDir dir;
    std::string path = dir.path().string() + "/";
    // Pads the name with 's' so the whole path is ST::maximumPathBytes long whatever the temporary
    // folder's length; the assertion then pins that constant at 103.
    path += std::string(ST::maximumPathBytes - path.size(), 's');
    ASSERT_EQ(path.size(), 103u);
    const auto address = ST::address(path);
    ASSERT_TRUE(address);

    UniqueFd server(::socket(AF_UNIX, SOCK_STREAM, 0));
    // Binding the full-length address shows the kernel takes it as built, not only that
    // ST::address returned one.
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
    ASSERT_EQ(::listen(server.get(), 1), 0);
    // The socket file exists under the full path, so no byte of the name was cut off.
    EXPECT_TRUE(std::filesystem::exists(path));
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM, 0));
    EXPECT_EQ(::connect(client.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
}

// ---- configure -------------------------------------------------------------------------------

TEST(SocketConfigure, MakesSocketNonBlockingAndCloseOnExec) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    ASSERT_TRUE(fd);
    ASSERT_TRUE(ST::configure(fd.get()));
    // Other status flags may be set too, so only the O_NONBLOCK bit is checked.
    EXPECT_TRUE(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK);
    // Descriptor flags are compared whole: FD_CLOEXEC must be the only one set.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD), FD_CLOEXEC);
}

TEST(SocketConfigure, RefusesWhatIsNotAnOpenSocket) {
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    // A pipe end is an open descriptor but not a socket.
    EXPECT_FALSE(ST::configure(readEnd.get()));
    EXPECT_FALSE(ST::configure(-1));
    UniqueFd closed(::socket(AF_UNIX, SOCK_STREAM, 0));
    // The number is kept after the close, so configure sees a descriptor that was valid a moment
    // ago.
    const int number = closed.get();
    closed.reset();
    EXPECT_FALSE(ST::configure(number));
}

// ---- wait ------------------------------------------------------------------------------------

TEST(SocketWait, UnusableDeadlinesFailWithoutPolling) {
    // The socket is readable, so any poll would report ready: a false result proves no poll ran.
    auto [a, b] = configuredPair();
    Testing::writeAll(b.get(), "x");
    // Confirms first that the socket does read as ready, so the false results in the loop can only
    // come from the deadline.
    ASSERT_TRUE(ST::wait(a.get(), POLLIN, in(5)));
    // A deadline already past, one exactly now, an infinite one either way, and NaN.
    for (double deadline : {ST::systemUptime() - 1, ST::systemUptime(), kInfinity, -kInfinity, kNaN})
        EXPECT_FALSE(ST::wait(a.get(), POLLIN, deadline)) << deadline;
}

TEST(SocketWait, IdleSocketFailsOnlyOnceTheDeadlinePassed) {
    auto [a, b] = configuredPair();
    const double deadline = in(0.2);
    EXPECT_FALSE(ST::wait(a.get(), POLLIN, deadline));
    // The wait must not return early: after a false result the clock has reached the deadline.
    EXPECT_GE(ST::systemUptime(), deadline);
}

TEST(SocketWait, HangUpAloneIsNotReadiness) {
    auto [a, b] = configuredPair();
    b.reset();
    // The closed peer raises POLLHUP, which shares no bit with POLLPRI: false before the deadline.
    const double deadline = in(30);
    EXPECT_FALSE(ST::wait(a.get(), POLLPRI, deadline));
    // Returning well before the 30 s deadline shows the hang-up ended the wait rather than the
    // timeout.
    EXPECT_LT(ST::systemUptime(), deadline);
    // Reading reports the end of the stream as readable.
    EXPECT_TRUE(ST::wait(a.get(), POLLIN, in(5)));
}

TEST(SocketWait, PollTimeoutIsCappedAndNeverBelowOneMillisecond) {
    // Rounds up to whole milliseconds between 1 and 15000: 0.0015 s gives 2, 0.0000001 s gives 1,
    // 14.9994 s rounds up to the cap of 15000, and 1e300 stays at the cap instead of overflowing
    // an int.
    struct Case {
        double secondsLeft;
        int milliseconds;
    } cases[] = {
        {0.75, 750},  {0.0000001, 1}, {0.0015, 2},      {0.001, 1},
        {14.9994, 15000}, {15.0, 15000}, {20.0, 15000}, {1e300, 15000},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ST::pollTimeoutMilliseconds(c.secondsLeft), c.milliseconds) << c.secondsLeft;
}

// Counts SIGUSR1 deliveries; atomic because the handler runs on the waiting thread while the peer
// thread reads it.
std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

// Installs a SIGUSR1 handler without SA_RESTART so that a blocked poll fails with EINTR.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = countInterruption;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ::sigaction(SIGUSR1, &action, &previous_);
        // Reset on each install so the counts checked below start from zero.
        interruptions = 0;
    }
    // Puts back the disposition the constructor saved in previous_.
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }

private:
    struct sigaction previous_ {};
};

TEST(SocketWait, InterruptedPollContinuesForTheTimeLeft) {
    InterruptingSignal signal;
    // The pthread handle aims the signal at this thread; the kernel thread id lets the helper see
    // when this thread sleeps in poll or ppoll.
    const pthread_t waiter = ::pthread_self();
    const pid_t waiterThread = Testing::currentThreadId();
    // The signal must land while the waiter sleeps in its poll, not before.
    auto interruptThePoll = [&] {
        EXPECT_TRUE(Testing::waitUntilAsleepIn(waiterThread, {SYS_poll, SYS_ppoll}));
        ::pthread_kill(waiter, SIGUSR1);
    };
    {
        // Interrupted, then data arrives: the wait goes on and reports ready.
        auto [a, b] = configuredPair();
        // Only b's number is captured; the UniqueFd stays owned by this block and outlives the
        // thread, which is joined before the block ends.
        std::thread peer([&, fd = b.get()] {
            interruptThePoll();
            // Waiting for the handler to have run first keeps the next check from seeing the sleep
            // before the signal.
            Testing::waitUntil([&] { return interruptions != 0; });
            EXPECT_TRUE(Testing::waitUntilAsleepIn(waiterThread, {SYS_poll, SYS_ppoll}));  // waiting again
            // Data arrives only after the waiter went back to sleep, so a true result proves the
            // wait resumed after EINTR rather than returning.
            Testing::writeAll(fd, "x");
        });
        EXPECT_TRUE(ST::wait(a.get(), POLLIN, in(30)));
        peer.join();
        EXPECT_EQ(interruptions.load(), 1);
    }
    {
        // Interrupted and nothing follows: the wait still lasts until the deadline.
        auto [a, b] = configuredPair();
        const double deadline = in(0.3);
        std::thread peer(interruptThePoll);
        EXPECT_FALSE(ST::wait(a.get(), POLLIN, deadline));
        peer.join();
        // The interrupted wait returned false only at the deadline; the counter is not reset
        // between blocks, so it now reads 2.
        EXPECT_GE(ST::systemUptime(), deadline);
        EXPECT_EQ(interruptions.load(), 2);
    }
}

// ---- send ------------------------------------------------------------------------------------

TEST(SocketSend, RefusesBadSizesAndMaximaWithoutWriting) {
    auto [a, b] = configuredPair();
    struct Case {
        std::size_t size;
        std::int64_t maximum;
    } cases[] = {{10, 20000}, {10, 0}, {10, -16384}, {0, 16384}, {16385, 16384}, {262145, 262144}};
    for (const Case& c : cases) {
        EXPECT_FALSE(ST::send(a.get(), std::string(c.size, 'x'), in(5), c.maximum))
            << c.size << " / " << c.maximum;
        // Nothing reached the peer, so each refusal happens before any byte is written.
        EXPECT_EQ(Testing::peekAvailable(b.get()), "");
    }
}

TEST(SocketSend, WritesExactlyMaximumBytes) {
    for (std::int64_t maximum : {16384, 262144, 1048576}) {
        auto [a, b] = configuredPair();
        std::string data(static_cast<std::size_t>(maximum), '\0');
        // The i*7 pattern truncated to char makes a dropped or reordered chunk show up as a
        // mismatch.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
        std::string received;
        // A concurrent reader drains b, so the send is never held up by a full socket buffer until
        // its deadline.
        std::thread reader([&, fd = b.get()] { received = Testing::readToEnd(fd); });
        EXPECT_TRUE(ST::send(a.get(), data, in(30), maximum));
        // Closing the sender ends the stream, which is what lets readToEnd return.
        a.reset();
        reader.join();
        EXPECT_EQ(received, data);
    }
}

TEST(SocketSend, ClosedPeerFailsWithoutSignal) {
    auto [a, b] = configuredPair();
    b.reset();
    // Without MSG_NOSIGNAL this write would raise SIGPIPE and end the test program.
    EXPECT_FALSE(ST::send(a.get(), "sensors2\n", in(5)));
}

TEST(SocketSend, PeerThatStopsReadingFailsAtTheDeadline) {
    auto [a, b] = configuredPair();
    const double deadline = in(0.3);
    // Nothing reads b, so once the buffer fills the send can only fail at its deadline.
    EXPECT_FALSE(ST::send(a.get(), std::string(1048576, 'x'), deadline, 1048576));
    EXPECT_GE(ST::systemUptime(), deadline);
}

// ---- receive ---------------------------------------------------------------------------------

TEST(SocketReceive, RefusesBadCountsAndMaximaWithoutReading) {
    auto [a, b] = configuredPair();
    Testing::writeAll(b.get(), "0123456789");
    struct Case {
        std::int64_t count;
        std::int64_t maximum;
    } cases[] = {{0, 16384}, {-1, 16384}, {16385, 16384}, {4, 20000}, {4, 0}, {1048577, 1048576}};
    for (const Case& c : cases) {
        EXPECT_FALSE(ST::receive(a.get(), c.count, in(5), c.maximum)) << c.count << " / " << c.maximum;
        // Peeking leaves the bytes in place, so every case sees the same ten bytes and a refusal
        // must consume none.
        EXPECT_EQ(Testing::peekAvailable(a.get()), "0123456789");
    }
}

TEST(SocketReceive, ReadsExactlyCountAndLeavesTheRest) {
    auto [a, b] = configuredPair();
    Testing::writeAll(b.get(), "abcdefgh");
    // Two reads from one write: the first takes exactly 3 bytes and leaves the other 5 for the
    // second.
    EXPECT_EQ(ST::receive(a.get(), 3, in(5)), "abc");
    EXPECT_EQ(ST::receive(a.get(), 5, in(5)), "defgh");
}

TEST(SocketReceive, CountEqualToMaximumArrivingInPieces) {
    auto [a, b] = configuredPair();
    std::string data(16384, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13);
    std::thread writer([&, fd = b.get()] {
        // 5000-byte pieces with pauses, so receive must gather four writes (5000, 5000, 5000 and
        // 1384) into one result.
        for (std::size_t at = 0; at < data.size(); at += 5000) {
            Testing::writeAll(fd, std::string_view(data).substr(at, 5000));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EXPECT_EQ(ST::receive(a.get(), 16384, in(30)), data);
    writer.join();
}

TEST(SocketReceive, PeerClosingEarlyGivesAbsentAtOnce) {
    auto [a, b] = configuredPair();
    Testing::writeAll(b.get(), "ab");
    b.reset();
    const double deadline = in(30);
    // Only 2 of the 4 bytes come before the end of the stream, so receive fails on seeing the end,
    // well before the 30 s deadline.
    EXPECT_FALSE(ST::receive(a.get(), 4, deadline));
    EXPECT_LT(ST::systemUptime(), deadline);
}

TEST(SocketReceive, PartialDataTimesOutAtTheDeadline) {
    auto [a, b] = configuredPair();
    Testing::writeAll(b.get(), "ab");
    const double deadline = in(0.2);
    // The peer stays open here, so the same short read can only fail at the deadline.
    EXPECT_FALSE(ST::receive(a.get(), 4, deadline));
    EXPECT_GE(ST::systemUptime(), deadline);
}

// ---- length-prefixed parts -------------------------------------------------------------------

TEST(SocketFraming, HeaderIsBigEndian) {
    // Most significant byte first: 16384 is 0x4000, written 00 00 40 00, and 262145 is 0x00040001,
    // written 00 04 00 01.
    struct Case {
        std::uint32_t length;
        std::string bytes;
    } cases[] = {
        {0, std::string("\0\0\0\0", 4)},
        {1, std::string("\0\0\0\x01", 4)},
        {16384, std::string("\0\0\x40\0", 4)},
        {262145, std::string("\0\x04\0\x01", 4)},
        {0xFFFFFFFFu, "\xFF\xFF\xFF\xFF"},
        {0x01020304u, "\x01\x02\x03\x04"},
    };
    for (const Case& c : cases) {
        const auto header = ST::lengthHeader(c.length);
        EXPECT_EQ(std::string(header.data(), 4), c.bytes);
        EXPECT_EQ(ST::headerLength(c.bytes), c.length);
    }
    // Only exactly four bytes decode; three or five give no length.
    EXPECT_FALSE(ST::headerLength("abc"));
    EXPECT_FALSE(ST::headerLength("abcde"));
}

// Zero and any length above the limit are refused; a length equal to the limit, or 1, is taken.
TEST(SocketFraming, ReceiveRefusesZeroAndOverLimitWithoutReadingOn) {
    struct Case {
        std::uint32_t announced;
        std::int64_t limit;
        bool accepted;
    } cases[] = {
        {0, 2048, false},     {2049, 2048, false}, {2048, 2048, true},
        {1, 2048, true},      {8193, 8192, false},  {8192, 8192, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        auto [a, b] = configuredPair();
        const auto header = ST::lengthHeader(c.announced);
        const std::string payload(c.announced, 'p');
        // The "tail" after the payload shows how far receiveLengthPrefixed read.
        Testing::writeAll(b.get(), std::string(header.data(), 4) + payload + "tail");
        const auto part = ST::receiveLengthPrefixed(a.get(), c.limit, in(5));
        if (c.accepted) {
            EXPECT_EQ(part, payload);
            EXPECT_EQ(Testing::peekAvailable(a.get()), "tail");
        } else {
            EXPECT_FALSE(part);
            // A refused header is consumed but its payload is not: the next bytes on the socket
            // are the payload itself.
            EXPECT_EQ(Testing::peekAvailable(a.get()), payload + "tail");
        }
    }
}

TEST(SocketFraming, SendWritesHeaderThenPayload) {
    auto [a, b] = configuredPair();
    ASSERT_TRUE(ST::sendLengthPrefixed(a.get(), "{\"a\":1}", in(5)));
    // Seven payload bytes give the header 00 00 00 07.
    EXPECT_EQ(Testing::peekAvailable(b.get()), std::string("\0\0\0\x07{\"a\":1}", 11));
}

TEST(SocketFraming, SendRefusesEmptyAndOversizedPayloadsWithoutWriting) {
    auto [a, b] = configuredPair();
    EXPECT_FALSE(ST::sendLengthPrefixed(a.get(), "", in(5)));
    // 16385 bytes is refused under the default maximum, and 20000 is refused as a maximum.
    EXPECT_FALSE(ST::sendLengthPrefixed(a.get(), std::string(16385, 'x'), in(5)));
    EXPECT_FALSE(ST::sendLengthPrefixed(a.get(), std::string(10, 'x'), in(5), 20000));
    EXPECT_EQ(Testing::peekAvailable(b.get()), "");
    // A payload of exactly the reply limit goes out whole.
    std::string received;
    std::thread reader([&, fd = b.get()] { received = Testing::readToEnd(fd); });
    EXPECT_TRUE(ST::sendLengthPrefixed(a.get(), std::string(262144, 'r'), in(30), 262144));
    a.reset();
    reader.join();
    // 262144 is 0x00040000, so the header is 00 04 00 00.
    EXPECT_EQ(received, std::string("\0\x04\0\0", 4) + std::string(262144, 'r'));
}

}  // namespace
}  // namespace TessivaneSensors
