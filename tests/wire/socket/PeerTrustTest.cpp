// Peer trust over real sockets: the process at the other end must run as this user and run the
// sealed program of the identifier asked for.

#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "SealedPrograms.h"
#include "TessivaneSensors/platform/codesign/ConnectionEnd.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "TessivaneSensors/wire/SensorTransportSocket.h"
#include "support/SocketTestSupport.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using Testing::LentSocket;
namespace ST = SensorTransport;

// trustedPeer compares against these transport identifiers.
const std::string companion(ST::companionID);
const std::string application(ST::applicationID);

/// Connects to the listening socket at `path` the way the client does, and waits (as it does)
/// until the server has accepted.
UniqueFd connectTo(const fs::path& path) {
    // SOCK_CLOEXEC keeps this descriptor out of any program the process later execs.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const auto address = ST::address(path.string());
    // Any failure returns an empty UniqueFd, which callers catch with ASSERT_TRUE(client) before
    // checking trust.
    if (!address ||
        ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ConnectionEnd::awaitHolder(fd.get(), 10) != ConnectionEnd::Await::look)
        return UniqueFd();
    return fd;
}

class PeerTrust : public ::testing::Test {
protected:
    // programs() dereferences this pointer, so it is usable only after SetUp has run.
    void SetUp() override { programs_ = &Testing::sealedPrograms(); }
    const Testing::SealedPrograms& programs() const { return *programs_; }
    Testing::TempDir dir_;

private:
    const Testing::SealedPrograms* programs_ = nullptr;
};

TEST_F(PeerTrust, ServerIsTrustedOnlyAsTheIdentifierItIsSealedAs) {
    struct Case {
        const char* name;
        fs::path program;
        std::string identifier;
        bool trusted;
    } cases[] = {
        {"companion as companion", programs().companion, companion, true},
        {"companion as application", programs().companion, application, false},
        {"application as application", programs().application, application, true},
        {"application as companion", programs().application, companion, false},
        {"untrusted anchor", programs().strangerCompanion, companion, false},
        {"companion older than its minimum build", programs().olderCompanion, companion, false},
        {"unsealed bundle", programs().unsealed, companion, false},
        {"no bundle at all", Testing::socketPeerProgram(), companion, false},
    };
    // Numbered socket paths give each case's server a fresh path in the shared directory.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir_ / ("s" + std::to_string(n++));
        // The server lives only for one loop body and is torn down before the next case starts.
        LentSocket server(Testing::lend(c.program, path));
        UniqueFd client = connectTo(path);
        ASSERT_TRUE(client);
        // Trust needs a program sealed under the trusted anchor, at or above its minimum build,
        // and asked for by the identifier it is sealed as.
        EXPECT_EQ(ST::trustedPeer(client.get(), c.identifier), c.trusted);
        // The check that records as it goes: the same verdict, and the record is the peer now.
        const std::optional<PeerIdentity> recorded = ST::trustedPeerIdentity(client.get(), c.identifier);
        EXPECT_EQ(recorded.has_value(), c.trusted);
        if (recorded) {
            // The recorded identity must equal a fresh reading of the same peer.
            EXPECT_EQ(recorded, ST::peerIdentity(client.get()));
            EXPECT_TRUE(ST::samePeer(*recorded));
        }
    }
}

TEST_F(PeerTrust, ServerSideChecksTheConnectingApplication) {
    // The companion's side: the accepted connection of a sealed main application.
    LentSocket client(Testing::lend(programs().application, dir_ / "s", LentSocket::Mode::connect));
    EXPECT_TRUE(ST::trustedPeer(client.fd(), application));
    EXPECT_FALSE(ST::trustedPeer(client.fd(), companion));

    // A main application sealed by the same identity as a release below the minimum build.
    LentSocket older(Testing::lend(programs().olderApplication, dir_ / "o", LentSocket::Mode::connect));
    EXPECT_FALSE(ST::trustedPeer(older.fd(), application));
    // The recording form refuses the older build as well.
    EXPECT_FALSE(ST::trustedPeerIdentity(older.fd(), application));
}

TEST_F(PeerTrust, ForeignIdentifiersAreNeverTrusted) {
    LentSocket server(Testing::lend(programs().companion, dir_ / "s"));
    UniqueFd client = connectTo(dir_ / "s");
    ASSERT_TRUE(client);
    // Confirming trust first shows that the later refusals come from the identifier alone, not
    // from a broken connection.
    ASSERT_TRUE(ST::trustedPeer(client.get(), companion));
    // Matching is exact: a changed case, a trailing space, an empty string and a trailing NUL are
    // all refused. The NUL is kept because the length 27 is passed explicitly.
    const std::string foreign[] = {"com.apple.finder", "", "COM.ZARVIK.ORVANTA.SENSORS",
                                   "com.zarvik.orvanta.sensors ",
                                   std::string("com.zarvik.orvanta.sensors\0", 27)};
    for (const std::string& identifier : foreign)
        EXPECT_FALSE(ST::trustedPeer(client.get(), identifier)) << identifier;
}

TEST_F(PeerTrust, ATracerAttachedAfterTheCheckShowsWhenThePeerIsComparedAgain) {
    LentSocket server(Testing::lend(programs().companion, dir_ / "s"));
    UniqueFd client = connectTo(dir_ / "s");
    ASSERT_TRUE(client);
    const std::optional<PeerIdentity> recorded = ST::trustedPeerIdentity(client.get(), companion);
    ASSERT_TRUE(recorded);
    ASSERT_TRUE(ST::samePeer(*recorded));
    // PTRACE_SEIZE attaches without stopping the server, yet samePeer already reports a
    // difference.
    ASSERT_EQ(::ptrace(PTRACE_SEIZE, server.pid(), nullptr, nullptr), 0) << std::strerror(errno);
    EXPECT_FALSE(ST::samePeer(*recorded));
    // Detaching needs the tracee in a stop.
    ASSERT_EQ(::ptrace(PTRACE_INTERRUPT, server.pid(), nullptr, nullptr), 0);
    int status = 0;
    // __WALL waits for the child's stop whatever kind of child it is.
    ASSERT_EQ(::waitpid(server.pid(), &status, __WALL), server.pid());
    ASSERT_EQ(::ptrace(PTRACE_DETACH, server.pid(), nullptr, nullptr), 0);
    // After detaching, the comparison matches again, so samePeer reflects the peer's current
    // tracing state and keeps no sticky flag.
    EXPECT_TRUE(ST::samePeer(*recorded));
}

TEST_F(PeerTrust, SealedServerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    ::chmod(dir_.path().c_str(), 0755);
    // The last argument runs the sealed companion under uid 65534 instead of this user.
    LentSocket server(Testing::lend(programs().companion, dir_ / "s", LentSocket::Mode::listen, 65534));
    UniqueFd client = connectTo(dir_ / "s");
    ASSERT_TRUE(client);
    // A correctly sealed companion is still refused when it runs as a different user.
    EXPECT_FALSE(ST::trustedPeer(client.get(), companion));
}

TEST_F(PeerTrust, WhatIsNoConnectedSocketIsRefused) {
    auto [a, b] = Testing::socketPair();  // the peer is this unsealed test program
    EXPECT_FALSE(ST::trustedPeer(a.get(), companion));
    UniqueFd unconnected(::socket(AF_UNIX, SOCK_STREAM, 0));
    // A socket that was never connected is refused, and so is descriptor -1.
    EXPECT_FALSE(ST::trustedPeer(unconnected.get(), companion));
    EXPECT_FALSE(ST::trustedPeer(-1, companion));
}

}  // namespace
}  // namespace TessivaneSensors
