#pragma once

// A read-readiness source on one descriptor: the stand-in of a dispatch read source. A thread
// of its own polls the descriptor (and an eventfd that wakes it for suspend, resume and
// cancel); whenever the descriptor is readable it runs the event handler on the target queue and
// waits for it to return before it looks again, so a handler that drains the descriptor is never
// called twice for one event. The cancel handler runs once on the target queue after the thread
// has stopped looking at the descriptor, so it may close it.
//
// A new source is suspended; `resume()` starts delivery. Every member may be called from any
// thread, the handlers included.

#include <functional>
#include <memory>

namespace TessivaneSensors {

class SerialQueue;

class ReadinessSource {
public:
    /// `queue` must outlive the source's thread (the program's queues are static).
    ReadinessSource(int descriptor, const SerialQueue& queue, std::function<void()> eventHandler,
                    std::function<void()> cancelHandler);
    /// Cancels the source when it was not cancelled yet.
    ~ReadinessSource();
    ReadinessSource(const ReadinessSource&) = delete;
    ReadinessSource& operator=(const ReadinessSource&) = delete;

    void resume();
    void suspend();
    /// Stops delivery for `seconds` without a timer (so it needs no descriptor of its own);
    /// delivery then goes on, unless the source was suspended or cancelled meanwhile.
    void pause(double seconds);
    /// Stops delivery for good; the cancel handler follows on the queue. Later calls do nothing.
    void cancel();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace TessivaneSensors
