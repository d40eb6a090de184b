#pragma once

// The system's quit requests: SIGTERM, SIGINT and SIGHUP, caught for as long as the object
// lives and handed to `onQuit` on the main run loop, once per signal received. The signals are
// caught with handlers, not blocked, so the children this process starts still get the
// default dispositions and an empty signal mask.

#include <functional>
#include <memory>

namespace TessivaneSensors {

class QuitSignals {
public:
    explicit QuitSignals(std::function<void()> onQuit);
    /// Stops catching; the signals' earlier dispositions are restored.
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace TessivaneSensors
