/*
 * Both prompts hold the answer callback of the most recent alert under a mutex. The headless one
 * logs the alert and waits for answer; the scripted one records every alert it was shown and can
 * answer at once with an automatic response. Each takes the callback out under the lock and calls
 * it after releasing it, so an answer that shows another alert does not deadlock.
 */
#include "TessivaneSensors/platform/app/QuitPrompt.h"

#include "TessivaneSensors/platform/SystemLog.h"

namespace TessivaneSensors {

void HeadlessQuitPrompt::show(std::uint64_t session, const Alert& alert, std::function<void(long)> answer) {
    {
        std::lock_guard lock(mutex_);
        session_ = session;
        answer_ = std::move(answer);
    }
    SystemLog::write(alert.messageText + " " + alert.informativeText);
}

void HeadlessQuitPrompt::close(std::uint64_t session) {
    std::lock_guard lock(mutex_);
    // A close for an older session leaves the current alert's callback in place.
    if (session_ != session) return;
    session_.reset();
    answer_ = nullptr;
}

void HeadlessQuitPrompt::answer(long response) {
    std::function<void(long)> answer;
    {
        std::lock_guard lock(mutex_);
        if (!session_) return;
        session_.reset();
        answer = std::move(answer_);
        answer_ = nullptr;
    }
    if (answer) answer(response);
}

void ScriptedQuitPrompt::show(std::uint64_t session, const Alert& alert, std::function<void(long)> answer) {
    {
        std::lock_guard lock(mutex_);
        shown_.push_back({session, alert, false});
        answer_ = std::move(answer);
    }
    if (automaticAnswer_) choose(*automaticAnswer_);
}

void ScriptedQuitPrompt::close(std::uint64_t session) {
    std::lock_guard lock(mutex_);
    for (auto& entry : shown_)
        if (entry.session == session && !entry.closed) {
            entry.closed = true;
            answer_ = nullptr;
        }
}

bool ScriptedQuitPrompt::choose(long response) {
    std::function<void(long)> answer;
    {
        std::lock_guard lock(mutex_);
        // Only the latest alert can be chosen; one that is closed or already answered returns
        // false.
        if (shown_.empty() || shown_.back().closed || !answer_) return false;
        shown_.back().closed = true;
        answer = std::move(answer_);
        answer_ = nullptr;
    }
    answer(response);
    return true;
}

std::vector<ScriptedQuitPrompt::Shown> ScriptedQuitPrompt::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

bool ScriptedQuitPrompt::isShowing() const {
    std::lock_guard lock(mutex_);
    return !shown_.empty() && !shown_.back().closed;
}

}  // namespace TessivaneSensors
