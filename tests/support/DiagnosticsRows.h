#pragma once

// Reading back what the error road put into the in-memory diagnostics log.

#include <string>
#include <vector>

#include "TessivaneSensors/native/NativeAIValue.h"
#include "TessivaneSensors/native/logs/NativeLogs.h"

namespace TessivaneSensors::Testing {

/// The rows of the shared diagnostics log at `location`, oldest first.
inline std::vector<NativeAIValue> rowsAt(const std::string& location) {
    std::vector<NativeAIValue> found;
    for (auto& row : NativeLogs::shared().currentEntries()) {
        auto object = row.objectValue();
        if (!object) continue;
        auto it = object->find("location");
        if (it != object->end() && it->second.stringValue() && *it->second.stringValue() == location)
            found.push_back(row);
    }
    return found;
}

}  // namespace TessivaneSensors::Testing
