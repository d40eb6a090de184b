// The minimum build end to end: the companion and the example client, sealed by the one identity
// the trust store trusts as releases on either side of its minimum build, each refuse the other's
// older release and serve each other at the minimum.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "ServerHarness.h"
#include "TessivaneSensors/platform/codesign/TrustStore.h"
#include "TessivaneSensors/wire/SensorTransport.h"

namespace TessivaneSensors {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Testing::ServerWorld;

const json notTrusted = {{"sensorReadCount", 0}, {"trusted", false}};

/// Runs the example client `client` for "batteries" until `done` holds for its run and the lines
/// the server wrote for it (at most five times: on a loaded machine an exchange can miss its
/// deadline); each run's lines are all read before the next run starts.
std::pair<ServerWorld::ClientRun, std::vector<json>> batteries(
    const ServerWorld& world, Testing::Child& server, const fs::path& client,
    const std::function<bool(const ServerWorld::ClientRun&, const std::vector<json>&)>& done) {
    ServerWorld::ClientRun run;
    std::vector<json> lines;
    for (int attempt = 0; attempt < 5; ++attempt) {
        run = world.runClient({"batteries"}, {}, client);
        lines.clear();
        if (const std::optional<std::string> text = server.readLine(10)) lines.push_back(json::parse(*text));
        while (const std::optional<std::string> text = server.readLine(1.5)) lines.push_back(json::parse(*text));
        if (done(run, lines)) break;
    }
    return {run, lines};
}

std::string statusOf(const ServerWorld::ClientRun& run) {
    return run.lines.size() == 1 ? run.lines[0].value("status", "") : "";
}

TEST(MinimumBuild, EachEndRefusesAnOlderReleaseOfTheOther) {
    const Testing::TempDir dir;
    const Testing::SealedCompanion& sealed = Testing::sealedCompanion();
    const std::string companion(SensorTransport::companionID), application(SensorTransport::applicationID);
    const fs::path server = Testing::sealedRelease(dir / "Tessivane Sensors.app", sealed.server, companion, "1.1.0", "1");
    const fs::path olderServer =
        Testing::sealedRelease(dir / "older/Tessivane Sensors.app", sealed.server, companion, "1.0.0", "1");
    const fs::path client = Testing::sealedRelease(dir / "Client.app", sealed.client, application, "1.1.0", "1");
    const fs::path olderClient =
        Testing::sealedRelease(dir / "older/Client.app", sealed.client, application, "1.1.0", "0.9");

    ServerWorld world;
    world.trustStore = dir / "trust-store.json";
    const TrustStore::MinimumBuild minimum{"1.1.0", "1"};
    Testing::writeFile(*world.trustStore,
                       sealed.identity.trust.merged(TrustStore::fromKeys({}, {}, {{companion, minimum}, {application, minimum}})
                                                        .value())
                           .encode());
    ::chmod(world.trustStore->c_str(), 0644);

    {
        // The companion at the minimum serves the client at it, and refuses the older one unanswered.
        const std::unique_ptr<Testing::Child> current = world.startServer("--manual-diagnostics", std::nullopt, server);
        const std::optional<std::string> ready = current->readLine();
        ASSERT_TRUE(ready);
        ASSERT_EQ(json::parse(*ready)["ready"], true);
        const auto [served, servedLines] =
            batteries(world, *current, client, [](const auto& run, const auto&) { return run.status == 0; });
        EXPECT_TRUE(Testing::succeeded(served));
        ASSERT_EQ(servedLines.size(), 1u);
        EXPECT_EQ(servedLines[0]["trusted"], true);

        const auto [refused, refusedLines] = batteries(world, *current, olderClient, [](const auto&, const auto& lines) {
            return lines.size() == 1 && lines[0] == notTrusted;
        });
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_NE(statusOf(refused), "connected") << refused;
        EXPECT_EQ(refusedLines, std::vector<json>{notTrusted});
    }
    {
        // The client at the minimum refuses the older companion and sends it nothing, and says
        // that it is too old, not that its seal is untrusted: its release, the floor, and the
        // store that sets it.
        const std::unique_ptr<Testing::Child> older = world.startServer("--manual-diagnostics", std::nullopt, olderServer);
        const std::optional<std::string> ready = older->readLine();
        ASSERT_TRUE(ready);
        ASSERT_EQ(json::parse(*ready)["ready"], true);
        const auto [refused, lines] =
            batteries(world, *older, client, [](const auto& run, const auto&) { return statusOf(run) == "untrusted"; });
        EXPECT_EQ(statusOf(refused), "untrusted") << refused;
        EXPECT_EQ(refused.status, 1) << refused;
        EXPECT_EQ(refused.errors,
                  "tessivane-sensors-client: this client refuses the program serving the socket as an older release "
                  "than this machine trusts: " + companion + " version 1.0.0 build 1 is below the minimum build the "
                  "trust store sets for it, version 1.1.0 build 1 (set by the user's trust store " +
                      world.trustStore->string() + "); start the companion's current release; nothing was sent\n");
        for (const json& line : lines) EXPECT_NE(line.value("requestAccepted", false), true) << line.dump();
    }
}

}  // namespace
}  // namespace TessivaneSensors
