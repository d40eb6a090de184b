#pragma once

// The server child's supervisor: runs a second copy of the companion's own executable in one of
// the two server modes and watches it.
//
// The child gets a control pipe on standard input (only this process holds its write end, so
// the child ends on its own once this process closes it or dies), a pipe on standard output from
// which the ready line is read, this process's standard error, a process group of its own,
// default signal dispositions and no descriptor above 2. It is signalled only through its pidfd.
//
// Operations run one at a time on the supervisor's serial queue "sensor-companion-process":
// the ready wait blocks that queue for up to 3 seconds, and a stop for up to about 4 seconds
// (end of input, then SIGTERM after 2 seconds, SIGKILL 1 second later, 1 more second to go).
// Completions and the exit callback run on threads of the runtime, never on the caller's.
//
// A child that ends on its own is reaped at once but stays recorded until `stop()`, which then
// finds it ended and sends no signal. Dropping the supervisor does not stop a running child: it
// closes the control pipe, which a server child answers by ending, and the child is reaped in
// the background.

#include <filesystem>
#include <memory>
#include <string_view>

#include "TessivaneSensors/companion/SensorCompanionProcessControlling.h"

namespace TessivaneSensors {

class SystemSensorCompanionProcess final : public SensorCompanionProcessControlling {
public:
    /// Longest wait for the ready line, in seconds.
    static constexpr double readyTimeout = 3.0;
    /// The ready line is judged on its first line, or on this many bytes without a line feed.
    static constexpr std::size_t readyLineLimit = 4096;
    /// The waits of a stop, in seconds: after end of input, after SIGTERM, after SIGKILL.
    static constexpr double graceTime = 2.0;
    static constexpr double terminateTime = 1.0;
    static constexpr double killTime = 1.0;

    /// Records the program to run as the child; nothing is launched.
    explicit SystemSensorCompanionProcess(std::filesystem::path executable);
    ~SystemSensorCompanionProcess() override;
    SystemSensorCompanionProcess(const SystemSensorCompanionProcess&) = delete;
    SystemSensorCompanionProcess& operator=(const SystemSensorCompanionProcess&) = delete;

    void start(bool persistent, std::function<void()> onExit, Completion completion) override;
    void stop(std::stop_token cancellation, Completion completion) override;

    /// Judges a ready line (the bytes read so far: a first line, or `readyLineLimit` bytes
    /// without a line feed). Returns normally when it is a JSON object whose "ready" is true
    /// and `childRunning`; throws `notReady` otherwise, or the parse error when the first line
    /// is not a JSON object or array.
    static void judgeReadyLine(std::string_view buffer, bool childRunning);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace TessivaneSensors
