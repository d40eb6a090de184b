#pragma once

// The slow-quit alert, headless. A prompt shows one alert at a time with its buttons and
// answers with the chosen button's response (the first button 1000, the second 1001), or not at
// all; closing the alert from the program ends it without an answer.
//
// `HeadlessQuitPrompt` is what the companion uses: it has no window to show, so it writes the
// alert's texts to the system log and waits; `answer` lets a front end (a terminal, a signal
// handler) choose a button. `ScriptedQuitPrompt` lets tests see every alert and choose.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace TessivaneSensors {

class QuitPrompt {
public:
    /// What the alert shows. `keyEquivalents[i]` is the key that chooses button i ("" for
    /// none): the force-quit button has none, so no key press can choose it.
    struct Alert {
        std::string messageText;
        std::string informativeText;
        bool warningStyle = false;
        std::vector<std::string> buttons;
        std::vector<std::string> keyEquivalents;
    };

    static constexpr long firstButtonResponse = 1000;
    static constexpr long secondButtonResponse = 1001;

    virtual ~QuitPrompt() = default;

    /// Shows `alert` (identified by `session`); `answer` must be called at most once, with the
    /// chosen button's response, from any thread.
    virtual void show(std::uint64_t session, const Alert& alert, std::function<void(long)> answer) = 0;
    /// Takes the alert of `session` off the screen; it will not answer any more.
    virtual void close(std::uint64_t session) = 0;
};

class HeadlessQuitPrompt final : public QuitPrompt {
public:
    void show(std::uint64_t session, const Alert& alert, std::function<void(long)> answer) override;
    void close(std::uint64_t session) override;
    /// Chooses a button of the alert on screen (1000, 1001, ...); nothing happens without one.
    void answer(long response);

private:
    std::mutex mutex_;
    std::optional<std::uint64_t> session_;
    std::function<void(long)> answer_;
};

/// A prompt for tests: records every alert and answers when the test chooses.
class ScriptedQuitPrompt final : public QuitPrompt {
public:
    struct Shown {
        std::uint64_t session;
        Alert alert;
        bool closed = false;
    };

    /// With `automaticAnswer`, every alert is answered with it as soon as it is shown.
    explicit ScriptedQuitPrompt(std::optional<long> automaticAnswer = std::nullopt)
        : automaticAnswer_(automaticAnswer) {}

    void show(std::uint64_t session, const Alert& alert, std::function<void(long)> answer) override;
    void close(std::uint64_t session) override;

    /// Chooses a button on the alert on screen; false when none is on screen.
    bool choose(long response);
    /// Every alert shown so far, oldest first.
    std::vector<Shown> shown() const;
    /// Whether an alert is on screen now.
    bool isShowing() const;

private:
    std::optional<long> automaticAnswer_;
    mutable std::mutex mutex_;
    std::vector<Shown> shown_;
    std::function<void(long)> answer_;
};

}  // namespace TessivaneSensors
