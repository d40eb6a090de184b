/*
 * Rows move from `enqueue`, on the log's queue, into a deque bounded by the file's byte limit.
 * `flushFile` hands the whole deque to the writer's `appendAsync`, whose completion posts
 * `batchWritten` back to the log's queue. A success runs `flushFile` again, so one chain of turns
 * drains every row that gathered meanwhile. `fileWork_` marks that such a chain runs, and `idle_`
 * wakes `waitUntilIdle` and `readFile` when it ends. A failure is kept in `fileFailure_`, after
 * which every `enqueue` drops its row and `readFile` rethrows it.
 */
#include "TessivaneSensors/native/logs/NativeLogsFileQueue.h"

#include <utility>
#include <vector>

#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/platform/runtime/Clock.h"

namespace TessivaneSensors {

namespace {
constexpr std::int64_t limit = NativeLogs::FileLog::maximumBytes;
}

NativeLogs::FileQueue::FileQueue(std::shared_ptr<FileLog> writer, std::function<void(std::function<void()>)> postToLog,
                                 std::function<void(const NativeAIValue&)> appendFailureRow)
    : writer_(std::move(writer)),
      postToLog_(std::move(postToLog)),
      appendFailureRow_(std::move(appendFailureRow)),
      keepsFile_(writer_->placement().keepsFile()) {}

void NativeLogs::FileQueue::enqueue(std::string encoded) {
    std::int64_t size = static_cast<std::int64_t>(encoded.size());
    std::lock_guard lock(mutex_);
    // The +1 counts each row's line feed. A row that cannot fit even alone is dropped outright: a
    // 1000000-byte row needs 1000001 bytes. Rows are also dropped after a recorded failure, or
    // when the placement keeps no file.
    if (fileFailure_ || !keepsFile_ || size + 1 > limit) return;
    // Drops the oldest pending rows until the new one fits. With 999990 bytes pending, a 20-byte
    // row needs 21, so older rows go until at most 999979 remain.
    while (!pendingFileEntries_.empty() && pendingFileBytes_ + size + 1 > limit) {
        pendingFileBytes_ -= static_cast<std::int64_t>(pendingFileEntries_.front().size()) + 1;
        pendingFileEntries_.pop_front();
    }
    // Keeps the byte count at exactly zero whenever nothing waits.
    if (pendingFileEntries_.empty()) pendingFileBytes_ = 0;
    pendingFileEntries_.push_back(std::move(encoded));
    pendingFileBytes_ += size + 1;
    // Only one task runs at a time; a running chain picks this row up on its next `flushFile`
    // turn.
    if (!fileWork_) {
        fileWork_ = true;
        // The posted job holds a shared pointer, so the queue stays alive until the job has run.
        auto self = shared_from_this();
        postToLog_([self] { self->flushFile(); });
    }
}

// One turn of the file task, on the log's queue: hands the whole pending queue to the writer,
// whose queue does the I/O; `batchWritten` comes back here for the next turn. Finding the queue
// empty and ending the task happen under one lock, so a row queued later starts a new task.
void NativeLogs::FileQueue::flushFile() {
    std::vector<std::string> batch;
    {
        std::lock_guard lock(mutex_);
        if (pendingFileEntries_.empty()) {
            fileWork_ = false;
            idle_.notify_all();
            return;
        }
        batch.assign(std::make_move_iterator(pendingFileEntries_.begin()),
                     std::make_move_iterator(pendingFileEntries_.end()));
        pendingFileEntries_.clear();
        pendingFileBytes_ = 0;
    }
    auto self = shared_from_this();
    // The completion runs on the writer's queue, so it only posts `batchWritten` back to the log's
    // queue, where the pending state is changed.
    writer_->appendAsync(std::move(batch), [self](std::exception_ptr failure) {
        self->postToLog_([self, failure] { self->batchWritten(failure); });
    });
}

void NativeLogs::FileQueue::batchWritten(std::exception_ptr failure) {
    // After a success the next turn either sends the rows that gathered meanwhile or ends the
    // task.
    if (!failure) {
        flushFile();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Recorded before the failure row is stored, so any file step that row triggers is dropped
        // by `enqueue`.
        fileFailure_ = failure;
    }
    NativeError error;
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        error = nativeError(e);
    } catch (...) {
        error = NativeError("TessivaneSensors.NativeAIError", 1, "Unknown desktop log failure.");
    }
    logError(error, "NativeLogs.flushFile", "TessivaneSensors/utils", std::nullopt, std::nullopt, std::nullopt, false);
    appendFailureRow_(NativeAIValue::object({
        {"epochMs", NativeAIValue::integer(Clock::epochMilliseconds())},
        {"level", NativeAIValue::string("error")},
        {"location", NativeAIValue::string("NativeLogs.flushFile")},
        {"filename", NativeAIValue::string("TessivaneSensors/utils")},
        {"message", NativeAIValue::string(error.localizedDescription())},
        {"details", NativeAIValue::null()},
        {"context", NativeAIValue::null()},
    }));
    // Ending the task here, with no further turn, releases `readFile`, which then rethrows the
    // recorded failure.
    std::lock_guard lock(mutex_);
    fileWork_ = false;
    idle_.notify_all();
}

void NativeLogs::FileQueue::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return !fileWork_; });
}

NativeAIValue NativeLogs::FileQueue::readFile() {
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [&] { return !fileWork_; });
        if (fileFailure_) std::rethrow_exception(fileFailure_);
    }
    return writer_->read();
}

}  // namespace TessivaneSensors
