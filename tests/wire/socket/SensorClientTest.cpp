// The sensor client against real sockets in a short temp folder: a missing or unreachable
// companion, and (with a sealed companion identity) every reply the companion might give.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/wire/SensorClient.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "TessivaneSensors/wire/SensorTransportSocket.h"
#include "SealedPrograms.h"
#include "support/LentSocket.h"
#include "support/ScriptedServer.h"
#include "support/SocketTestSupport.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using Status = SensorClientResult::Status;

/// A private runtime folder holding the group container, named through XDG_RUNTIME_DIR the
/// way the user's session names it.
class ClientEnvironment : public ::testing::Test {
protected:
    // Sets up a private runtime folder with the group container below it and points
    // XDG_RUNTIME_DIR at it, so the client finds its socket there. The sealed programs are made
    // first because they write the trust store and point the process at it; a peer check that ran
    // earlier would miss that store.
    void SetUp() override {
        Testing::sealedPrograms();  // before the first peer check of this process
        runtime_ = dir_ / "run";
        container_ = runtime_ / "group-containers" / std::string(SensorTransport::group);
        // create_directories also makes the runtime folder and group-containers folder on the way
        // down.
        std::filesystem::create_directories(container_);
        // owner_all leaves only the owner's read, write and search bits (0700), the way a
        // session's private runtime folder is kept.
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        std::filesystem::permissions(container_, std::filesystem::perms::owner_all);
        // The previous value is kept so TearDown can put back exactly what was there, including
        // its absence.
        const char* previous = std::getenv("XDG_RUNTIME_DIR");
        if (previous) previousRuntime_ = previous;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    // Restores the caller's XDG_RUNTIME_DIR, or unsets it if it was unset, so no test leaks its
    // folder into the next one's environment.
    void TearDown() override {
        if (previousRuntime_)
            ::setenv("XDG_RUNTIME_DIR", previousRuntime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

    // The companion's socket inside the current container; tests that change container_ move this
    // path with it.
    std::filesystem::path socketPath() const {
        return container_ / std::string(SensorTransport::endpoint);
    }

    // Owns the temporary folder that holds every runtime folder, container and socket these tests
    // make.
    Testing::TempDir dir_;
    std::filesystem::path runtime_;
    std::filesystem::path container_;
    // nullopt records that XDG_RUNTIME_DIR was not set before SetUp.
    std::optional<std::string> previousRuntime_;
};

using SensorClientReachability = ClientEnvironment;

// No socket file at all: the client reports missing and hands back no snapshot.
TEST_F(SensorClientReachability, NoSocketFileIsMissing) {
    const SensorClientResult result = SensorClient::read();
    EXPECT_EQ(result.status, Status::missing);
    EXPECT_FALSE(result.snapshot);
}

TEST_F(SensorClientReachability, SocketFileWithoutListenerIsMissing) {
    // A socket that was bound and closed leaves its file behind with nobody accepting.
    { UniqueFd stale = Testing::listenAt(socketPath()); }
    // The stale file must still exist, so the missing status below comes from nobody listening and
    // not from an absent file.
    ASSERT_TRUE(std::filesystem::exists(socketPath()));
    // Both the snapshot read and the battery read treat a listener-less socket file as missing.
    EXPECT_EQ(SensorClient::read().status, Status::missing);
    EXPECT_EQ(SensorClient::readAccessoryBatteries().status, Status::missing);
}

// The socket path is too long to fit a Unix socket address, so the client gives up before
// connecting and reports unavailable with the reason.
TEST_F(SensorClientReachability, UnusableSocketAddressIsUnavailable) {
    // A container so deep that its socket path exceeds the address field.
    const std::filesystem::path deep = dir_ / std::string(90, 'd');
    std::filesystem::create_directories(deep / "group-containers" / std::string(SensorTransport::group));
    // Only the top of the deep tree is narrowed to its owner; the environment now names it, and
    // TearDown restores the previous value saved in SetUp.
    std::filesystem::permissions(deep, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
    SensorClient::Failure failure;
    // Failure is an out-parameter that the client fills with the socket it tried and why that
    // socket failed.
    const SensorClientResult result = SensorClient::read(&failure);
    EXPECT_EQ(result.status, Status::unavailable);
    EXPECT_FALSE(result.snapshot);
    // What the line for a person names: the socket tried, and why it could not be used.
    EXPECT_EQ(failure.socketPath,
              (deep / "group-containers" / std::string(SensorTransport::group) / "sensors-v1.sock").string());
    EXPECT_EQ(failure.socketProblem, "the path is longer than the 103 bytes a socket's path may have");
}

// Replaces the group-containers folder with a plain file, so opening the container fails with
// ENOTDIR before any connection is tried.
TEST_F(SensorClientReachability, AContainerThatCannotBeHadIsUnavailableAndNamed) {
    std::filesystem::remove_all(runtime_ / "group-containers");
    Testing::writeFile(runtime_ / "group-containers", "");
    SensorClient::Failure failure;
    EXPECT_EQ(SensorClient::readAccessoryBatteries(&failure).status, Status::unavailable);
    // The socket path is still reported even though its folder could not be opened.
    EXPECT_EQ(failure.socketPath, (container_ / "sensors-v1.sock").string());
    EXPECT_EQ(failure.socketProblem,
              "cannot open the folder " + (runtime_ / "group-containers").string() + ": Not a directory");
    // Neither connection-stage flag is set: the failure came before any socket was made.
    EXPECT_FALSE(failure.notTaken);
    EXPECT_FALSE(failure.checkSeconds);
}

// Backlog 0 lets only one connection queue; the second connect fails with EAGAIN, which the client
// treats as a busy server and keeps retrying.
TEST_F(SensorClientReachability, FullBacklogIsWaitedOnUntilTheDeadline) {
    // Linux refuses a connection to a listener whose backlog is full with EAGAIN at once: that
    // server is busy, so the client keeps trying until the exchange's deadline.
    const UniqueFd listener = Testing::listenAt(socketPath(), 0);
    // This first non-blocking connection fills the listener's queue; it is never accepted.
    UniqueFd first(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const auto address = SensorTransport::address(socketPath().string());
    ASSERT_TRUE(address);
    ASSERT_EQ(::connect(first.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
    // The probe proves the queue is really full before the client is timed, so a pass cannot come
    // from an empty backlog.
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_NE(::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address), 0);
    ASSERT_EQ(errno, EAGAIN) << "the backlog is full";

    // Uptime is read before the call so the elapsed time can be checked against the exchange's
    // deadline.
    const double started = SensorTransport::systemUptime();
    SensorClient::Failure failure;
    EXPECT_EQ(SensorClient::readAccessoryBatteries(&failure).status, Status::timeout);
    // A busy listener costs the whole deadline, never less.
    EXPECT_GE(SensorTransport::systemUptime() - started, SensorClient::exchangeSeconds);
    EXPECT_TRUE(failure.notTaken);  // busy: it never took the connection
}

// The listener here belongs to this test process, which carries no companion seal, so the peer
// check rejects it.
TEST_F(SensorClientReachability, UnsealedServerIsUntrustedAndHearsNothing) {
    // The test program itself is not a sealed companion.
    UniqueFd listener = Testing::listenAt(socketPath());
    const SensorClientResult result = SensorClient::read();
    EXPECT_EQ(result.status, Status::untrusted);
    // untrusted ends read() at once: one connection, and not a byte of the request on it.
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK));
    // Exactly one connection is waiting: the one the client made before judging the peer.
    ASSERT_TRUE(accepted);
    // The accepted end reads as empty to its end: the client closed without writing any part of
    // the request.
    EXPECT_EQ(Testing::readToEnd(accepted.get()), "");
    // A zero timeout makes poll only look: a result of 0 means no further connection is queued.
    pollfd another{listener.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&another, 1, 0), 0) << "a second connection was made";
}

// The server thread accepts and drops each connection at once, racing its hang-up against the
// client's check; twenty calls give that race many chances.
TEST_F(SensorClientReachability, UnsealedServerThatHangsUpAtOnceIsStillUntrusted) {
    // A stranger that accepts and closes at once may have hung up before the check ends, but
    // the check has judged it by then: untrusted, and read() makes no second connection.
    UniqueFd listener = Testing::listenAt(socketPath());
    // Writing to this pipe is how the main thread wakes and stops the server thread, which
    // otherwise polls forever.
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    UniqueFd stopRead(stop[0]), stopWrite(stop[1]);
    int accepted = 0;
    // The accepted UniqueFd is a temporary, so each connection is closed at the end of the if
    // condition that counts it.
    std::thread server([&] {
        for (;;) {
            pollfd entries[2] = {{listener.get(), POLLIN, 0}, {stopRead.get(), POLLIN, 0}};
            // A failed poll, such as one cut short by a signal, is simply retried.
            if (::poll(entries, 2, -1) < 0) continue;
            // Any event on the stop pipe ends the thread, even with connections still queued.
            if (entries[1].revents != 0) return;
            if ((entries[0].revents & POLLIN) != 0 &&
                UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)))
                ++accepted;
        }
    });
    std::vector<Status> statuses;
    // Every call must come back untrusted; an early hang-up must not turn into missing or timeout.
    for (int call = 0; call < 20; ++call) statuses.push_back(SensorClient::read().status);
    // Wakes the server thread; join then waits for it to return.
    ASSERT_EQ(::write(stopWrite.get(), "s", 1), 1);
    server.join();
    EXPECT_EQ(statuses, std::vector<Status>(20, Status::untrusted));
    // The client may be done before the server accepted its last connection: count what waits.
    ASSERT_EQ(::fcntl(listener.get(), F_SETFL, O_NONBLOCK), 0);
    while (UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC))) ++accepted;
    // Twenty calls, twenty connections: no call retried after being judged untrusted.
    EXPECT_EQ(accepted, 20) << "one connection a call";
}

// Each status round-trips through its raw text; parsing is case-sensitive and an empty string
// names no status.
TEST(SensorClientStatus, RawValues) {
    const std::pair<Status, std::string_view> cases[] = {
        {Status::connected, "connected"}, {Status::missing, "missing"},
        {Status::untrusted, "untrusted"}, {Status::timeout, "timeout"},
        {Status::invalid, "invalid"},     {Status::unavailable, "unavailable"},
    };
    for (const auto& [status, text] : cases) {
        EXPECT_EQ(rawValue(status), text);
        EXPECT_EQ(fromRaw<Status>(text), status);
    }
    EXPECT_FALSE(fromRaw<Status>("Connected"));
    EXPECT_FALSE(fromRaw<Status>(""));
}

}  // namespace
}  // namespace TessivaneSensors

namespace TessivaneSensors {
namespace {

using Status = SensorClientResult::Status;
using Testing::ScriptedServer;
namespace Scripts = Testing::Scripts;

// The framing header the transport puts before a payload of `length` bytes, as a string that can
// be joined to a body.
std::string header(std::uint32_t length) {
    const auto bytes = SensorTransport::lengthHeader(length);
    return std::string(bytes.data(), bytes.size());
}

// A snapshot stamped `age` seconds before now, so a positive age makes it look old to the client;
// version 2 adds a second reading that the tests count.
SensorSnapshot snapshot(std::int64_t version, double age = 0) {
    SensorSnapshot s;
    s.version = version;
    s.uptime = SensorTransport::systemUptime() - age;
    s.registryID = 0xFEDCBA9876543210ull;
    s.model = "Test CPU";
    s.readings = {SensorReading("TC0P", SensorReading::Unit::celsius, 51.5)};
    if (version == 2) s.readings.emplace_back("VD0R", SensorReading::Unit::volts, 12.1);
    return s;
}

/// A payload of a fresh snapshot, encoded at the moment the server sends it.
std::function<std::string()> freshSnapshot(std::int64_t version) {
    // Encoding inside the lambda stamps the uptime when the server sends, not when the script is
    // built.
    return [version] { return snapshot(version).encode(); };
}

/// The sealed companion's identity behind a socket in the container, served by a script.
class SensorClientExchange : public ClientEnvironment {
protected:
    // Starts the sealed companion listening at the container's socket and runs the script on the
    // socket the companion lends; each handler serves one connection, in the order the connections
    // arrive.
    void serve(std::vector<ScriptedServer::Handler> script) {
        companion_.emplace(Testing::lend(Testing::sealedPrograms().companion, socketPath()));
        server_.emplace(companion_->fd(), std::move(script));
    }
    /// What each connection sent, once the script has run.
    std::vector<std::string> requests() { return server_->finish(); }

    // The server is reset before the companion whose socket it serves, and both before the base
    // restores the environment.
    void TearDown() override {
        server_.reset();
        companion_.reset();
        ClientEnvironment::TearDown();
    }

    // Optional, so a test can tear one companion down and lend a new one between cases.
    std::optional<Testing::LentSocket> companion_;
    std::optional<ScriptedServer> server_;
};

// A well-formed version 2 reply is taken on the first request, with no fallback request after it.
TEST_F(SensorClientExchange, ReadsAVersionTwoSnapshot) {
    serve({Scripts::replyWith(freshSnapshot(2))});
    const SensorClientResult result = SensorClient::read();
    ASSERT_EQ(result.status, Status::connected);
    ASSERT_TRUE(result.snapshot);
    EXPECT_EQ(result.snapshot->version, 2);
    EXPECT_EQ(result.snapshot->registryID, 0xFEDCBA9876543210ull);
    EXPECT_EQ(result.snapshot->readings.size(), 2u);
    EXPECT_EQ(requests(), std::vector<std::string>{"sensors2\n"});
}

// Only a connection that closed without a reply or never answered leads to a second "snapshot"
// request, which the second handler answers with version 1; a bad or stale reply ends the read as
// invalid after one request.
TEST_F(SensorClientExchange, FallsBackToVersionOneOnlyAfterTimeoutOrUnavailable) {
    struct Case {
        const char* name;
        ScriptedServer::Handler first;
        Status status;
        std::vector<std::string> requests;
    } cases[] = {
        {"closed without reply", Scripts::closeAfterRequest(), Status::connected,
         {"sensors2\n", "snapshot\n"}},
        {"never answered", Scripts::neverAnswer(), Status::connected, {"sensors2\n", "snapshot\n"}},
        {"header of zero", Scripts::reply(""), Status::invalid, {"sensors2\n"}},
        {"reply that does not decode", Scripts::reply("{\"version\":2}"), Status::invalid,
         {"sensors2\n"}},
        {"stale snapshot", Scripts::replyWith([] { return snapshot(2, 3.0).encode(); }),
         Status::invalid, {"sensors2\n"}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's socket file is removed so the new companion can bind the same path.
        std::filesystem::remove(socketPath());
        serve({std::move(c.first), Scripts::replyWith(freshSnapshot(1))});
        const SensorClientResult result = SensorClient::read();
        EXPECT_EQ(result.status, c.status);
        // A snapshot comes back exactly when the status is connected.
        EXPECT_EQ(result.snapshot.has_value(), c.status == Status::connected);
        if (result.snapshot) {
            EXPECT_EQ(result.snapshot->version, 1);
        }
        EXPECT_EQ(requests(), c.requests);
        // Each case gets a fresh companion and server, so requests() counts only that case's
        // connections.
        server_.reset();
        companion_.reset();
    }
}

// The socket file is deleted after the first request arrives, so the fallback attempt finds no
// socket and the read ends as missing.
TEST_F(SensorClientExchange, FallbackThatFindsNoSocketIsMissing) {
    serve({[this](ScriptedServer::Connection& c) {
        c.readRequest();
        std::filesystem::remove(socketPath());
        c.waitForClose();
    }});
    EXPECT_EQ(SensorClient::read().status, Status::missing);
    EXPECT_EQ(requests(), std::vector<std::string>{"sensors2\n"});
}

TEST_F(SensorClientExchange, ReplyLengthIsCheckedAgainstTheLimit) {
    const std::string tail = std::string(SensorTransport::maximumInventoryPacket, ' ');
    struct Case {
        const char* name;
        ScriptedServer::Handler reply;
        Status status;
    } cases[] = {
        {"zero", Scripts::reply(""), Status::invalid},
        {"one over the limit",
         [](ScriptedServer::Connection& c) {
             c.readRequest();
             // A header one byte over the limit, with no body, must already be rejected from the
             // length alone.
             c.send(header(SensorTransport::maximumInventoryPacket + 1));
             c.waitForClose();
         },
         Status::invalid},
        {"exactly the limit",
         Scripts::replyWith([] {
             std::string payload = snapshot(2).encode();
             payload.resize(SensorTransport::maximumInventoryPacket, ' ');
             return payload;
         }),
         Status::connected},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(socketPath());
        serve({std::move(c.reply)});
        EXPECT_EQ(SensorClient::read().status, c.status);
        // None of these replies leads to a fallback request.
        EXPECT_EQ(requests().size(), 1u);
        server_.reset();
        companion_.reset();
    }
}

// The header promises 100 bytes but only 50 come, so the client waits out the full deadline and
// returns no snapshot.
TEST_F(SensorClientExchange, PartialReplyTimesOutAtTheDeadline) {
    serve({[](ScriptedServer::Connection& c) {
        c.readRequest();
        c.send(header(100) + std::string(50, '{'));
        c.waitForClose();
    }});
    const double started = SensorTransport::systemUptime();
    const AccessoryBatteryClientResult result = SensorClient::readAccessoryBatteries();
    EXPECT_EQ(result.status, Status::timeout);
    EXPECT_FALSE(result.snapshot);
    EXPECT_GE(SensorTransport::systemUptime() - started, SensorClient::exchangeSeconds);
}

// A silent server costs the full deadline; one that closes right after the request is also a
// timeout, and readInventory sends no fallback, so each call makes one request.
TEST_F(SensorClientExchange, SilentServerTimesOutAndClosedOneAtOnce) {
    serve({Scripts::neverAnswer(), Scripts::closeAfterRequest()});
    double started = SensorTransport::systemUptime();
    EXPECT_EQ(SensorClient::readInventory().status, Status::timeout);
    EXPECT_GE(SensorTransport::systemUptime() - started, SensorClient::exchangeSeconds);
    EXPECT_EQ(SensorClient::readInventory().status, Status::timeout);
    EXPECT_EQ(requests(), (std::vector<std::string>{"appview1\n", "appview1\n"}));
}

TEST_F(SensorClientExchange, CompanionThatGoesAwayMidExchangeTimesOutAtOnce) {
    // A companion killed during an exchange broke the connection before the request was sent:
    // that is no verdict on who it was, and the client stops as soon as the kernel says so
    // instead of waiting out the exchange's deadline.
    const auto elapsedWith = [](auto call, Status& status) {
        const double started = SensorTransport::systemUptime();
        status = call().status;
        return SensorTransport::systemUptime() - started;
    };
    {
        SCOPED_TRACE("killed while the connection waits in its queue");
        // The companion is stopped before it can accept, so the client's connection waits in the
        // listen queue.
        companion_.emplace(Testing::lend(Testing::sealedPrograms().companion, socketPath()));
        ASSERT_EQ(::kill(companion_->pid(), SIGSTOP), 0);
        Status status = Status::connected;
        SensorClient::Failure failure;
        // The read blocks until the connection breaks, so it runs on its own thread while this one
        // waits and then kills the companion.
        std::thread client([&] { status = SensorClient::readAccessoryBatteries(&failure).status; });
        // POLLIN on the companion's listener shows the client's connection is queued, waiting up
        // to 20 seconds for it.
        pollfd queued{companion_->listener(), POLLIN, 0};
        EXPECT_EQ(::poll(&queued, 1, 20000), 1) << "the client connected";
        companion_.reset();  // killed, and its listening socket closed with the test's copy
        client.join();
        EXPECT_EQ(status, Status::timeout);
        // Ended by the broken connection: neither did the deadline pass waiting for the companion
        // to take it, nor while the client checked it.
        EXPECT_FALSE(failure.notTaken);
        EXPECT_FALSE(failure.checkSeconds);
    }
    {
        SCOPED_TRACE("killed once it accepted, while the client checks it");
        // Removes the socket file left by the first case before a new companion binds there.
        std::filesystem::remove(socketPath());
        companion_.emplace(Testing::lend(Testing::sealedPrograms().companion, socketPath()));
        const pid_t pid = companion_->pid();
        // The test's copy of the listener, shut down from the handler so the fallback connect
        // finds nobody listening.
        const int listener = companion_->listener();
        // Its socket refuses further connections, as when the companion itself is gone.
        server_.emplace(companion_->fd(), std::vector<ScriptedServer::Handler>{[pid, listener](ScriptedServer::Connection&) {
                            ::shutdown(listener, SHUT_RDWR);
                            ::kill(pid, SIGKILL);
                        }});
        // read() asks once more after a timeout (never after untrusted), and reports what it
        // finds then: nobody listening.
        Status status = Status::connected;
        // The first attempt breaks and times out quickly, the fallback finds no listener, and both
        // together stay under one exchange's deadline.
        const double elapsed = elapsedWith([] { return SensorClient::read(); }, status);
        EXPECT_EQ(status, Status::missing);
        EXPECT_LT(elapsed, SensorClient::exchangeSeconds);
    }
}

// The stopped companion still passes the check, but the deadline runs out before it accepts; the
// failure names that stage and the socket, with no socket problem.
TEST_F(SensorClientExchange, ACompanionThatDoesNotTakeTheConnectionInTimeIsNamedSo) {
    // Stopped before it accepts: the client's check of it ends in time, and the deadline then
    // passes while it waits for the companion to take the connection.
    companion_.emplace(Testing::lend(Testing::sealedPrograms().companion, socketPath()));
    ASSERT_EQ(::kill(companion_->pid(), SIGSTOP), 0);
    SensorClient::Failure failure;
    EXPECT_EQ(SensorClient::readAccessoryBatteries(&failure).status, Status::timeout);
    EXPECT_TRUE(failure.notTaken);
    EXPECT_FALSE(failure.checkSeconds);
    EXPECT_EQ(failure.socketPath, socketPath().string());
    EXPECT_EQ(failure.socketProblem, "");
}

TEST_F(SensorClientExchange, ACheckThatEndsAfterTheDeadlineIsATimeoutOfItsOwnAndSendsNothing) {
    // The companion is genuine and has taken the connection, but the client's check of it ends
    // only once the exchange's time is up: the exchange ends there, named as the check's time,
    // and the companion hears nothing.
    struct SlowCheck {
        // The hook runs after the server check and sleeps until the deadline it is given has
        // passed, making the check end late.
        SensorTransport::TestHooks hooks{.afterServerCheck = [](double deadline) {
            while (SensorTransport::systemUptime() <= deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }};
        // The hook is installed for as long as this object lives and removed in its destructor.
        SlowCheck() { SensorTransport::setTestHooks(&hooks); }
        ~SlowCheck() { SensorTransport::setTestHooks(nullptr); }
    };
    serve({Scripts::neverAnswer()});
    SensorClient::Failure failure;
    AccessoryBatteryClientResult result;
    {
        // The scope limits the slow hook to this one call, so the checks and requests() below run
        // without it.
        SlowCheck slow;
        result = SensorClient::readAccessoryBatteries(&failure);
    }
    EXPECT_EQ(result.status, Status::timeout);
    EXPECT_FALSE(result.snapshot);
    // checkSeconds is what tells a late check apart from a broken connection or one that was never
    // taken.
    ASSERT_TRUE(failure.checkSeconds) << "not told apart from a broken or untaken connection";
    EXPECT_GT(*failure.checkSeconds, 0.0);
    EXPECT_FALSE(failure.notTaken);
    // The companion did accept one connection, but the request it saw is empty.
    EXPECT_TRUE(server_->waitForConnections(1));
    EXPECT_EQ(requests(), std::vector<std::string>{""});
}

// The companion runs as uid 65534, another user, so the credentials check rejects it even though
// its code is sealed.
TEST_F(SensorClientExchange, ServerOfAnotherUserIsUntrustedAndHearsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
    ::chmod(dir_.path().c_str(), 0755);
    companion_.emplace(Testing::lend(Testing::sealedPrograms().companion, socketPath(),
                                     Testing::LentSocket::Mode::listen, 65534));
    server_.emplace(companion_->fd(), std::vector<ScriptedServer::Handler>{Scripts::neverAnswer()});
    EXPECT_EQ(SensorClient::read().status, Status::untrusted);
    EXPECT_TRUE(server_->waitForConnections(1));
    EXPECT_EQ(requests(), std::vector<std::string>{""});
}

// The companion identity sealed by the untrusted stranger identity is refused, and the accepted
// connection receives no request bytes.
TEST_F(SensorClientExchange, ServerSealedByAStrangerIsUntrusted) {
    companion_.emplace(Testing::lend(Testing::sealedPrograms().strangerCompanion, socketPath()));
    server_.emplace(companion_->fd(), std::vector<ScriptedServer::Handler>{Scripts::neverAnswer()});
    EXPECT_EQ(SensorClient::readAccessoryBatteries().status, Status::untrusted);
    EXPECT_TRUE(server_->waitForConnections(1));
    EXPECT_EQ(requests(), std::vector<std::string>{""});
}

TEST_F(SensorClientExchange, ForgedCompanionThatListensForksAndExecsTheSealedOneIsUntrusted) {
    // The process that listens forks a child that accepts and answers, then execs the sealed
    // companion: the credentials of the connection now name sealed code, but that process holds
    // no end of it.
    const std::string reply = [] {
        const std::string payload = snapshot(2).encode();
        return header(static_cast<std::uint32_t>(payload.size())) + payload;
    }();
    // The forger calls listen itself below, so the listening process is the one that later execs
    // the sealed companion.
    const UniqueFd listener = Testing::listenAt(socketPath(), -1);
    // `ready` carries the sealed companion's stdout to the test; `heard` carries the count of
    // request bytes the answering grandchild received.
    int ready[2], heard[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(heard, O_CLOEXEC), 0);
    UniqueFd readyRead(ready[0]), readyWrite(ready[1]), heardRead(heard[0]), heardWrite(heard[1]);
    std::string program = Testing::sealedPrograms().companion.string(), hold = "hold", seconds = "30";
    char* argv[] = {program.data(), hold.data(), seconds.data(), nullptr};
    const pid_t forger = ::fork();
    if (forger == 0) {
        ::setpgid(0, 0);
        if (::listen(listener.get(), 4) != 0) ::_exit(125);
        // The grandchild inherits the listener and does the accepting, so it holds the connection
        // the sealed code never touches.
        if (::fork() == 0) {  // the answering child: says how many request bytes it heard
            const int connection = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
            char buffer[64];
            const ssize_t got = connection < 0 ? -1 : ::read(connection, buffer, sizeof buffer);
            // It replies only once it has read something, so a client that sends nothing gets no
            // snapshot back.
            if (got > 0) (void)!::write(connection, reply.data(), reply.size());
            // A failed accept or read counts as 0; 64 bytes is enough to show whether any request
            // arrived.
            const char count = static_cast<char>(got < 0 ? 0 : got);
            (void)!::write(heardWrite.get(), &count, 1);
            ::pause();
            ::_exit(0);
        }
        // The sealed companion's stdout goes into the ready pipe, so its first output shows the
        // exec took place.
        if (::dup2(readyWrite.get(), STDOUT_FILENO) < 0) ::_exit(126);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::setpgid(forger, forger);
    // Closing the parent's write ends leaves the children as the only writers on both pipes.
    readyWrite.reset();
    heardWrite.reset();
    char line[6] = {};
    pollfd p{readyRead.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    // Six bytes from the exec'ed companion show it is running before the client connects.
    ASSERT_EQ(::read(readyRead.get(), line, sizeof line), 6) << "the sealed companion never ran";

    // The connection's credentials name sealed code, yet the client rejects it, and no snapshot
    // comes back.
    const SensorClientResult result = SensorClient::read();
    EXPECT_EQ(result.status, Status::untrusted);
    EXPECT_FALSE(result.snapshot);
    char count = -1;
    pollfd h{heardRead.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&h, 1, 20000), 1);
    ASSERT_EQ(::read(heardRead.get(), &count, 1), 1);
    // Zero bytes heard means the client sent no request to the forked grandchild.
    EXPECT_EQ(count, 0) << "the forged companion heard the request";
    ::kill(-forger, SIGKILL);
    ::waitpid(forger, nullptr, 0);
}

// Fixed process requests of pid, start time and a third field, reused by encoders and replies
// below.
const ProcessDetailRequest processA{42, 1700000000, 5};
const ProcessDetailRequest processB{43, 1700000001, 999999};
const AppQuitRequest quitEditor{processA, "com.example.editor"};

StorageDirectoryRequest storageRequest() {
    StorageDirectoryRequest request;
    request.action = StorageDirectoryRequest::Action::start;
    // value() expects the fixed text to parse as a UUID.
    request.jobID = UUID::parse("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8").value();
    request.relativePath = "Documents/Projects";
    request.recursive = true;
    return request;
}

// The exact bytes the client should send: the request word, then a length header and the encoded
// body.
std::string withBody(std::string_view word, const std::optional<std::string>& body) {
    EXPECT_TRUE(body);
    return std::string(word) + header(static_cast<std::uint32_t>(body->size())) + *body;
}

/// Replies with a payload made by `build` from the request body the server received.
ScriptedServer::Handler answer(std::function<std::string()> build) {
    // Reads the whole request, then frames and sends whatever `build` makes at reply time.
    return [build = std::move(build)](ScriptedServer::Connection& c) {
        c.readRequest();
        c.sendPayload(build());
    };
}

// Each query must send its word, plus a framed body where it has one, byte for byte, and come back
// connected with a decoded reply.
TEST_F(SensorClientExchange, EveryQuerySendsItsExactRequestAndDecodesItsReply) {
    struct Case {
        const char* name;
        std::function<std::pair<Status, bool>()> call;  // status, payload present
        ScriptedServer::Handler reply;
        std::string request;
    } cases[] = {
        {"accessory batteries",
         [] {
             auto r = SensorClient::readAccessoryBatteries();
             return std::pair{r.status, r.snapshot.has_value()};
         },
         answer([] {
             AccessoryBatterySnapshot s;
             s.uptime = SensorTransport::systemUptime();
             s.readings = {{7, "Keyboard", AccessoryBatteryReading::Transport::bluetooth, 80, {}}};
             return s.encode();
         }),
         "battery1\n"},
        {"process details",
         [] {
             auto r = SensorClient::readProcesses({processA, processB});
             return std::pair{r.status, r.snapshot.has_value()};
         },
         answer([] {
             ProcessDetailSnapshot s;
             s.uptime = SensorTransport::systemUptime();
             for (const ProcessDetailRequest& request : {processA, processB}) {
                 ProcessDetailReading reading;
                 reading.request = request;
                 reading.startAbsolute = 1234;
                 reading.executableUUID = "0123456789abcdef0123456789abcdef";
                 reading.threads = 3;
                 s.readings.push_back(reading);
             }
             return s.encode();
         }),
         withBody("process1\n", ProcessDetailRequest::encode({processA, processB}))},
        {"process inventory",
         [] {
             auto r = SensorClient::readInventory();
             return std::pair{r.status, r.snapshot.has_value()};
         },
         answer([] {
             ProcessInventorySnapshot s;
             s.uptime = SensorTransport::systemUptime();
             s.uid = ::geteuid();
             return s.encode();
         }),
         "appview1\n"},
        {"quit an application",
         [] {
             auto r = SensorClient::requestQuit(quitEditor);
             return std::pair{r.status, r.response.has_value()};
         },
         answer([] {
             AppQuitResponse s;
             s.request = quitEditor;
             s.uptime = SensorTransport::systemUptime();
             s.outcome = AppQuitResponse::Outcome::requested;
             return s.encode();
         }),
         withBody("quitapp1\n", AppQuitRequest::encode(quitEditor))},
        {"directory sizes",
         [] {
             auto r = SensorClient::readStorage(storageRequest());
             return std::pair{r.status, r.snapshot.has_value()};
         },
         answer([] {
             StorageDirectorySnapshot s;
             s.jobID = storageRequest().jobID;
             s.homePath = "/home/tester";
             s.relativePath = storageRequest().relativePath;
             s.phase = StorageDirectorySnapshot::Phase::complete;
             s.totalBytes = 4096;
             return s.encode();
         }),
         withBody("diskview\n", StorageDirectoryRequest::encode(storageRequest()))},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(socketPath());
        serve({std::move(c.reply)});
        // Each call must come back connected with its payload present.
        EXPECT_EQ(c.call(), std::pair(Status::connected, true));
        EXPECT_EQ(requests(), std::vector<std::string>{c.request});
        server_.reset();
        companion_.reset();
    }
}

// The reply echoes a request with pid 99 instead of 42, so the client rejects it as invalid and
// gives no response.
TEST_F(SensorClientExchange, QuitReplyForAnotherRequestIsInvalid) {
    AppQuitRequest other = quitEditor;
    other.process.pid = 99;
    serve({answer([other] {
        AppQuitResponse s;
        s.request = other;
        s.uptime = SensorTransport::systemUptime();
        return s.encode();
    })});
    const AppQuitClientResult result = SensorClient::requestQuit(quitEditor);
    EXPECT_EQ(result.status, Status::invalid);
    EXPECT_FALSE(result.response);
}

TEST_F(SensorClientExchange, EveryExchangeMeetsTheCompanionAtTheContainersPathNow) {
    // A long-lived client keeps nothing between calls: whatever became of the container it
    // used before, the companion at the container's path now is the one reached.
    const auto restart = [&] {
        server_.reset();
        companion_.reset();
    };
    // Makes a container folder narrowed to its owner, like the one SetUp makes.
    const auto makeContainer = [&](const std::filesystem::path& at) {
        std::filesystem::create_directories(at);
        std::filesystem::permissions(at, std::filesystem::perms::owner_all);
    };
    // A first connected read sets up the client's earlier view, which each case below then makes
    // out of date.
    serve({Scripts::replyWith(freshSnapshot(2))});
    ASSERT_EQ(SensorClient::read().status, Status::connected);
    EXPECT_EQ(requests().size(), 1u);

    struct Case {
        const char* name;
        std::function<void()> change;
    } cases[] = {
        {"removed and made again", [&] {
             std::filesystem::remove_all(container_);
             makeContainer(container_);
         }},
        {"moved aside with its stale socket, a new one made in its place", [&] {
             // The moved folder keeps the old socket file; the new container at the same path gets
             // a fresh companion.
             std::filesystem::rename(container_, dir_ / "moved");
             makeContainer(container_);
         }},
        {"another runtime folder named by the environment", [&] {
             // Updating runtime_ and container_ moves socketPath() with them, so serve() binds in
             // the newly named folder.
             runtime_ = dir_ / "run2";
             container_ = runtime_ / "group-containers" / std::string(SensorTransport::group);
             makeContainer(container_);
             std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
             ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
         }},
    };
    for (const Case& c : cases) {
        restart();
        c.change();
        serve({Scripts::replyWith(freshSnapshot(2))});
        EXPECT_EQ(SensorClient::read().status, Status::connected) << c.name;
        EXPECT_EQ(requests().size(), 1u) << c.name;
    }

    // No companion at the path at all: missing.
    restart();
    // An empty container: the path resolves but holds no socket file.
    std::filesystem::remove_all(container_);
    makeContainer(container_);
    EXPECT_EQ(SensorClient::read().status, Status::missing);
}

TEST_F(SensorClientExchange, RequestsTheEncoderRefusesNeverConnect) {
    // An empty script: any connection would show up in requests(), which must stay empty.
    serve({});
    const ProcessDetailRequest unstarted{42, 0, 0};
    std::vector<ProcessDetailRequest> nine;
    // Nine requests for pids 1 to 9; together with the empty list, a duplicate and a start time of
    // zero, the encoder refuses each, so none connects.
    for (int pid = 1; pid <= 9; ++pid) nine.push_back({pid, 1700000000, 0});
    const std::vector<ProcessDetailRequest> lists[] = {
        {}, nine, {processA, processA}, {unstarted}};
    for (const auto& list : lists) {
        const ProcessDetailClientResult result = SensorClient::readProcesses(list);
        EXPECT_EQ(result.status, Status::invalid) << list.size();
        EXPECT_FALSE(result.snapshot);
    }
    // Quit requests for these two bundle identifiers are refused before connecting.
    EXPECT_EQ(SensorClient::requestQuit({processA, "com.apple.finder"}).status, Status::invalid);
    EXPECT_EQ(SensorClient::requestQuit({processA, "com.zarvik.orvanta.sensors"}).status,
              Status::invalid);
    StorageDirectoryRequest escaping = storageRequest();
    // A relative path that climbs out with "../" is refused.
    escaping.relativePath = "../other";
    EXPECT_EQ(SensorClient::readStorage(escaping).status, Status::invalid);
    // No query above opened a connection to the companion.
    EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace TessivaneSensors
