// Refused SMC requests and out-of-range performance limits are reported on the error road, once
// per refusal, with the request in the report's data.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/readers/SensorHardware.h"
#include "TessivaneSensors/readers/SensorPerformanceHardware.h"
#include "support/SensorFixtures.h"

namespace TessivaneSensors {
namespace {

/// Every test of the sensor readers keeps its reports on this machine: no service address.
class OfflineReports : public ::testing::Environment {
public:
    void SetUp() override { setClientConfig(NativeClientConfig(std::nullopt, std::nullopt, 100000)); }
};
[[maybe_unused]] ::testing::Environment* const offlineReports =
    ::testing::AddGlobalTestEnvironment(new OfflineReports);

class RefusalReports : public ::testing::Test {
protected:
    RefusalReports() {
        // Reports of earlier tests, still being delivered, stay out of this test's capture.
        NativeErrorDelivery::shared().wait(10);
        capture.emplace();
    }
    std::vector<std::string> linesAfterDelivery(std::string_view location) {
        NativeErrorDelivery::shared().wait(10);
        return capture->linesContaining(location);
    }

    std::optional<SystemLog::Capture> capture;
};

TEST_F(RefusalReports, RefusedExchangeIsReportedOnceWithItsRequest) {
    Testing::ScriptedConnection connection;
    SensorHardware::exchange(connection, "T001", 6, 4, 0);
    std::vector<std::string> lines = linesAfterDelivery("SensorHardware.exchange");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_NE(line.find("TessivaneSensors/SensorCompanion"), std::string::npos) << line;
    EXPECT_NE(line.find("Domain=SensorCompanion Code=1 \"Refused SMC request for key T001\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"command\": \"6\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"size\": \"4\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"index\": \"0\""), std::string::npos) << line;

    SensorHardware::exchange(connection, "#KEY", 9);  // allowed: nothing more is reported
    EXPECT_EQ(linesAfterDelivery("SensorHardware.exchange").size(), 1u);
}

TEST_F(RefusalReports, ShortReplyFieldAndPerformanceLimitAreReported) {
    const std::vector<std::uint8_t> bytes(3, 0);
    SensorHardware::little32(bytes, 0);
    std::vector<std::string> shortField = linesAfterDelivery("SensorHardware.little32");
    ASSERT_EQ(shortField.size(), 1u);
    EXPECT_NE(shortField[0].find("SMC reply is shorter than its field"), std::string::npos) << shortField[0];
    EXPECT_NE(shortField[0].find("\"bytes\": \"3\""), std::string::npos) << shortField[0];

    SensorPerformanceHardware performance(nullptr, [] { return 1.0; });
    performance.readings(-1);
    performance.readings(513);
    std::vector<std::string> limits = linesAfterDelivery("SensorPerformanceHardware.readings");
    ASSERT_EQ(limits.size(), 2u);
    // Deliveries run in the background: the two lines may come in either order.
    std::sort(limits.begin(), limits.end(), [](const std::string& a, const std::string& b) {
        return a.find("\"-1\"") != std::string::npos && b.find("\"-1\"") == std::string::npos;
    });
    EXPECT_NE(limits[0].find("Performance reading limit is out of range"), std::string::npos) << limits[0];
    EXPECT_NE(limits[0].find("\"limit\": \"-1\""), std::string::npos) << limits[0];
    EXPECT_NE(limits[1].find("\"limit\": \"513\""), std::string::npos) << limits[1];
}

}  // namespace
}  // namespace TessivaneSensors
