#pragma once

// The process's diagnostics log: the most recent rows in memory within a byte budget, and the
// notifications "NativeLogs.error" (error rows) and "NativeLogs.operation" (operation
// announcements) posted on the main executor's default notification center.
//
// Rows are kept as their encoded JSON text; every budget counts the bytes of that text. All
// operations run one at a time on the log's own serial queue; the blocking forms wait for it.
// The log reports its own failures through `logError` without writing back into itself.
//
// Stored rows are also kept in the file "diagnostics.jsonl" (see `NativeLogs::FileLog`),
// written in the background one batch at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TessivaneSensors/native/NativeAIValue.h"

namespace TessivaneSensors {

class NativeLogs {
public:
    static constexpr const char* errorNotification = "NativeLogs.error";
    static constexpr const char* operationNotification = "NativeLogs.operation";

    /// The one instance, created on first use.
    static NativeLogs& shared();

    class FileLog;
    class FileQueue;

    /// A log whose rows go to the file of the running process's main bundle.
    NativeLogs();
    /// A log whose rows go to `fileLog` (tests give it a folder of their own).
    explicit NativeLogs(std::shared_ptr<FileLog> fileLog);
    /// Waits for a running file task to end.
    ~NativeLogs();
    NativeLogs(const NativeLogs&) = delete;
    NativeLogs& operator=(const NativeLogs&) = delete;

    /// Stores `row` and keeps the stored rows within `maximumBytes`, oldest dropped first; an
    /// error row whose "operation" is not "nativeLogs" is announced on "NativeLogs.error"
    /// when `notifyFeedback` is true. A negative budget is reported and changes nothing; an
    /// object with a top-level string longer than the budget, or a row larger than it, is
    /// dropped silently (older rows are still trimmed). Waits until the log has taken it.
    void append(const NativeAIValue& row, std::int64_t maximumBytes, bool notifyFeedback = true);
    /// The same without waiting; `completion` (optional) runs on the log's queue afterwards.
    void appendAsync(NativeAIValue row, std::int64_t maximumBytes, bool notifyFeedback = true,
                     std::function<void()> completion = nullptr);

    /// Queues `value` for posting under `name` on the main executor, within the current budget
    /// (values that are not objects, or too large, are dropped silently). Waits until queued.
    void publish(const NativeAIValue& value, const std::string& name);
    /// `publish` for callers on other tasks (the diagnostic scope's announcements).
    void publishAndWait(const NativeAIValue& value, const std::string& name) { publish(value, name); }

    /// Trims to `maximumBytes` (which becomes the budget) and returns {"maximumBytes",
    /// "bytes", "entries"}. Throws `NativeAIError` for a negative budget (nothing changes).
    NativeAIValue read(std::int64_t maximumBytes);

    /// Waits for a running file task to end, then returns the file's {"maximumBytes",
    /// "bytes", "entries"}; throws the failure that switched the file off, or the reading's.
    NativeAIValue readFile();
    /// Waits until every queued row has been handed to the file writer (tests).
    void waitForFile();

    /// The stored rows, decoded, oldest first, without changing anything (tests, diagnostics).
    std::vector<NativeAIValue> currentEntries() const;
    /// The stored byte count and the budget in force.
    std::int64_t currentBytes() const;
    std::int64_t currentMaximumBytes() const;
    /// Empties the log and restores the initial budget (tests).
    void removeAll();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace TessivaneSensors
