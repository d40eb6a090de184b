#pragma once

// The diagnostics log's queue of rows waiting for the file, and its one file task.
//
// `enqueue` is the file step of every stored row; it runs on the log's queue. Rows wait here,
// within the file's byte limit (oldest dropped first), until the file task hands them to the
// writer as one batch; while a batch is being written, new rows gather for the next one, and at
// most one file task exists. The first failure of the writer is reported at
// "NativeLogs.flushFile", leaves an error row in the log and switches the file off for the rest
// of the process.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "TessivaneSensors/native/logs/NativeLogs.h"
#include "TessivaneSensors/native/logs/NativeLogsFileLog.h"

namespace TessivaneSensors {

class NativeLogs::FileQueue : public std::enable_shared_from_this<NativeLogs::FileQueue> {
public:
    /// `postToLog` runs a job on the log's queue (dropping it once the log is gone);
    /// `appendFailureRow` runs there and stores the failure row with the log's current budget.
    FileQueue(std::shared_ptr<FileLog> writer, std::function<void(std::function<void()>)> postToLog,
              std::function<void(const NativeAIValue&)> appendFailureRow);

    /// The file step for a row the log has just stored (on the log's queue).
    void enqueue(std::string encoded);

    /// Waits for a running file task to end, then throws the recorded failure or returns the
    /// writer's reading of the file. Never call it on the log's or the writer's queue.
    NativeAIValue readFile();

    /// Waits until no file task runs (tests, and an orderly end).
    void waitUntilIdle();

    const std::shared_ptr<FileLog>& writer() const { return writer_; }

private:
    void flushFile();
    void batchWritten(std::exception_ptr failure);

    const std::shared_ptr<FileLog> writer_;
    const std::function<void(std::function<void()>)> postToLog_;
    const std::function<void(const NativeAIValue&)> appendFailureRow_;
    const bool keepsFile_;

    // Changed only on the log's queue; the mutex lets `readFile` wait from outside it.
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<std::string> pendingFileEntries_;
    std::int64_t pendingFileBytes_ = 0;
    bool fileWork_ = false;
    std::exception_ptr fileFailure_;
};

}  // namespace TessivaneSensors
