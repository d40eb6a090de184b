#pragma once

// The tracking tests' common ground: a manual application clock for the timers, with the wall
// clock derived from it so that both move together; an in-memory settings store for
// "sessionId"; a client configuration without a service address (every delivery then fails at
// once and puts its lines back); readers of the queue, and a decoder of the packet encoding.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/ShutdownTestSupport.h"
#include "TessivaneSensors/platform/app/Application.h"
#include "TessivaneSensors/platform/prefs/MemoryPreferences.h"
#include "TessivaneSensors/platform/runtime/Clock.h"
#include "TessivaneSensors/tracking/Ostrel.h"
#include "TessivaneSensors/tracking/OstrelState.h"

namespace TessivaneSensors::Testing {

/// Wall-clock seconds that follow a manual application clock: 1.7e9 plus its uptime.
class FollowingWallClock final : public ClockSource {
public:
    explicit FollowingWallClock(std::shared_ptr<ManualApplicationClock> clock) : clock_(std::move(clock)) {}
    double uptime() const override { return clock_->uptime(); }
    double epochSeconds() const override { return 1.7e9 + clock_->uptime(); }

private:
    std::shared_ptr<ManualApplicationClock> clock_;
};

class TrackingTest : public ::testing::Test {
protected:
    void SetUp() override {
        setClientConfig(offlineConfig());
        OstrelInternal::resetForTesting();
        Application::shared().resetForTesting();
        Application::shared().setClock(clock);
        OstrelInternal::setTestHooks(&hooks);
        Ostrel::setDefaults(prefs);
    }

    void TearDown() override {
        OstrelInternal::resetForTesting();
        OstrelInternal::setTestHooks(nullptr);
        Application::shared().resetForTesting();
        settleReports();
    }

    OstrelInternal::State& s() { return OstrelInternal::state(); }

    void setSession(const std::string& session) { prefs->set(PropertyList(session), "sessionId"); }

    std::vector<std::string> waiting() { return {s().waiting.begin(), s().waiting.end()}; }

    /// Field `index` of every queued line, in order.
    std::vector<std::string> column(std::size_t index) {
        std::vector<std::string> values;
        for (auto& line : s().waiting) {
            auto fields = OstrelInternal::splitLine(line);
            values.push_back(index < fields.size() ? fields[index] : "<none>");
        }
        return values;
    }

    /// Runs what was posted to the main executor (delivery completions).
    void settle() {
        OstrelInternal::waitForExchanges(30);
        for (int i = 0; i < 5; ++i) MainExecutor::shared().runFor(0.002);
    }

    /// Moves both clocks; due timers fire on this thread.
    void advance(double seconds) {
        clock->advance(seconds);
        settle();
    }

    std::shared_ptr<ManualApplicationClock> clock = std::make_shared<ManualApplicationClock>();
    FollowingWallClock wall{clock};
    std::shared_ptr<MemoryPreferences> prefs = std::make_shared<MemoryPreferences>();
    std::vector<std::string> opened;
    /// Lent for the whole test: the wall clock above, and `opened` in place of the browser.
    OstrelInternal::TestHooks hooks{.openUrl = [this](const Url& url) { opened.push_back(url.absoluteString()); },
                                    .clock = &wall};
};

/// The fields of a line.
inline std::vector<std::string> fieldsOf(const std::string& line) { return OstrelInternal::splitLine(line); }

/// The bytes of unpadded base64url text; "<not base64url>" for any other letter.
inline std::string decodeBase64Url(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto value = alphabet.find(c);
        if (value == std::string::npos) return "<not base64url>";
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    return out;
}

}  // namespace TessivaneSensors::Testing
