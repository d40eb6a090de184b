/*
 * Timers share one State whose cancelled flag both clocks check just before firing. For the system
 * clock, cancel also cancels the underlying queue timer. The manual clock keeps its own list of
 * entries, fires them from advance, and skips any whose handle was cancelled.
 */
#include "TessivaneSensors/platform/app/ApplicationClock.h"

#include <algorithm>
#include <atomic>

#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/runtime/Clock.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"

namespace TessivaneSensors {

struct ApplicationTimer::State {
    std::atomic<bool> cancelled{false};
    QueueTimer underlying;  // set once, before the handle is handed out (system clock only)
};

void ApplicationTimer::cancel() const {
    // exchange makes the first cancel the only one that reaches the queue timer; an empty handle
    // has no state and does nothing.
    if (!state_ || state_->cancelled.exchange(true)) return;
    state_->underlying.cancel();
}

bool ApplicationTimer::isCancelled() const { return state_ && state_->cancelled.load(); }

ApplicationClock& ApplicationClock::system() {
    static NeverDestroyed<ApplicationClock> instance;
    return *instance;
}

double ApplicationClock::uptime() const { return Clock::uptime(); }

ApplicationTimer ApplicationClock::after(double seconds, std::function<void()> fire) {
    auto state = std::make_shared<ApplicationTimer::State>();
    // The handler captures state, keeping it alive as long as the queue timer holds the handler.
    // The flag check stops a handler from starting after a cancel.
    state->underlying = scheduleTimer(seconds, [state, fire = std::move(fire)](const QueueTimer&) {
        if (!state->cancelled) fire();
    });
    return ApplicationTimer(state);
}

double ManualApplicationClock::uptime() const {
    std::lock_guard lock(mutex_);
    return now_;
}

ApplicationTimer ManualApplicationClock::after(double seconds, std::function<void()> fire) {
    auto state = std::make_shared<ApplicationTimer::State>();
    ApplicationTimer handle(state);
    std::lock_guard lock(mutex_);
    // Negative delays count as zero, and order breaks ties between equal due times in the order
    // the timers were armed.
    entries_.push_back({now_ + std::max(seconds, 0.0), nextOrder_++, std::move(fire), handle});
    return handle;
}

void ManualApplicationClock::advance(double seconds) {
    double target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + std::max(seconds, 0.0);
    }
    for (;;) {
        Entry next;
        {
            std::lock_guard lock(mutex_);
            std::erase_if(entries_, [](const Entry& e) { return e.handle.isCancelled(); });
            auto earliest = std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
                return a.due != b.due ? a.due < b.due : a.order < b.order;
            });
            if (earliest == entries_.end() || earliest->due > target) {
                now_ = target;
                return;
            }
            next = std::move(*earliest);
            entries_.erase(earliest);
            // max keeps the clock from going back: after moveWithoutFiring(5) from 1000, a timer
            // due at 1002 fires at the next advance with uptime still 1005.
            now_ = std::max(now_, next.due);
        }
        // Fired outside the lock: a handler may arm further timers.
        if (!next.handle.isCancelled()) next.fire();
    }
}

void ManualApplicationClock::moveWithoutFiring(double seconds) {
    std::lock_guard lock(mutex_);
    now_ += std::max(seconds, 0.0);
}

std::size_t ManualApplicationClock::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(),
                                                  [](const Entry& e) { return !e.handle.isCancelled(); }));
}

}  // namespace TessivaneSensors
