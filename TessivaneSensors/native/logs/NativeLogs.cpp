/*
 * Keeps the process's diagnostics rows as encoded JSON text in a byte-bounded queue, announces
 * error rows as notifications on the main executor, and hands every stored row to a file queue.
 * Public methods copy the shared State and run its work on State's serial queue, either blocking
 * with sync or not with async. State::append trims and stores rows. State::publish buffers
 * notifications, and deliverFeedback drains them in batches, moving between the log's queue and
 * the main executor. The file queue reaches back into State only through weak pointers.
 */
#include "TessivaneSensors/native/logs/NativeLogs.h"

#include <deque>
#include <exception>
#include <limits>
#include <utility>

#include "TessivaneSensors/json/JsonReader.h"
#include "TessivaneSensors/json/JsonWriter.h"
#include "TessivaneSensors/native/logs/LogError.h"
#include "TessivaneSensors/native/logs/NativeLogsFileQueue.h"
#include "TessivaneSensors/platform/NeverDestroyed.h"
#include "TessivaneSensors/platform/runtime/MainExecutor.h"
#include "TessivaneSensors/platform/runtime/NotificationCenter.h"
#include "TessivaneSensors/platform/runtime/SerialQueue.h"

namespace TessivaneSensors {

// Shared ownership lets queued closures keep State alive after a NativeLogs is gone.
// enable_shared_from_this gives those closures their strong reference.
struct NativeLogs::State : std::enable_shared_from_this<NativeLogs::State> {
    SerialQueue queue{"native-logs"};
    // Everything below is touched only on `queue`.
    std::deque<std::string> entries;
    std::int64_t bytes = 0;
    std::int64_t currentMaximumBytes = 100000;
    // Notifications waiting for the main executor, held as name and encoded text, and bounded by
    // the budget in force just as entries are.
    std::deque<std::pair<std::string, std::string>> pendingFeedback;
    std::int64_t pendingFeedbackBytes = 0;
    // True while a delivery chain is scheduled or running, so publish starts at most one chain at
    // a time.
    bool feedbackWork = false;
    std::shared_ptr<FileQueue> fileQueue;  // set once, right after construction

    void append(const NativeAIValue& value, std::int64_t maximumBytes, bool notifyFeedback);
    void publish(const NativeAIValue& value, const std::string& name);
    void deliverFeedback();
};

namespace {

constexpr const char* utilsFile = "TessivaneSensors/utils";

void reportOwnFailure(const std::string& location, const std::string& message) {
    logError(NativeError("TessivaneSensors.NativeAIError", 1, message), location, utilsFile, std::nullopt,
             std::nullopt, std::nullopt, false);
}

void reportOwnFailure(const std::string& location, const std::exception& failure) {
    logError(nativeError(failure), location, utilsFile, std::nullopt, std::nullopt, std::nullopt, false);
}

// Whether every top-level string member of an object has at most `limit` UTF-8 bytes.
// `size()` of a held string costs nothing, so no string is ever walked in full.
bool passesStringTest(const NativeAIValue::Object& object, std::int64_t limit) {
    for (auto& [key, member] : object)
        if (auto text = member.stringValue())
            if (static_cast<std::uint64_t>(text->size()) > static_cast<std::uint64_t>(limit)) return false;
    return true;
}

std::int64_t sizeOf(const std::string& text) { return static_cast<std::int64_t>(text.size()); }

}  // namespace

void NativeLogs::State::append(const NativeAIValue& value, std::int64_t maximumBytes, bool notifyFeedback) {
    // Rejected before the budget is recorded, so a negative value never becomes
    // currentMaximumBytes.
    if (maximumBytes < 0) {
        reportOwnFailure("NativeLogs.append", "Native logs require nonnegative clientConfig.logMaximumBytes: " +
                                                  std::to_string(maximumBytes));
        return;
    }
    currentMaximumBytes = maximumBytes;
    std::optional<std::string> encoded;
    const NativeAIValue::Object* object = value.objectValue();
    // Values that are not objects skip the string test and are encoded as they are. An object that
    // fails the test leaves encoded empty, but older rows are still trimmed below.
    if (!object || passesStringTest(*object, maximumBytes)) {
        try {
            encoded = value.encode();
        } catch (const std::exception& failure) {
            reportOwnFailure("NativeLogs.append.encode", failure);
            return;
        }
    }
    std::int64_t size = encoded ? sizeOf(*encoded) : 0;
    // The room left for old rows is the budget minus the new row when that row will be stored,
    // else the whole budget. Example: with budget 100, 90 stored bytes and a new row of 30, room
    // is 70, so the oldest rows go until at most 70 bytes remain, then the 30 bytes are added.
    std::int64_t room = maximumBytes - (encoded && size <= maximumBytes ? size : 0);
    while (!entries.empty() && bytes > room) {
        bytes -= sizeOf(entries.front());
        entries.pop_front();
    }
    // Resets the counter whenever the queue empties, so it cannot drift from the rows actually
    // held.
    if (entries.empty()) bytes = 0;
    if (!encoded || size > maximumBytes) return;
    entries.push_back(*encoded);
    bytes += size;

    // Only rows that were stored are announced. Error rows whose operation is "nativeLogs" are not
    // announced.
    if (notifyFeedback && object) {
        auto level = object->find("level");
        auto operation = object->find("operation");
        bool isError = level != object->end() && level->second.stringValue() &&
                       *level->second.stringValue() == "error";
        bool ownOperation = operation != object->end() && operation->second.stringValue() &&
                            *operation->second.stringValue() == "nativeLogs";
        if (isError && !ownOperation) publish(value, errorNotification);
    }
    // Only rows stored in memory reach the file. The text can be moved because its copy was
    // already pushed into entries.
    if (fileQueue) fileQueue->enqueue(std::move(*encoded));
}

void NativeLogs::State::publish(const NativeAIValue& value, const std::string& name) {
    // Uses the budget recorded by the last append or read, not a budget of its own.
    std::int64_t limit = currentMaximumBytes;
    const NativeAIValue::Object* object = value.objectValue();
    if (!object || !passesStringTest(*object, limit)) return;
    std::string encoded;
    try {
        encoded = value.encode();
    } catch (const std::exception& failure) {
        reportOwnFailure("NativeLogs.publish.encode", failure);
        return;
    }
    std::int64_t size = sizeOf(encoded);
    if (size > limit) return;
    // Pending notifications are dropped oldest first until the pending total plus the new one fits
    // the budget.
    while (!pendingFeedback.empty() && pendingFeedbackBytes + size > limit) {
        pendingFeedbackBytes -= sizeOf(pendingFeedback.front().second);
        pendingFeedback.pop_front();
    }
    if (pendingFeedback.empty()) pendingFeedbackBytes = 0;
    pendingFeedback.emplace_back(name, std::move(encoded));
    pendingFeedbackBytes += size;
    if (!feedbackWork) {
        feedbackWork = true;
        // The strong reference keeps State alive until the chain ends. Delivery is queued rather
        // than run inline, so it starts after the current operation.
        auto self = shared_from_this();
        queue.async([self] { self->deliverFeedback(); });
    }
}

// One turn of the delivery task: takes the whole pending queue as a batch, posts it on the main
// executor, and comes back to the log's queue for the next batch once it has been posted. The
// log's queue is never blocked while the main executor posts.
void NativeLogs::State::deliverFeedback() {
    while (!pendingFeedback.empty()) {
        // A moved-from deque's contents are unspecified, so it is cleared. Publishes that arrive
        // while this batch is being posted then start from an empty queue.
        auto batch = std::move(pendingFeedback);
        pendingFeedback.clear();
        pendingFeedbackBytes = 0;
        std::vector<std::pair<std::string, NativeAIValue>> decoded;
        try {
            for (auto& [name, text] : batch) decoded.emplace_back(name, NativeAIValue::parse(text));
        } catch (const std::exception& failure) {
            reportOwnFailure("NativeLogs.publish.decode", failure);
            // A batch that fails to decode is dropped, and the loop moves on to whatever is
            // pending next.
            continue;
        }
        auto self = shared_from_this();
        MainExecutor::shared().post([self, decoded = std::move(decoded)] {
            for (auto& [name, value] : decoded) NotificationCenter::defaultCenter().post(name, value);
            // The next turn is queued only after this batch has been posted, so batches reach the
            // notification center in order and one at a time.
            self->queue.async([self] { self->deliverFeedback(); });
        });
        return;
    }
    // Reached only when nothing is pending on the log's queue, so a later publish starts a new
    // chain.
    feedbackWork = false;
}

NativeLogs& NativeLogs::shared() {
    static NeverDestroyed<NativeLogs> instance;
    return *instance;
}

NativeLogs::NativeLogs() : NativeLogs(std::make_shared<FileLog>()) {}

NativeLogs::NativeLogs(std::shared_ptr<FileLog> fileLog) : state_(std::make_shared<State>()) {
    // The file queue's callbacks hold State weakly. State owns the file queue, so strong captures
    // would form a cycle that is never freed. Once State is gone, the callbacks do nothing.
    std::weak_ptr<State> weak = state_;
    state_->fileQueue = std::make_shared<FileQueue>(
        std::move(fileLog),
        [weak](std::function<void()> job) {
            if (auto state = weak.lock()) state->queue.async(std::move(job));
        },
        [weak](const NativeAIValue& row) {
            // Rows handed back by the file queue are stored under the budget in force, with error
            // announcements on.
            if (auto state = weak.lock()) state->append(row, state->currentMaximumBytes, true);
        });
}

NativeLogs::~NativeLogs() { state_->fileQueue->waitUntilIdle(); }

NativeAIValue NativeLogs::readFile() { return state_->fileQueue->readFile(); }

void NativeLogs::waitForFile() {
    auto state = state_;
    // An empty sync on the serial queue acts as a barrier. Every earlier append has run and passed
    // its row to the file queue before the wait on the file begins.
    state->queue.sync([] {});  // rows appended before this call are queued by now
    state->fileQueue->waitUntilIdle();
}

void NativeLogs::append(const NativeAIValue& row, std::int64_t maximumBytes, bool notifyFeedback) {
    // The local copy keeps State alive for the duration of the call.
    auto state = state_;
    state->queue.sync([&] { state->append(row, maximumBytes, notifyFeedback); });
}

void NativeLogs::appendAsync(NativeAIValue row, std::int64_t maximumBytes, bool notifyFeedback,
                             std::function<void()> completion) {
    auto state = state_;
    state->queue.async([state, row = std::move(row), maximumBytes, notifyFeedback, completion = std::move(completion)] {
        state->append(row, maximumBytes, notifyFeedback);
        if (completion) completion();
    });
}

void NativeLogs::publish(const NativeAIValue& value, const std::string& name) {
    auto state = state_;
    state->queue.sync([&] { state->publish(value, name); });
}

NativeAIValue NativeLogs::read(std::int64_t maximumBytes) {
    auto state = state_;
    return state->queue.sync([&] {
        // Checked first, so a negative budget leaves the state as it was.
        if (maximumBytes < 0) throw NativeAIError("clientConfig.logMaximumBytes must be nonnegative.");
        state->currentMaximumBytes = maximumBytes;
        // The same oldest-first trim as append, with no new row to make room for.
        while (!state->entries.empty() && state->bytes > maximumBytes) {
            state->bytes -= sizeOf(state->entries.front());
            state->entries.pop_front();
        }
        if (state->entries.empty()) state->bytes = 0;
        NativeAIValue::Array rows;
        for (auto& entry : state->entries) rows.push_back(NativeAIValue::parse(entry));
        return NativeAIValue::object({
            {"maximumBytes", NativeAIValue::integer(maximumBytes)},
            {"bytes", NativeAIValue::integer(state->bytes)},
            {"entries", NativeAIValue::array(std::move(rows))},
        });
    });
}

std::vector<NativeAIValue> NativeLogs::currentEntries() const {
    auto state = state_;
    return state->queue.sync([&] {
        std::vector<NativeAIValue> rows;
        for (auto& entry : state->entries) rows.push_back(NativeAIValue::parse(entry));
        return rows;
    });
}

std::int64_t NativeLogs::currentBytes() const {
    auto state = state_;
    return state->queue.sync([&] { return state->bytes; });
}

std::int64_t NativeLogs::currentMaximumBytes() const {
    auto state = state_;
    return state->queue.sync([&] { return state->currentMaximumBytes; });
}

void NativeLogs::removeAll() {
    auto state = state_;
    state->queue.sync([&] {
        // Only the memory is reset. Pending notifications and the file are left as they are.
        state->entries.clear();
        state->bytes = 0;
        state->currentMaximumBytes = 100000;
    });
}

}  // namespace TessivaneSensors
