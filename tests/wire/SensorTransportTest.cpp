#include <string_view>

#include <gtest/gtest.h>

#include "TessivaneSensors/wire/SensorTransport.h"

using namespace TessivaneSensors;

TEST(SensorTransportConstants, RequestWordsAreNineBytesEndingInLineFeed) {
    const std::string_view words[] = {
        SensorTransport::request,         SensorTransport::extendedRequest, SensorTransport::accessoryBatteryRequest,
        SensorTransport::processRequest,  SensorTransport::quitRequest,     SensorTransport::inventoryRequest,
        SensorTransport::storageRequest,
    };
    for (std::string_view word : words) {
        SCOPED_TRACE(word);
        EXPECT_EQ(word.size(), SensorTransport::requestWordLength);
        EXPECT_EQ(word.back(), '\n');
        EXPECT_EQ(word.find('\0'), std::string_view::npos);
    }
    EXPECT_EQ(SensorTransport::group,
              std::string(SensorTransport::teamIdentifier) + "." + std::string(SensorTransport::applicationID));
}
