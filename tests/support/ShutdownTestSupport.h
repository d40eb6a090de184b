#pragma once

// Helpers for the diagnostics-file, deadline and shutdown tests.

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/native/http/NativeClientConfig.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/logs/NativeLogs.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "support/DiagnosticsRows.h"

namespace TessivaneSensors::Testing {

/// A configuration that never reaches the network, with room for many rows in memory.
inline NativeClientConfig offlineConfig() { return NativeClientConfig(std::nullopt, std::nullopt, 20000000); }

/// Waits until every job queued on the delivery queue so far has run and every report in
/// flight has ended.
inline void settleReports() {
    NativeErrorDelivery::queue().sync([] {});
    NativeErrorDelivery::shared().wait(30);
}

/// A member's text, or "<none>".
inline std::string textOf(const NativeAIValue& row, const std::string& key) {
    auto object = row.objectValue();
    if (!object) return "<none>";
    auto it = object->find(key);
    if (it == object->end() || !it->second.stringValue()) return "<none>";
    return std::string(*it->second.stringValue());
}

/// Runs the main run loop on this thread until `done` answers true (false after 20 seconds).
inline bool pumpUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        MainExecutor::shared().runFor(0.002);
    }
    return true;
}

/// Runs the main run loop for a moment, for checks that something does NOT happen.
inline void pumpBriefly() { MainExecutor::shared().runFor(0.05); }

}  // namespace TessivaneSensors::Testing
