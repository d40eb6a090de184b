#pragma once

// The message of the command server's error an operation throws, for comparing refusals.

#include <functional>
#include <string>

#include "TessivaneSensors/native/NativeAIValue.h"

namespace TessivaneSensors::Testing {

/// The message of the `NativeAIError` that `operation` throws; "" when it throws nothing.
inline std::string failure(const std::function<void()>& operation) {
    try {
        operation();
        return "";
    } catch (const NativeAIError& error) {
        return error.message();
    }
}

}  // namespace TessivaneSensors::Testing
