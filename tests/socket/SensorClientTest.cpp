// The sensor client against real sockets in a short temp folder: a missing or unreachable
// companion, and (with a sealed companion identity) every reply the companion might give.

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "TessivaneSensors/wire/SensorClient.h"
#include "TessivaneSensors/wire/SensorTransport.h"
#include "TessivaneSensors/wire/SensorTransportSocket.h"
#include "support/LentSocket.h"
#include "support/SocketTestSupport.h"
#include "support/TestSupport.h"

namespace TessivaneSensors {
namespace {

using Status = SensorClientResult::Status;

/// A private runtime folder holding the group container, named through XDG_RUNTIME_DIR the
/// way the user's session names it.
class ClientEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = dir_ / "run";
        container_ = runtime_ / "group-containers" / std::string(SensorTransport::group);
        std::filesystem::create_directories(container_);
        std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
        std::filesystem::permissions(container_, std::filesystem::perms::owner_all);
        const char* previous = std::getenv("XDG_RUNTIME_DIR");
        if (previous) previousRuntime_ = previous;
        ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    }
    void TearDown() override {
        if (previousRuntime_)
            ::setenv("XDG_RUNTIME_DIR", previousRuntime_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }

    std::filesystem::path socketPath() const {
        return container_ / std::string(SensorTransport::endpoint);
    }

    Testing::TempDir dir_;
    std::filesystem::path runtime_;
    std::filesystem::path container_;
    std::optional<std::string> previousRuntime_;
};

using SensorClientReachability = ClientEnvironment;

TEST_F(SensorClientReachability, NoSocketFileIsMissing) {
    const SensorClientResult result = SensorClient::read();
    EXPECT_EQ(result.status, Status::missing);
    EXPECT_FALSE(result.snapshot);
}

TEST_F(SensorClientReachability, SocketFileWithoutListenerIsMissing) {
    // A socket that was bound and closed leaves its file behind with nobody accepting.
    { UniqueFd stale = Testing::listenAt(socketPath()); }
    ASSERT_TRUE(std::filesystem::exists(socketPath()));
    EXPECT_EQ(SensorClient::read().status, Status::missing);
    EXPECT_EQ(SensorClient::readAccessoryBatteries().status, Status::missing);
}

TEST_F(SensorClientReachability, UnusableSocketAddressIsUnavailable) {
    // A container so deep that its socket path exceeds the address field.
    const std::filesystem::path deep = dir_ / std::string(90, 'd');
    std::filesystem::create_directories(deep / "group-containers" / std::string(SensorTransport::group));
    ::setenv("XDG_RUNTIME_DIR", deep.c_str(), 1);
    const SensorClientResult result = SensorClient::read();
    EXPECT_EQ(result.status, Status::unavailable);
    EXPECT_FALSE(result.snapshot);
}

TEST_F(SensorClientReachability, UnsealedServerIsUntrustedAndHearsNothing) {
    // The test program itself is not a sealed companion.
    UniqueFd listener = Testing::listenAt(socketPath());
    const SensorClientResult result = SensorClient::read();
    EXPECT_EQ(result.status, Status::untrusted);
    // untrusted ends read() at once: one connection, and not a byte of the request on it.
    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(Testing::readToEnd(accepted.get()), "");
    pollfd another{listener.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&another, 1, 0), 0) << "a second connection was made";
}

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
