/*
 * Keeps the count of reports in flight, the single waiter and the web document identity in one
 * `State`, held through a `shared_ptr`. Every read or change of that state runs as a task on the
 * serial queue, so no lock guards it. `begin` and `finish` move the count. Either `finish` or the
 * waiter's timer takes the stored waiter out of its slot and resumes it, whichever runs first, so
 * a completion runs once. The static web-document functions always act on `shared()`'s state,
 * whatever instance exists.
 */
#include "TessivaneSensors/native/errors/NativeErrorDelivery.h"

#include <condition_variable>
#include <mutex>

#include "TessivaneSensors/platform/NeverDestroyed.h"

namespace TessivaneSensors {

struct NativeErrorDelivery::State {
    // Reports begun and not yet finished, changed only on the queue.
    long pending = 0;
    struct Waiter {
        std::function<void()> continuation;
        QueueTimer timer;
    };
    // At most one stored waiter; empty while nobody waits.
    std::optional<Waiter> waiting;
    struct WebDocument {
        std::string document;
        std::string sessionId;
    };
    std::optional<WebDocument> webDocumentIdentity;
};

const SerialQueue& NativeErrorDelivery::queue() {
    // A function-local static: C++ builds it once, thread-safely, on first use.
    static const NeverDestroyed<SerialQueue> queue("native-error-delivery");
    return *queue;
}

NativeErrorDelivery& NativeErrorDelivery::shared() {
    static NeverDestroyed<NativeErrorDelivery> instance;
    return *instance;
}

NativeErrorDelivery::NativeErrorDelivery() : state_(std::make_shared<State>()) {}

void NativeErrorDelivery::begin() {
    // Posting from inside a queue task would delay the increment until after that task, so the
    // rest of the task would still see the old count.
    if (queue().isCurrent()) {
        ++state_->pending;
        return;
    }
    auto state = state_;
    // Capturing the `shared_ptr` keeps the state alive until the posted task has run.
    queue().async([state] { ++state->pending; });
}

void NativeErrorDelivery::finish() {
    auto state = state_;
    queue().async([state] {
        --state->pending;
        if (state->pending != 0 || !state->waiting) return;
        // Taking the waiter out and clearing the slot before calling it means a timer that fires
        // later finds no waiter and does nothing.
        auto waiter = std::move(*state->waiting);
        state->waiting.reset();
        waiter.timer.cancel();
        waiter.continuation();
    });
}

void NativeErrorDelivery::wait(double timeoutSeconds, std::function<void()> completion) {
    // The timer holds only a weak reference, so a pending timer does not keep the state alive. It
    // returns early when the state is gone or `finish` has already taken the waiter.
    std::weak_ptr<State> weak = state_;
    auto state = state_;
    // The completion lives in a `shared_ptr` because it is moved out only inside the task. If
    // `async` throws, the catch block still finds it there and calls it.
    auto shared = std::make_shared<std::function<void()>>(std::move(completion));
    try {
        queue().async([state, weak, timeoutSeconds, shared]() mutable {
            std::function<void()> completion = std::move(*shared);
            // The completion is stored only when work is pending and no waiter is stored.
            // Otherwise it runs at once on the queue, which also happens to a second waiter.
            if (state->pending > 0 && !state->waiting) {
                QueueTimer timer = queue().after(timeoutSeconds, [weak] {
                    auto s = weak.lock();
                    if (!s || !s->waiting) return;
                    auto waiter = std::move(*s->waiting);
                    s->waiting.reset();
                    waiter.timer.cancel();
                    waiter.continuation();
                });
                // The timer is kept with the waiter so that `finish` can cancel it when the count
                // reaches zero first.
                state->waiting = State::Waiter{std::move(completion), timer};
                return;
            }
            completion();
        });
    } catch (...) {
        // The queue cannot be had (no thread to run it): no report can be delivered meanwhile
        // either, so there is nothing to wait for, and whoever waits is not left waiting.
        if (*shared) (*shared)();
    }
}

void NativeErrorDelivery::wait(double timeoutSeconds) {
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    // The completion sets the flag under the mutex. The predicate wait below then covers both
    // spurious wakeups and a completion that runs before this thread starts waiting.
    wait(timeoutSeconds, [done, finished] {
        std::lock_guard lock(done->first);
        *finished = true;
        done->second.notify_all();
    });
    std::unique_lock lock(done->first);
    done->second.wait(lock, [&] { return *finished; });
}

long NativeErrorDelivery::pendingCount() const {
    auto state = state_;
    // `sync` blocks the caller until the queue has run the read.
    return queue().sync([state] { return state->pending; });
}

void NativeErrorDelivery::beginWebDocument(const std::string& document) {
    auto state = shared().state_;
    // Replacing the identity discards any session recorded for the previous document.
    queue().async([state, document] { state->webDocumentIdentity = State::WebDocument{document, ""}; });
}

void NativeErrorDelivery::observeWebSession(const std::string& sessionId, const std::string& document) {
    auto state = shared().state_;
    queue().async([state, sessionId, document] {
        // A session reported by any document but the current one, such as a late report from the
        // previous page, is dropped.
        if (state->webDocumentIdentity && state->webDocumentIdentity->document == document)
            state->webDocumentIdentity->sessionId = sessionId;
    });
}

std::optional<std::optional<std::string>> NativeErrorDelivery::webSessionId() {
    auto state = shared().state_;
    return queue().sync([state]() -> std::optional<std::optional<std::string>> {
        if (!state->webDocumentIdentity) return std::nullopt;
        // An empty session id counts as no session and becomes the inner absence.
        if (state->webDocumentIdentity->sessionId.empty()) return std::optional<std::string>();
        return std::optional<std::string>(state->webDocumentIdentity->sessionId);
    });
}

}  // namespace TessivaneSensors
