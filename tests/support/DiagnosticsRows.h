#pragma once

// Reading back what the error road put into the in-memory diagnostics log. Every test of a
// program that includes this starts with no report of an earlier test in flight, an empty
// shared log and no once-only report remembered, so that it counts only its own rows, in any
// order and under --gtest_repeat.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/native/logs/LogErrorOnce.h"
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"
#include "TessivaneSensors/native/logs/NativeLogs.h"

namespace TessivaneSensors::Testing {

/// Waits for the reports in flight, empties the shared log and forgets the once-only reports
/// made so far: what follows counts only its own rows. Every test starts this way; a test that
/// runs several rounds of a case calls it at the start of each.
inline void startCountingReportsAfresh() {
    NativeErrorDelivery::shared().wait(30);
    NativeLogs::shared().removeAll();
    LogErrorOnce::resetForTesting();
}

class EmptyDiagnosticsLogAtEachTest : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { startCountingReportsAfresh(); }
};

inline const bool emptyDiagnosticsLogAtEachTest = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new EmptyDiagnosticsLogAtEachTest);
    return true;
}();

/// The rows of the shared diagnostics log at `location`, oldest first.
inline std::vector<NativeAIValue> rowsAt(const std::string& location) {
    std::vector<NativeAIValue> found;
    for (auto& row : NativeLogs::shared().currentEntries()) {
        auto object = row.objectValue();
        if (!object) continue;
        auto it = object->find("location");
        if (it != object->end() && it->second.stringValue() &&
            std::string_view(*it->second.stringValue()) == location)
            found.push_back(row);
    }
    return found;
}

}  // namespace TessivaneSensors::Testing
