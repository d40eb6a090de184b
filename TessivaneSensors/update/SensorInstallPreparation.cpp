#include "TessivaneSensors/update/SensorInstallPreparation.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>

#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/runtime/Task.h"
#include "TessivaneSensors/update/Sha256Hasher.h"

namespace TessivaneSensors::SensorInstallPreparation {

namespace {

// `caller` is the waiting caller's own cancellation: seen even when it came before the caller
// could hand it on to this task.
std::string hashSlices(std::string_view data, const std::stop_token& caller) {
    Sha256Hasher hasher;
    for (std::size_t offset = 0; offset < data.size(); offset += sliceBytes) {
        if (Task::isCancelled() || caller.stop_requested()) throw CancellationError();
        hasher.update(data.substr(offset, sliceBytes));
    }
    return hasher.finalHex();
}

}  // namespace

std::string digest(std::string_view data) {
    std::optional<std::string> result;
    std::exception_ptr failure;
    const std::stop_token caller = Task::currentStopToken();
    TaskHandle work = Task::detached([&] {
        try {
            result = hashSlices(data, caller);
        } catch (...) {
            failure = std::current_exception();
        }
    });
    {
        // Runs at once when the caller is already cancelled, else when it is cancelled while
        // waiting; the detached task sees it before its next slice.
        std::stop_callback onCancel(Task::currentStopToken(), [&] { work.cancel(); });
        work.wait();
    }
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

}  // namespace TessivaneSensors::SensorInstallPreparation
