#pragma once

// Fakes for the companion application's unit tests: a child supervisor whose children end when
// the test says, a login item, and a settings store that counts its writes.

#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TessivaneSensors/companion/SensorCompanionLoginControlling.h"
#include "TessivaneSensors/companion/SensorCompanionProcessControlling.h"
#include "TessivaneSensors/platform/prefs/SettingPreferences.h"

namespace TessivaneSensors::Testing {

/// A supervisor without processes. Like the real one, a child's exit callback fires when the
/// child ends, also when `stop` ends it; a start while a child is recorded is `unavailable`.
class FakeProcess final : public SensorCompanionProcessControlling {
public:
    void start(bool persistent, std::function<void()> onExit, Completion completion) override {
        std::unique_lock lock(mutex_);
        calls.push_back(persistent ? "start persistent" : "start transient");
        if (recorded_) {
            lock.unlock();
            completion(std::make_exception_ptr(SensorCompanionProcessError(SensorCompanionProcessError::Code::unavailable)));
            return;
        }
        if (startFailure) {
            lock.unlock();
            if (onExit) onExit();  // the failed child was stopped again
            completion(startFailure);
            return;
        }
        recorded_ = true;
        alive_ = true;
        onExit_ = std::move(onExit);
        if (holdStart) {
            held_ = std::move(completion);
            return;
        }
        lock.unlock();
        completion(nullptr);
    }

    void stop(std::stop_token cancellation, Completion completion) override {
        std::unique_lock lock(mutex_);
        calls.push_back("stop");
        if (stopFailure) {
            lock.unlock();
            completion(stopFailure);
            return;
        }
        if (cancellation.stop_requested() && alive_) {
            lock.unlock();
            completion(std::make_exception_ptr(std::runtime_error("cancelled")));
            return;
        }
        std::function<void()> exit = alive_ ? onExit_ : nullptr;
        recorded_ = alive_ = false;
        lock.unlock();
        if (exit) exit();
        completion(nullptr);
    }

    /// The current child ends on its own.
    void endChild() {
        std::function<void()> exit;
        {
            std::lock_guard lock(mutex_);
            if (!alive_) return;
            alive_ = false;
            exit = onExit_;
        }
        if (exit) exit();
    }

    /// Completes a start held by `holdStart`.
    void releaseStart(std::exception_ptr failure = nullptr) {
        Completion completion;
        {
            std::lock_guard lock(mutex_);
            completion = std::move(held_);
            held_ = nullptr;
        }
        if (completion) completion(failure);
    }

    bool alive() const {
        std::lock_guard lock(mutex_);
        return alive_;
    }

    std::vector<std::string> takeCalls() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls, {});
    }

    std::vector<std::string> calls;
    std::exception_ptr startFailure;
    std::exception_ptr stopFailure;
    bool holdStart = false;

private:
    mutable std::mutex mutex_;
    bool recorded_ = false;
    bool alive_ = false;
    std::function<void()> onExit_;
    Completion held_;
};

class FakeLogin final : public SensorCompanionLoginControlling {
public:
    Status status() override { return current; }
    void setEnabled(bool enabled, Completion completion) override {
        if (failure) {
            completion(failure);
            return;
        }
        current = enabled ? Status::enabled : Status::notRegistered;
        completion(nullptr);
    }
    void openSettings() override { ++settingsOpened; }

    Status current = Status::notRegistered;
    std::exception_ptr failure;
    int settingsOpened = 0;
};

/// An in-memory settings store that counts writes.
class CountingDefaults final : public SettingPreferences {
public:
    std::optional<PropertyList> object(const std::string& key) override {
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    }
    void set(const std::optional<PropertyList>& value, const std::string& key) override {
        ++writes;
        if (value)
            values.insert_or_assign(key, *value);
        else
            values.erase(key);
    }
    PropertyList::Dictionary dictionaryRepresentation() override {
        PropertyList::Dictionary all;
        for (const auto& [key, value] : values) all.insert_or_assign(key, value);
        return all;
    }

    std::map<std::string, PropertyList> values;
    int writes = 0;
};

}  // namespace TessivaneSensors::Testing
