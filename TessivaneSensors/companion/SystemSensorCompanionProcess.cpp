#include "TessivaneSensors/companion/SystemSensorCompanionProcess.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <nlohmann/json.hpp>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/native/lifecycle/RunOperation.h"
#include "TessivaneSensors/platform/process/ChildProcess.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"

namespace TessivaneSensors {

namespace {

using Clock = std::chrono::steady_clock;

const char* caseName(SensorCompanionProcessError::Code code) {
    switch (code) {
    case SensorCompanionProcessError::Code::unavailable:
        return "unavailable";
    case SensorCompanionProcessError::Code::notReady:
        return "notReady";
    case SensorCompanionProcessError::Code::couldNotStop:
        return "couldNotStop";
    }
    return "unknown";
}

NativeError processError(SensorCompanionProcessError::Code code) {
    const std::string domain = "TessivaneSensors.SensorCompanionProcessError";
    const auto position = static_cast<std::int64_t>(code);
    return NativeError::enumerationCase(domain, position, caseName(code),
                                        "The operation couldn\u2019t be completed. (" + domain + " error " +
                                            std::to_string(position) + ".)");
}

[[noreturn]] void fail(SensorCompanionProcessError::Code code) { throw SensorCompanionProcessError(code); }

/// The platform's error for text that is not a JSON document of the accepted kinds.
[[noreturn]] void failToParse() {
    throw NativeErrorException(
        NativeError("NSCocoaErrorDomain", 3840, "The data couldn\u2019t be read because it isn\u2019t in the correct format."));
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

SensorCompanionProcessError::SensorCompanionProcessError(Code code) : NativeErrorException(processError(code)), code_(code) {}

struct SystemSensorCompanionProcess::State : std::enable_shared_from_this<SystemSensorCompanionProcess::State> {
    explicit State(std::filesystem::path executable) : executable(std::move(executable)) {}
    ~State() {
        // Not a stop: the child sees its control pipe close and ends by itself.
        if (process) process->release();
    }

    const std::filesystem::path executable;
    SerialQueue queue{"sensor-companion-process"};
    /// The child of the last start; its input pipe is the control pipe and its captured output
    /// the ready-line pipe, each recorded while its descriptor is held.
    std::optional<ChildProcess> process;

    bool controlRecorded() const { return process && process->inputFd() >= 0; }
    bool outputRecorded() const { return process && process->outputFd() >= 0; }

    void start(bool persistent, std::function<void()> onExit) {
        if (process) fail(SensorCompanionProcessError::Code::unavailable);
        ChildProcess::Options options;
        options.program = executable.string();
        options.arguments = {executable.string(), persistent ? "--managed-server" : "--on-demand-server"};
        options.standardInput = ChildProcess::Stream::capture;
        options.standardOutput = ChildProcess::Stream::capture;
        options.standardError = ChildProcess::Stream::inherit;
        options.newProcessGroup = true;
        // A child that ends is reaped at once on this queue, so it never lingers as a zombie
        // until the next stop (a day, when the persistent server dies between update checks).
        // It stays recorded all the same: only `stop()` clears the record, and a `start` before
        // it is still refused. The reap is queued before the caller hears of the end, so any
        // operation the caller then asks for finds the child reaped.
        options.onExit = [weak = weak_from_this(), onExit = std::move(onExit)] {
            if (const std::shared_ptr<State> state = weak.lock()) {
                state->queue.async([weak] {
                    if (const std::shared_ptr<State> owner = weak.lock(); owner && owner->process)
                        owner->process->tryWait();
                });
            }
            if (onExit) onExit();
        };
        // The spawn leaves this process with only the control pipe's write end and the output
        // pipe's read end; a failed launch leaves nothing recorded.
        process.emplace(ChildProcess::spawn(options));
        try {
            waitForReadyLine();
            if (std::error_code error = process->closeOutput()) throw std::system_error(error, "close");
        } catch (...) {
            std::exception_ptr failure = std::current_exception();
            stop({});  // a failure of the stop replaces the first one
            std::rethrow_exception(failure);
        }
    }

    void waitForReadyLine() {
        const int fd = process->outputFd();
        const auto deadline = Clock::now() + std::chrono::duration<double>(readyTimeout);
        std::string buffer;
        for (;;) {
            if (buffer.find('\n') != std::string::npos || buffer.size() >= readyLineLimit) {
                judgeReadyLine(buffer, !process->exited());
                return;
            }
            const double remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
            if (!(remaining > 0)) fail(SensorCompanionProcessError::Code::notReady);
            pollfd entry{fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(std::ceil(remaining * 1000)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0 || !(entry.revents & POLLIN)) fail(SensorCompanionProcessError::Code::notReady);
            char chunk[512];
            const ssize_t count = ::read(fd, chunk, sizeof chunk);
            if (count <= 0) fail(SensorCompanionProcessError::Code::notReady);
            buffer.append(chunk, static_cast<std::size_t>(count));
        }
    }

    /// Waits while the child runs, at most `bound` seconds, looking every 20 milliseconds; a
    /// requested cancellation ends the wait with `CancellationError`.
    void waitWhileRunning(double bound, const std::stop_token& cancellation) {
        const auto start = Clock::now();
        while (!process->exited() && secondsSince(start) < bound) {
            if (cancellation.stop_requested()) throw CancellationError();
            process->waitForExit(std::chrono::milliseconds(20));
        }
    }

    void stop(const std::stop_token& cancellation) {
        if (!process) return;
        if (controlRecorded()) {
            // Closed once: the descriptor is forgotten even when close reports an error.
            if (std::error_code error = process->closeInput()) throw std::system_error(error, "close");
        }
        waitWhileRunning(graceTime, cancellation);
        // A child already reaped counts as ended: no signal goes out, since its pid may belong
        // to another process by now.
        if (!process->exited()) {
            process->sendSignal(SIGTERM);
            waitWhileRunning(terminateTime, cancellation);
        }
        if (!process->exited()) {
            // Through the pidfd: never a stranger that inherited the pid.
            if (!process->sendSignal(SIGKILL)) fail(SensorCompanionProcessError::Code::couldNotStop);
            waitWhileRunning(killTime, cancellation);
        }
        if (!process->exited()) fail(SensorCompanionProcessError::Code::couldNotStop);
        if (outputRecorded()) {
            if (std::error_code error = process->closeOutput()) throw std::system_error(error, "close");
        }
        process->wait();  // it has ended: this only reaps
        process.reset();
    }
};

SystemSensorCompanionProcess::SystemSensorCompanionProcess(std::filesystem::path executable)
    : state_(std::make_shared<State>(std::move(executable))) {}

SystemSensorCompanionProcess::~SystemSensorCompanionProcess() = default;

namespace {

/// Runs `operation` on `queue`, handing its failure to `completion`; when the queue cannot take
/// it (no thread to be had), `completion` hears that at once instead of never.
void onQueue(const SerialQueue& queue, std::function<void()> operation,
             SystemSensorCompanionProcess::Completion completion) {
    auto shared = std::make_shared<SystemSensorCompanionProcess::Completion>(std::move(completion));
    try {
        queue.async([operation = std::move(operation), shared] {
            std::exception_ptr failure;
            try {
                operation();
            } catch (...) {
                failure = std::current_exception();
            }
            if (*shared) (*shared)(failure);
        });
    } catch (...) {
        if (*shared) (*shared)(std::current_exception());
    }
}

}  // namespace

void SystemSensorCompanionProcess::start(bool persistent, std::function<void()> onExit, Completion completion) {
    auto state = state_;
    onQueue(
        state->queue, [state, persistent, onExit = std::move(onExit)]() mutable { state->start(persistent, std::move(onExit)); },
        std::move(completion));
}

void SystemSensorCompanionProcess::stop(std::stop_token cancellation, Completion completion) {
    auto state = state_;
    onQueue(
        state->queue, [state, cancellation = std::move(cancellation)] { state->stop(cancellation); },
        std::move(completion));
}

void SystemSensorCompanionProcess::judgeReadyLine(std::string_view buffer, bool childRunning) {
    // The first non-empty line; a buffer at the limit without a line feed is one line.
    std::size_t begin = buffer.find_first_not_of('\n');
    if (begin == std::string_view::npos) fail(SensorCompanionProcessError::Code::notReady);
    const std::size_t end = buffer.find('\n', begin);
    const std::string_view line = buffer.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    const std::optional<nlohmann::json> document = Json::parse(line, line.size());
    if (!document || !(document->is_object() || document->is_array())) failToParse();
    if (!document->is_object()) fail(SensorCompanionProcessError::Code::notReady);
    const auto ready = document->find("ready");
    if (ready == document->end() || !ready->is_boolean() || !ready->get<bool>())
        fail(SensorCompanionProcessError::Code::notReady);
    if (!childRunning) fail(SensorCompanionProcessError::Code::notReady);
}

}  // namespace TessivaneSensors
