/*
 * A detached thread per source waits while suspended and sleeps out any pause. It then polls the
 * descriptor together with an eventfd that the control methods write to, so a blocked poll returns
 * and the state is read again. On readiness it runs the event handler on the queue and blocks
 * until the handler finishes before polling again. The State is shared with the thread, so it
 * outlives the ReadinessSource. Cancelling ends the loop, after which the thread posts the cancel
 * handler once.
 */
#include "TessivaneSensors/platform/runtime/ReadinessSource.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#include "TessivaneSensors/platform/runtime/BlockingCall.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"
#include "TessivaneSensors/platform/SystemLog.h"
#include "TessivaneSensors/platform/UniqueFd.h"

namespace TessivaneSensors {

struct ReadinessSource::State {
    int descriptor;
    const SerialQueue& queue;
    std::function<void()> eventHandler;
    std::function<void()> cancelHandler;
    UniqueFd wake;
    std::mutex mutex;
    std::condition_variable changed;
    bool suspended = true;
    bool cancelled = false;
    std::chrono::steady_clock::time_point pausedUntil{};

    State(int fd, const SerialQueue& q, std::function<void()> event, std::function<void()> cancel)
        : descriptor(fd), queue(q), eventHandler(std::move(event)), cancelHandler(std::move(cancel)) {}

    // Adding to the eventfd counter makes it readable, so a blocked poll returns; several pokes
    // before one read collapse into one wake-up, since the read empties the counter.
    void poke() {
        const std::uint64_t one = 1;
        (void)!::write(wake.get(), &one, sizeof one);
    }

    void run() {
        for (;;) {
            {
                std::unique_lock lock(mutex);
                // suspend() only pokes and does not notify: the poll wakes, the loop comes back
                // here and waits for resume() or cancel().
                changed.wait(lock, [&] { return cancelled || !suspended; });
                if (cancelled) break;
                // A pause ends at its time, or at once on a cancel (or a new pause).
                if (std::chrono::steady_clock::now() < pausedUntil) {
                    const auto until = pausedUntil;
                    // Example: pause(5) at time t waits until t+5; a later pause(0) sets
                    // pausedUntil to now, which ends this wait, and the recheck above then goes on
                    // to poll.
                    changed.wait_until(lock, until, [&] { return cancelled || pausedUntil != until; });
                    continue;
                }
            }
            pollfd fds[2] = {{descriptor, POLLIN, 0}, {wake.get(), POLLIN, 0}};
            int ready = ::poll(fds, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                break;  // nothing sensible to wait on; behave as cancelled
            }
            // The wake descriptor is handled first, so a suspend or cancel arriving together with
            // readiness wins over delivery.
            if (fds[1].revents) {
                std::uint64_t count;
                (void)!::read(wake.get(), &count, sizeof count);
                continue;  // look at the state again
            }
            if (fds[0].revents) {
                {
                    std::lock_guard lock(mutex);
                    // Catches a suspend or cancel made after poll returned, whose poke this poll
                    // did not see.
                    if (cancelled || suspended) continue;
                }
                try {
                    // Blocking until the handler has run on the queue lets it drain the
                    // descriptor; poll reports readable data every time, so it would otherwise
                    // report the same data again.
                    runAndWait([this](std::function<void()> job) { queue.async(std::move(job)); }, [this] {
                        if (eventHandler) eventHandler();
                    });
                } catch (const std::exception& error) {
                    // The handler could not be run (no thread for the queue) or failed: looking
                    // again at once would spin on the same readiness, so the source waits a
                    // second first.
                    SystemLog::write(std::string("A readiness handler could not run: ") + error.what());
                    std::lock_guard lock(mutex);
                    pausedUntil = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                }
            }
        }
        // The descriptor is no longer watched: the cancel handler may close it.
        auto cancelHandlerToRun = std::move(cancelHandler);
        // Clearing the handlers releases their captures on this thread; the moved cancel handler
        // is posted once, because the loop ends only once.
        eventHandler = nullptr;
        cancelHandler = nullptr;
        if (cancelHandlerToRun) queue.async(std::move(cancelHandlerToRun));
    }
};

ReadinessSource::ReadinessSource(int descriptor, const SerialQueue& queue, std::function<void()> eventHandler,
                                 std::function<void()> cancelHandler)
    : state_(std::make_shared<State>(descriptor, queue, std::move(eventHandler), std::move(cancelHandler))) {
    // Non-blocking, so neither poke() nor the drain read ever blocks.
    state_->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!state_->wake) throw std::system_error(errno, std::generic_category(), "eventfd");
    // The thread holds its own reference to the state, so destroying the source neither waits for
    // the thread nor frees what the thread uses.
    std::thread([state = state_] { state->run(); }).detach();
}

ReadinessSource::~ReadinessSource() { cancel(); }

void ReadinessSource::resume() {
    std::lock_guard lock(state_->mutex);
    state_->suspended = false;
    state_->changed.notify_all();
}

// Negative or zero seconds give a pause that has already ended, so a current pause ends at once.
// The notify wakes a pause wait and the poke wakes a poll.
void ReadinessSource::pause(double seconds) {
    std::lock_guard lock(state_->mutex);
    state_->pausedUntil = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds > 0 ? seconds : 0.0));
    state_->changed.notify_all();
    state_->poke();
}

void ReadinessSource::suspend() {
    std::lock_guard lock(state_->mutex);
    state_->suspended = true;
    state_->poke();
}

void ReadinessSource::cancel() {
    std::lock_guard lock(state_->mutex);
    // Repeated cancels, including the one from the destructor, return here, so the loop is ended
    // only once.
    if (state_->cancelled) return;
    state_->cancelled = true;
    state_->changed.notify_all();
    state_->poke();
}

}  // namespace TessivaneSensors
