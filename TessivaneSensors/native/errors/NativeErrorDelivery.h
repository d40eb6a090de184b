#pragma once

// Counts the error reports in flight, from `logError` accepting one until its background work
// has ended, and lets one waiter wait until the count falls to zero or a time limit passes
// (the quit gives pending reports a few seconds). All state lives on the serial queue
// "native-error-delivery", which also runs the timers of operation deadlines. It also keeps
// the identity of the current web document and the website session it has seen.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "TessivaneSensors/platform/runtime/SerialQueue.h"

namespace TessivaneSensors {

class NativeErrorDelivery {
public:
    static NativeErrorDelivery& shared();
    /// The serial queue "native-error-delivery".
    static const SerialQueue& queue();

    /// Counts one more report: at once when called on the queue, else posted to it.
    void begin();
    /// Counts one report less (always posted). When the count reaches zero a stored waiter is
    /// resumed and its timer cancelled.
    void finish();

    /// Resumes `completion` (on the queue) when the count reaches zero or `timeoutSeconds`
    /// passed, whichever comes first; at once when nothing is pending or another waiter is
    /// already stored. The caller cannot tell which way it ended.
    void wait(double timeoutSeconds, std::function<void()> completion);
    /// The same, blocking the calling thread (never call it on the queue itself).
    void wait(double timeoutSeconds);

    /// The number of reports in flight, read on the queue (tests and diagnostics).
    long pendingCount() const;

    /// Starts a new current web document with an empty session.
    static void beginWebDocument(const std::string& document);
    /// Records the session seen by `document`, when it is the current one.
    static void observeWebSession(const std::string& sessionId, const std::string& document);
    /// Outer absence: no web document was begun. Inner absence: the current document has seen
    /// no session (or an empty one). Reads synchronously; never call it on the queue.
    static std::optional<std::optional<std::string>> webSessionId();

    NativeErrorDelivery();
    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace TessivaneSensors
