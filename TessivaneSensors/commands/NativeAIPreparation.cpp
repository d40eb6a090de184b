#include "TessivaneSensors/commands/NativeAIPreparation.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/TestHooks.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/platform/runtime/ShortTimeSlices.h"
#include "TessivaneSensors/platform/runtime/Task.h"

namespace TessivaneSensors::NativeAIPreparation {
namespace {

/// One detached job of a caller on the main thread: its own stop source (not the caller's), its
/// outcome, and the caller's wait.
struct Job {
    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::exception_ptr failure;
};

constinit GlobalTestHooks<TestHooks> testHooks;

/// The work in place, for a caller off the main thread: a job that has not started when its
/// caller is cancelled does nothing; one that ran leaves its caller to throw. The work runs in
/// the usual slices, as a job's thread of its own does, even on a command connection's thread,
/// which holds short ones for its waits.
template <class Result>
Result runHere(Step step, const std::function<Result()>& work) {
    if (Task::isCancelled()) throw CancellationError();
    Result result = [&] {
        const UsualTimeSlices usual;
        if (const TestHooks* hooks = testHooks.get(); hooks && hooks->beforeJob) hooks->beforeJob(step);
        return work();
    }();
    if (Task::isCancelled()) throw CancellationError();
    return result;
}

template <class Result>
Result runDetached(Step step, std::function<Result()> work) {
    if (!MainExecutor::shared().isMainThread()) return runHere(step, work);
    auto job = std::make_shared<Job>();
    auto result = std::make_shared<std::optional<Result>>();
    // Registered before the job starts, so a caller cancelled already is seen by the job's
    // first test; afterwards it forwards the caller's cancellation while the caller waits.
    std::stop_callback onCancel(Task::currentStopToken(), [job] { job->stop.request_stop(); });
    const TestHooks* hooks = testHooks.get();
    std::thread([job, result, step, hook = hooks ? hooks->beforeJob : nullptr,
                 handedOver = hooks ? hooks->afterHandOver : nullptr, work = std::move(work)] {
        // Started at once when its caller runs in short slices; its work, which may take a while,
        // then runs in the usual ones.
        ShortTimeSlices::dropInherited();
        std::exception_ptr failure;
        try {
            if (job->stop.stop_requested()) throw CancellationError();
            if (hook) hook(step);
            result->emplace(work());
        } catch (...) {
            failure = std::current_exception();
        }
        {
            std::lock_guard lock(job->mutex);
            job->failure = failure;
            job->finished = true;
        }
        // Told after the lock is let go: a job's thread that is switched out after the wake
        // (its slice long spent on the work) would otherwise hold the caller, woken, back at the
        // lock until it runs again. The job is shared, so it outlives the wake.
        job->done.notify_all();
        if (handedOver) handedOver(step);
    }).detach();
    {
        std::unique_lock lock(job->mutex);
        job->done.wait(lock, [&] { return job->finished; });
    }
    if (job->failure) std::rethrow_exception(job->failure);
    if (Task::isCancelled()) throw CancellationError();
    return std::move(**result);
}

constexpr const char* oversized = "Arguments must be a JSON object, no larger than 8 MiB.";

}  // namespace

NativeAIValue decode(std::string_view bytes) {
    // No copy: the caller waits until the job has finished, so the bytes outlive it.
    return runDetached<NativeAIValue>(Step::decode, [bytes] {
        if (bytes.size() > maximumBytes) throw NativeAIError(oversized);
        try {
            return NativeAIValue::parse(bytes);
        } catch (const JsonSizeError&) {
            // Well-formed, but its values would hold more than one request may: refused as a
            // request too large, like one over the byte limit.
            throw NativeAIError(oversized);
        }
    });
}

std::string encode(const NativeAIValue& value) {
    return runDetached<std::string>(Step::encode, [value] { return value.encode(); });
}

std::optional<std::string> encode(const NativeAIValue& value, std::size_t maximumBytes) {
    return runDetached<std::optional<std::string>>(Step::encode,
                                                   [value, maximumBytes] { return value.encode(maximumBytes); });
}

std::optional<NativeAIValue::String> encodeText(const NativeAIValue& value, std::size_t maximumBytes) {
    return runDetached<std::optional<NativeAIValue::String>>(
        Step::encode, [value, maximumBytes] { return value.encodeString(maximumBytes); });
}

NativeAIValue::String encodeText(const NativeAIValue& value) {
    return *encodeText(value, std::numeric_limits<std::size_t>::max());
}

void validate(const NativeAITool& tool, const NativeAIValue::Object& arguments) {
    runDetached<bool>(Step::validate, [tool, arguments] {
        tool.validate(arguments);
        return true;
    });
}

void setTestHooks(const TestHooks* hooks) { testHooks.set(hooks); }

}  // namespace TessivaneSensors::NativeAIPreparation
