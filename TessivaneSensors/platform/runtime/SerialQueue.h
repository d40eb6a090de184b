#pragma once

// Named serial queues: work posted to one queue runs one job at a time, in posting order (the
// stand-in of a serial dispatch queue). State confined to a queue needs no lock. Timers fire
// their handler on the queue they were made for.
//
// Every queue runs on a thread of its own (started when work arrives, gone after a quiet
// spell), never on the shared pool, so `sync` from a pool thread never waits for a pool thread:
// any number of background tasks may wait on a queue at once without starving it.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace TessivaneSensors {

/// A one-shot timer armed on a queue or on the main executor. Cancelling it (from any thread)
/// guarantees that the handler will not start afterwards; cancelling an empty, fired or
/// cancelled timer does nothing.
class QueueTimer {
public:
    struct State;

    QueueTimer() = default;
    explicit QueueTimer(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void cancel() const;
    bool isCancelled() const;
    bool valid() const { return static_cast<bool>(state_); }

private:
    std::shared_ptr<State> state_;
};

/// Arms a one-shot timer: after `seconds` (zero or negative: at once) `fire` is called on the
/// timer thread, unless the timer was cancelled first. Used by queues and the main executor.
QueueTimer scheduleTimer(double seconds, std::function<void(const QueueTimer&)> fire);

/// Where a test makes the timer thread's event loop go without its descriptors
/// (platform/TestHooks.h). That loop is the process's one, made at its first timer, so no object
/// owns it: the hooks are lent through `setTestHooks`, before the process's first timer.
namespace QueueTimers {
struct TestHooks {
    /// Called on each try at making the event loop, just before its descriptors are made; what it
    /// throws stands for the system's refusal (a `std::system_error` with EMFILE, as the event
    /// loop throws it when the process has no descriptor left).
    std::function<void()> beforeDescriptors = {};
};
void setTestHooks(const TestHooks* hooks);
}  // namespace QueueTimers

/// The same on the continuous clock (CLOCK_BOOTTIME): time the machine spends asleep counts
/// towards `seconds`, so a deadline that passed during a sleep fires soon after waking (within
/// a second) rather than a whole `seconds` later.
QueueTimer scheduleContinuousTimer(double seconds, std::function<void(const QueueTimer&)> fire);

class SerialQueue {
public:
    struct State;

    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& name() const;

    /// Posts `job` and returns at once.
    void async(std::function<void()> job) const;

    /// Runs `job` on the queue and waits for it, giving back its result (exceptions pass
    /// through). Called from the queue itself it runs `job` in place instead of deadlocking.
    template <class F>
    auto sync(F&& job) const -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            syncVoid([&] { job(); });
        } else {
            std::optional<R> result;
            syncVoid([&] { result.emplace(job()); });
            return std::move(*result);
        }
    }

    /// Whether the calling code runs on this queue right now.
    bool isCurrent() const;

    /// Arms a one-shot timer whose `handler` runs on this queue after `seconds`.
    QueueTimer after(double seconds, std::function<void()> handler) const;

private:
    void syncVoid(const std::function<void()>& job) const;
    std::shared_ptr<State> state_;
};

}  // namespace TessivaneSensors
